// Tests of the pool blocks, byte fills and overlap-safe moves.
#include <algorithm>
#include <functional>

#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// Runs the pool and byte routines on simulated firmware and judges them by return values, live
// pool blocks and failed library checks. The fixture installs the check reporter and starts the
// library before each test body. Most tests walk a table of rows, and the source line stored in a
// row names it when an expectation fails. Where checks matter, a test notes how many have failed
// before the call and compares only those added since, so rows do not see each other's reports.
// Blocks are released within each row, since later rows may count what is still live.
constexpr char MemFile[] = "Library/Mem.cpp";

class MemTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  // The byte the firmware leaves in a fresh block, to see what a routine did not write.
  UINT8 FreshByte() {
    // The byte is read while the block is still owned. The probe is released at once, so it never
    // shows up in a later count of live blocks.
    UINT8 *Probe = (UINT8 *)AllocatePool(1);
    const UINT8 Value = *Probe;
    ReleasePool(Probe);
    return Value;
  }

  // The returned pointer points into Blocks, so it is valid only until the next call, which
  // replaces that vector. Null means that no live block starts at the address.
  const sim::PoolBlockInfo *FindBlock(const VOID *Address) {
    Blocks = Fw.LiveBlocks();
    for (const auto &Block : Blocks) {
      if (Block.Address == Address) {
        return &Block;
      }
    }
    return nullptr;
  }

  // Kept as a member so that the entry FindBlock returns outlives the call.
  std::vector<sim::PoolBlockInfo> Blocks;
};

TEST_F(MemTest, AllocatePoolUsesThePoolTypeOfTheMoment) {
  struct Row {
    int Line;
    EFI_MEMORY_TYPE PoolType;
    UINTN Size;
  } Rows[] = {
      {__LINE__, EfiLoaderData, 16},
      {__LINE__, EfiRuntimeServicesData, 1},
      {__LINE__, EfiBootServicesData, 4096},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // The library reads this global when it allocates, so it must be set before the call; each row
    // overwrites the previous row's type.
    LibPoolType = Row.PoolType;
    VOID *Block = AllocatePool(Row.Size);
    ASSERT_NE(Block, nullptr);
    const auto *Info = FindBlock(Block);
    ASSERT_NE(Info, nullptr);
    EXPECT_EQ(Info->Type, Row.PoolType);
    EXPECT_EQ(Info->Size, Row.Size);
    ReleasePool(Block);
  }
}

TEST_F(MemTest, AllocatePoolFailureIsPrintedAndGivesNull) {
  Fw.FailServiceCall(sim::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocatePool(32), nullptr);
  // The status is printed in hex: the error bit at the top plus code 9, which is
  // EFI_OUT_OF_RESOURCES on a 64-bit build.
  EXPECT_NE(Fw.StdErr().Utf8().find("AllocatePool: out of pool  8000000000000009"), std::string::npos)
      << Fw.StdErr().Utf8();
}

TEST_F(MemTest, AllocateZeroedPoolClearsEveryByteOrGivesNull) {
  UINT8 *Block = (UINT8 *)AllocateZeroedPool(64);
  ASSERT_NE(Block, nullptr);
  EXPECT_TRUE(std::all_of(Block, Block + 64, [](UINT8 Byte) { return Byte == 0; }));
  ReleasePool(Block);

  // With no block to clear, the routine must return null instead of writing zeros through the null
  // pointer.
  Fw.FailAllocationNumber(1);
  EXPECT_EQ(AllocateZeroedPool(64), nullptr);
}

TEST_F(MemTest, ReallocatePoolBlockCopiesTheSmallerSizeAndAlwaysReleasesTheOldBlock) {
  const UINT8 Fresh = FreshByte();
  struct Row {
    int Line;
    UINTN OldSize; // 0: no old block
    UINTN NewSize;
    bool FailAllocation;
    bool ExpectBlock;
    // The smaller of the two sizes when a new block is expected, and 0 when none is.
    UINTN Copied;
  } Rows[] = {
      {__LINE__, 0, 100, false, true, 0}, {__LINE__, 0, 0, false, false, 0}, {__LINE__, 10, 0, false, false, 0},
      {__LINE__, 10, 4, false, true, 4},  {__LINE__, 4, 10, false, true, 4}, {__LINE__, 10, 10, false, true, 10},
      {__LINE__, 10, 20, true, false, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    UINT8 *Old = nullptr;
    if (Row.OldSize != 0) {
      Old = (UINT8 *)AllocatePool(Row.OldSize);
      ASSERT_NE(Old, nullptr);
      for (UINTN Index = 0; Index < Row.OldSize; ++Index) {
        // Distinct letters show both the content and the position of each copied byte: an old size
        // of 4 holds "ABCD".
        Old[Index] = (UINT8)('A' + Index);
      }
    }
    // Taken after the old block exists, so the difference below counts only what
    // ReallocatePoolBlock allocates.
    const size_t AllocationsBefore = Fw.Allocations();
    if (Row.FailAllocation) {
      // Armed only now, because an earlier call would make the setup of the old block fail instead
      // of the reallocation.
      Fw.FailAllocationNumber(1);
    }

    UINT8 *New = (UINT8 *)ReallocatePoolBlock(Old, Row.OldSize, Row.NewSize);

    if (!Row.FailAllocation) { // a failure's message allocates blocks of its own
      // A new size of 0 must allocate nothing: 10 to 0 is a plain release that returns null.
      EXPECT_EQ(Fw.Allocations() - AllocationsBefore, Row.NewSize != 0 ? 1u : 0u);
    }
    EXPECT_EQ(New != nullptr, Row.ExpectBlock);
    // The old block is gone in every case; only the new one (if any) is live.
    const auto Live = Fw.LiveBlocks();
    // Fatal on mismatch, because Live[0] is read below.
    ASSERT_EQ(Live.size(), New != nullptr ? 1u : 0u);
    if (New == nullptr) {
      continue;
    }
    EXPECT_EQ(Live[0].Address, New);
    EXPECT_EQ(Live[0].Size, Row.NewSize);
    for (UINTN Index = 0; Index < Row.NewSize; ++Index) {
      // Growing 4 to 10 gives 'A' to 'D' in bytes 0 to 3 and the firmware's fresh byte in 4 to 9,
      // so the added tail is neither cleared nor read from beyond the old block.
      EXPECT_EQ(New[Index], Index < Row.Copied ? (UINT8)('A' + Index) : Fresh) << "byte " << Index;
    }
    ReleasePool(New);
  }
}

TEST_F(MemTest, ReleasePool) {
  const size_t Mark = Fw.FailedChecks().size();
  EXPECT_EQ(ReleasePool(nullptr), EFI_INVALID_PARAMETER);
  // The expected text is the failed condition as recorded, so rewording that condition in the
  // library changes this result even if the behaviour stays the same.
  EXPECT_EQ(ChecksSince(Fw, Mark, MemFile), Expressions{"Buffer"});

  VOID *Block = AllocatePool(8);
  EXPECT_EQ(ReleasePool(Block), EFI_SUCCESS);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

TEST_F(MemTest, FillAndZeroBytes) {
  struct Row {
    int Line;
    bool NullBuffer;
    bool Zero; // ZeroBytes instead of FillBytes
    UINTN Size;
    // ZeroBytes does not receive this value; its rows set 0 so that the same comparison serves
    // both routines.
    UINT8 Value;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, true, false, 4, 0x5A, {"Buffer != ((void *) 0)"}},
      {__LINE__, true, true, 4, 0, {"Buffer != ((void *) 0)"}},
      {__LINE__, false, false, 0, 0x5A, {}},
      {__LINE__, false, false, 1, 0x5A, {}},
      {__LINE__, false, false, 6, 0xFF, {}},
      {__LINE__, false, true, 6, 0, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    UINT8 Bytes[10];
    std::fill(std::begin(Bytes), std::end(Bytes), 0x11);
    // Starting at offset 2 leaves guard bytes on both sides. The largest size, 6, covers bytes 2
    // to 7 and leaves 8 and 9 untouched.
    UINT8 *Target = Row.NullBuffer ? nullptr : Bytes + 2;
    const size_t Mark = Fw.FailedChecks().size();
    if (Row.Zero) {
      ZeroBytes(Target, Row.Size);
    } else {
      FillBytes(Target, Row.Size, Row.Value);
    }
    EXPECT_EQ(ChecksSince(Fw, Mark, MemFile), Row.Checks);
    for (UINTN Index = 0; Index < sizeof(Bytes); ++Index) {
      // Size 0 makes the range empty and a null buffer rules it out, so in both cases all ten
      // bytes must still be 0x11.
      const bool Inside = !Row.NullBuffer && Index >= 2 && Index < 2 + Row.Size;
      EXPECT_EQ(Bytes[Index], Inside ? Row.Value : 0x11) << "byte " << Index;
    }
  }
}

TEST_F(MemTest, MoveBytesCopiesAsThroughASeparateBuffer) {
  // The source is "ABCD" at offset 4 of "....ABCD....".
  struct Row {
    int Line;
    bool NullDest;
    bool NullSrc;
    int DestOffset; // from the source
    UINTN Size;
    std::string After;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, true, false, 0, 4, "....ABCD....", {"Dest != ((void *) 0)"}},
      {__LINE__, false, true, 1, 4, "....ABCD....", {"Src != ((void *) 0)"}},
      {__LINE__, true, true, 0, 4, "....ABCD....", {"Dest != ((void *) 0)", "Src != ((void *) 0)"}},
      {__LINE__, false, false, 1, 4, "....AABCD...", {}},
      {__LINE__, false, false, 3, 4, "....ABCABCD.", {}},
      {__LINE__, false, false, -1, 4, "...ABCDD....", {}},
      {__LINE__, false, false, -3, 4, ".ABCDBCD....", {}},
      {__LINE__, false, false, 4, 4, "....ABCDABCD", {}},
      {__LINE__, false, false, -4, 4, "ABCDABCD....", {}},
      {__LINE__, false, false, 0, 4, "....ABCD....", {}},
      {__LINE__, false, false, 1, 0, "....ABCD....", {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Rebuilt for each row because the move changes it. Offsets from -4 to 4 with at most 4 bytes
    // stay within the twelve characters, so the terminator survives for the string comparison
    // below.
    char Bytes[] = "....ABCD....";
    char *Src = Bytes + 4;
    const size_t Mark = Fw.FailedChecks().size();
    // Overlap in both directions matters. At offset 1 a plain front-to-back copy would smear 'A'
    // into "AAAAA" instead of "AABCD"; at offset -1 a back-to-front copy would smear 'D'.
    MoveBytes(Row.NullDest ? nullptr : Src + Row.DestOffset, Row.NullSrc ? nullptr : Src, Row.Size);
    EXPECT_EQ(ChecksSince(Fw, Mark, MemFile), Row.Checks);
    EXPECT_EQ(std::string(Bytes), Row.After);
  }
}

} // namespace
