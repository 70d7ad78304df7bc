// The simulated pool: block accounting, fill and poison, bad frees, overruns, fault injection.
#include <gtest/gtest.h>

#include <functional>

#include "sim/Sim.h"

namespace {

class PoolTest : public testing::Test {
 protected:
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
};

TEST_F(PoolTest, RefusesBadArguments) {
  struct Row {
    int Line;
    EFI_MEMORY_TYPE Type;
    bool WithBuffer;
    EFI_STATUS Expected;
  } Rows[] = {
      {__LINE__, EfiLoaderData, false, EFI_INVALID_PARAMETER},
      {__LINE__, EfiMaxMemoryType, true, EFI_INVALID_PARAMETER},
      {__LINE__, EfiPersistentMemory, true, EFI_INVALID_PARAMETER},
      {__LINE__, (EFI_MEMORY_TYPE)0x80000001u, true, EFI_SUCCESS},  // OS-loader range
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    VOID *Block = nullptr;
    EXPECT_EQ(Bs->AllocatePool(R.Type, 8, R.WithBuffer ? &Block : nullptr), R.Expected);
    if (Block) {
      EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
    }
  }
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

TEST_F(PoolTest, TracksEveryBlockFillsItAndPoisonsItWhenFreed) {
  VOID *A = nullptr, *B = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 5, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 0, &B), EFI_SUCCESS);
  ASSERT_NE(A, B);

  const auto Live = Fw.LiveBlocks();
  ASSERT_EQ(Live.size(), 2u);
  EXPECT_EQ(Live[0].Address, A);
  EXPECT_EQ(Live[0].Size, 5u);
  EXPECT_EQ(Live[0].Type, EfiLoaderData);
  EXPECT_EQ(Live[1].Address, B);
  EXPECT_EQ(Live[1].Size, 0u);
  EXPECT_EQ(Live[1].Type, EfiBootServicesData);
  const auto *Bytes = static_cast<const UINT8 *>(A);
  for (int I = 0; I < 5; ++I) EXPECT_EQ(Bytes[I], 0xAF) << "byte " << I;

  EXPECT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(Bytes[0], 0xDF) << "a freed block reads as poison";
  EXPECT_EQ(Bs->FreePool(B), EFI_SUCCESS);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
  EXPECT_EQ(Fw.Allocations(), 2u);
  EXPECT_EQ(Fw.DoubleFrees(), 0u);
}

TEST(PoolFree, RefusesAnythingButALiveBlock) {
  enum Kind { Null, FreedTwice, NeverAllocated, InsideABlock };
  struct Row {
    int Line;
    Kind What;
    size_t CountedAsDoubleFree;
  } Rows[] = {
      {__LINE__, Null, 0},  // frees nothing: refused, not counted
      {__LINE__, FreedTwice, 1},
      {__LINE__, NeverAllocated, 1},
      {__LINE__, InsideABlock, 1},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Board;
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    VOID *Block = nullptr;
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, 16, &Block), EFI_SUCCESS);
    int Local = 0;
    VOID *Target = nullptr;
    switch (R.What) {
      case Null: Target = nullptr; break;
      case FreedTwice: ASSERT_EQ(B->FreePool(Block), EFI_SUCCESS); Target = Block; break;
      case NeverAllocated: Target = &Local; break;
      case InsideABlock: Target = static_cast<UINT8 *>(Block) + 4; break;
    }
    EXPECT_EQ(B->FreePool(Target), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Board.DoubleFrees(), R.CountedAsDoubleFree);
    if (R.What != FreedTwice) {
      EXPECT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
  }
}

TEST_F(PoolTest, AWritePastTheEndOfABlockIsFound) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 10, &Block), EFI_SUCCESS);
  static_cast<UINT8 *>(Block)[9] = 0;  // last byte: fine
  EXPECT_EQ(Fw.CorruptedBlocks(), 0u);
  static_cast<UINT8 *>(Block)[10] = 0;  // one past the end
  EXPECT_EQ(Fw.CorruptedBlocks(), 1u);
  EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(Fw.CorruptedBlocks(), 1u) << "still counted after the free";
}

// Fault injection counts AllocatePool calls from the moment it is armed.
TEST(PoolFaults, FailTheCallsTheyName) {
  const EFI_STATUS S = EFI_SUCCESS, Oor = EFI_OUT_OF_RESOURCES;
  struct Row {
    int Line;
    std::function<void(sim::Firmware &)> Arm;
    std::vector<EFI_STATUS> Expected;
  } Rows[] = {
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationNumber(2); }, {S, Oor, S, S}},
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationNumber(1); }, {Oor, S, S, S}},
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationsAfter(1); }, {S, Oor, Oor, Oor}},
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationsAfter(0); }, {Oor, Oor, Oor, Oor}},
      {__LINE__, [](sim::Firmware &F) { F.FailServiceCall(sim::Service::AllocatePool, 3, EFI_DEVICE_ERROR); }, {S, S, EFI_DEVICE_ERROR, S}},
      {__LINE__,
       [](sim::Firmware &F) {
         F.FailAllocationsAfter(0);
         F.FailServiceCall(sim::Service::AllocatePool, 1, EFI_DEVICE_ERROR);
         F.StopFailingAllocations();
       },
       {S, S, S, S}},
      {__LINE__,
       [](sim::Firmware &F) {  // counted from arming, not from the first call ever
         VOID *Early = nullptr;
         F.SystemTable()->BootServices->AllocatePool(EfiLoaderData, 1, &Early);
         F.SystemTable()->BootServices->FreePool(Early);
         F.FailAllocationNumber(1);
       },
       {Oor, S, S, S}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Fw;
    EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
    R.Arm(Fw);
    const size_t Before = Fw.Allocations();
    for (size_t I = 0; I < R.Expected.size(); ++I) {
      VOID *Block = reinterpret_cast<VOID *>(0x1234);
      EXPECT_EQ(Bs->AllocatePool(EfiLoaderData, 8, &Block), R.Expected[I]) << "call " << I + 1;
      if (R.Expected[I] == EFI_SUCCESS) {
        EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
      } else {
        EXPECT_EQ(Block, reinterpret_cast<VOID *>(0x1234)) << "a failed call leaves the pointer alone";
      }
    }
    EXPECT_EQ(Fw.Allocations() - Before, R.Expected.size()) << "failed calls are counted too";
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }
}

}  // namespace
