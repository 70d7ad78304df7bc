// The simulated pool: block accounting, fill and poison, bad frees, overruns, fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/Sim.h"
#include "tests/sim/Helpers.h"
#include "tests/support/Fixture.h"

namespace {

// Checks the simulated pool behind AllocatePool and FreePool, in its full mode with fill, guard
// bytes and poison and in its lean mode. Tests go through the boot services and then compare the
// firmware's own books: the live blocks in allocation order, the number of allocations, refused
// frees and damaged blocks. Tests on this fixture must end without open faults, because teardown
// checks for them; those that leave refused frees counted build a firmware of their own per row.
// Tables hold the sizes, modes and kinds of misuse. The last tests arm injected failures and
// follow which calls they hit.
class PoolTest : public testing::Test {
protected:
  // The tests of the simulator end like every other: nothing left behind, no fault unaccounted for.
  void TearDown() override { ExpectNoProblems(Fw); }
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
};

TEST_F(PoolTest, RefusesBadArguments) {
  struct Row {
    int Line;
    EFI_MEMORY_TYPE Type;
    // False passes a null pointer as the place for the result.
    bool WithBuffer;
    EFI_STATUS Expected;
  } Rows[] = {
      {__LINE__, EfiLoaderData, false, EFI_INVALID_PARAMETER},
      {__LINE__, EfiMaxMemoryType, true, EFI_INVALID_PARAMETER},
      {__LINE__, EfiPersistentMemory, true, EFI_INVALID_PARAMETER},
      {__LINE__, (EFI_MEMORY_TYPE)0x80000001u, true, EFI_SUCCESS}, // OS-loader range
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    VOID *Block = nullptr;
    EXPECT_EQ(Bs->AllocatePool(R.Type, 8, R.WithBuffer ? &Block : nullptr), R.Expected);
    // Block is still null after a refusal, so only the accepted row has something to free.
    if (Block) {
      EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
    }
  }
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

TEST_F(PoolTest, TracksEveryBlockFillsItAndPoisonsItWhenFreed) {
  VOID *A = nullptr, *B = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 5, &A), EFI_SUCCESS);
  // A request for 0 bytes succeeds and gives a live block with an address of its own.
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
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(Bytes[I], 0xAF) << "byte " << I;
  }

  EXPECT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  // Read through Peek because the block is no longer live and a sanitized build would stop at a
  // plain read.
  EXPECT_EQ(Peek(Bytes, 0), 0xDF) << "a freed block reads as poison";
  EXPECT_EQ(Bs->FreePool(B), EFI_SUCCESS);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
  // Counts the calls made so far; the two frees do not lower it.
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
      {__LINE__, Null, 0}, // frees nothing: refused, not counted
      {__LINE__, FreedTwice, 1},
      {__LINE__, NeverAllocated, 1},
      {__LINE__, InsideABlock, 1},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    // A new firmware for each row starts DoubleFrees at 0 and keeps the deliberate faults away
    // from a fixture's teardown.
    sim::Firmware Board;
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    VOID *Block = nullptr;
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, 16, &Block), EFI_SUCCESS);
    int Local = 0;
    VOID *Target = nullptr;
    switch (R.What) {
      case Null:
        Target = nullptr;
        break;
      case FreedTwice:
        ASSERT_EQ(B->FreePool(Block), EFI_SUCCESS);
        Target = Block;
        break;
      case NeverAllocated:
        Target = &Local;
        break;
      case InsideABlock:
        // Four bytes into a block of 16: memory of the pool, but not an address it handed out.
        Target = static_cast<UINT8 *>(Block) + 4;
        break;
    }
    EXPECT_EQ(B->FreePool(Target), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Board.DoubleFrees(), R.CountedAsDoubleFree);
    // The refused free must not have harmed the real block, which can still be freed once. In the
    // FreedTwice row it is already gone.
    if (R.What != FreedTwice) {
      EXPECT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
  }
}

TEST_F(PoolTest, AWritePastTheEndOfABlockIsFound) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 10, &Block), EFI_SUCCESS);
  static_cast<UINT8 *>(Block)[9] = 0; // last byte: fine
  EXPECT_EQ(Fw.CorruptedBlocks(), 0u);
  // The block owns offsets 0 to 9. Poke hides this write from the sanitizer, so the pool's own
  // check has to find it.
  Poke(Block, 10, 0); // one past the end
  EXPECT_EQ(Fw.CorruptedBlocks(), 1u);
  EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(Fw.CorruptedBlocks(), 1u) << "still counted after the free";
  // The overrun is still counted and would fail the check in TearDown.
  Fw.ForgiveCountedFaults();
}

// Built with AddressSanitizer, a read or a write of a byte of no live block ends the run at
// once, in either mode of the pool: behind a block, in front of it, or in a freed one.
TEST(PoolSanitized, AnyAccessOutsideALiveBlockFails) {
  if (!sim::PoolSanitized) {
    GTEST_SKIP() << "the pool bounds its blocks for AddressSanitizer only: make sanitize-test";
  }
  struct Row {
    int Line;
    bool Lean;
    UINTN Size;
    // Signed, since -1 means the byte in front. The rows for the full pool rest on 16 guard bytes:
    // with size 16 they lie at 16 to 31, and with size 10 offset 26 is the first byte behind them.
    ptrdiff_t At;      // from the block's start
    bool Freed;        // the block is freed first
    const char *Where; // what the byte is
  } Rows[] = {
      {__LINE__, false, 10, 10, false, "one past the end: the first guard byte"},
      {__LINE__, false, 16, 31, false, "the last guard byte"},
      {__LINE__, false, 10, 26, false, "behind the guard bytes"},
      {__LINE__, false, 10, -1, false, "in front of the block"},
      {__LINE__, false, 10, 0, true, "a freed block, in the quarantine"},
      {__LINE__, true, 5, 5, false, "one past the end, in the block's last 8 bytes"},
      {__LINE__, true, 16, 16, false, "one past the end: the next block's header"},
      {__LINE__, true, 24, 24, false, "one past the end: the rest of the size class"},
      {__LINE__, true, 16, -1, false, "the block's header"},
      {__LINE__, true, 0, 0, false, "an empty block's size class"},
      {__LINE__, true, 16, 0, true, "a freed block, on its free list"},
      {__LINE__, true, 5000, 5000, false, "one past the end of a host allocation of its size"},
      {__LINE__, true, 5000, 0, true, "a freed host allocation"},
  };
  // The kind of report depends on where the byte lies: poisoned by the pool itself, or outside or
  // inside a freed allocation of the host. Any of the three will do.
  constexpr char Report[] = "AddressSanitizer: (use-after-poison|heap-buffer-overflow|heap-use-after-free)";
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line << ": " << R.Where);
    sim::Firmware Board;
    Board.SetLeanPool(R.Lean);
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    VOID *Block = nullptr, *Next = nullptr;
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, R.Size, &Block), EFI_SUCCESS);
    // A second live block of the same size, so that in the lean pool the memory behind the first
    // one is in use.
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, R.Size, &Next), EFI_SUCCESS);
    // Volatile, so that the read with its result thrown away is not optimised out.
    auto *Bytes = static_cast<volatile UINT8 *>(Block);
    // An empty block has no byte of its own, and R.Size - 1 would wrap around to a huge offset.
    if (R.Size != 0) {
      Bytes[0] = Bytes[R.Size - 1]; // the block's own bytes are the caller's
    }
    if (R.Freed) {
      ASSERT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
    // The statement runs in a child process that dies. The memory of this process stays untouched,
    // so the row can go on, free its blocks and expect no problems.
    EXPECT_DEATH((void)Bytes[R.At], Report) << "read";
    EXPECT_DEATH(Bytes[R.At] = 0, Report) << "write";
    if (!R.Freed) {
      EXPECT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
    EXPECT_EQ(B->FreePool(Next), EFI_SUCCESS);
    EXPECT_TRUE(Board.Problems().empty());
  }
}

// The lean pool keeps the accounting (live set, sizes, types, double frees, injected failures)
// and drops only the fill, guard and quarantine; a block keeps the mode it was allocated in.
TEST(PoolLean, KeepsTheAccountingWhateverModeABlockIsFreedIn) {
  struct Row {
    int Line;
    bool LeanWhenAllocated;
    bool LeanWhenFreed;
    UINTN Size;
    // False only skips the comparison; it does not claim that the bytes differ from the pattern.
    bool Filled; // the new block reads as the fill pattern
  } Rows[] = {
      {__LINE__, false, false, 24, true},    {__LINE__, true, true, 24, false},
      {__LINE__, true, false, 24, false}, // allocated lean, freed after the switch back
      {__LINE__, false, true, 24, true},  // allocated checked, freed after the switch to lean
      {__LINE__, true, true, 0, false},   // an empty block is still a distinct live block
      {__LINE__, true, true, 2048, false},   {__LINE__, true, true, 4096, false}, // the largest block of the lean arena
      {__LINE__, true, true, 4097, false}, // larger blocks come from the host allocator
      {__LINE__, true, false, 70000, false},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Board;
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    EXPECT_FALSE(Board.LeanPool()) << "full checking is the default";
    Board.SetLeanPool(R.LeanWhenAllocated);
    EXPECT_EQ(Board.LeanPool(), R.LeanWhenAllocated);
    VOID *Block = nullptr, *Other = nullptr;
    ASSERT_EQ(B->AllocatePool(EfiBootServicesData, R.Size, &Block), EFI_SUCCESS);
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, R.Size, &Other), EFI_SUCCESS);
    ASSERT_NE(Block, nullptr);
    // Holds for size 0 too: two empty blocks must not share an address.
    ASSERT_NE(Block, Other);
    const auto Live = Board.LiveBlocks();
    ASSERT_EQ(Live.size(), 2u);
    EXPECT_EQ(Live[0].Address, Block);
    EXPECT_EQ(Live[0].Size, R.Size);
    EXPECT_EQ(Live[0].Type, EfiBootServicesData);
    EXPECT_EQ(Live[1].Address, Other);
    if (R.Filled) {
      // Looks at the last byte, offset 23 of 24, which shows that the fill reaches the end of the
      // block.
      EXPECT_EQ(static_cast<const UINT8 *>(Block)[R.Size - 1], 0xAF);
    }
    // Writes exactly R.Size bytes, so no guard or neighbour may be reported as damaged afterwards.
    std::memset(Block, 0x5A, R.Size); // the whole block is the caller's to write
    EXPECT_EQ(Board.CorruptedBlocks(), 0u);

    // Switched while both blocks are live. The frees below have to treat each block by the mode it
    // was allocated in, not by the current one.
    Board.SetLeanPool(R.LeanWhenFreed);
    EXPECT_EQ(B->FreePool(Block), EFI_SUCCESS);
    ASSERT_EQ(Board.LiveBlocks().size(), 1u);
    EXPECT_EQ(Board.LiveBlocks()[0].Address, Other) << "only the freed block leaves the live set";
    EXPECT_EQ(B->FreePool(Block), EFI_INVALID_PARAMETER) << "a second free is refused";
    EXPECT_EQ(Board.DoubleFrees(), 1u);
    EXPECT_EQ(B->FreePool(Other), EFI_SUCCESS);
    EXPECT_TRUE(Board.LiveBlocks().empty());
    EXPECT_EQ(Board.CorruptedBlocks(), 0u);
    // Only the two AllocatePool calls count; neither the change of mode nor the refused free adds
    // to them.
    EXPECT_EQ(Board.Allocations(), 2u);
  }
}

TEST(PoolLean, RefusesAnythingButALiveBlock) {
  enum Kind { Null, FreedTwice, NeverAllocated, InsideABlock, AlignedInsideABlock, PastTheCarvedEnd };
  struct Row {
    int Line;
    Kind What;
    // Selects where the block comes from: 64 bytes lie in the lean arena, 8000 are above its limit
    // of 4096 and come from the host allocator.
    UINTN Size;
    size_t CountedAsDoubleFree;
  } Rows[] = {
      {__LINE__, Null, 64, 0},
      {__LINE__, FreedTwice, 64, 1},
      {__LINE__, FreedTwice, 8000, 1},
      {__LINE__, NeverAllocated, 64, 1},
      {__LINE__, InsideABlock, 64, 1},
      {__LINE__, AlignedInsideABlock, 64, 1}, // where a header would be, but none was made
      {__LINE__, AlignedInsideABlock, 8000, 1},
      {__LINE__, PastTheCarvedEnd, 64, 1}, // arena memory not handed out yet
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Board;
    Board.SetLeanPool(true);
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    VOID *Block = nullptr;
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, R.Size, &Block), EFI_SUCCESS);
    // Gives the bytes inside the block a known value, zero, so a pointer into it finds nothing
    // there that the pool wrote.
    std::memset(Block, 0, R.Size);
    int Local = 0;
    VOID *Target = nullptr;
    switch (R.What) {
      case Null:
        Target = nullptr;
        break;
      case FreedTwice:
        ASSERT_EQ(B->FreePool(Block), EFI_SUCCESS);
        Target = Block;
        break;
      case NeverAllocated:
        Target = &Local;
        break;
      case InsideABlock:
        // Not a multiple of 16, unlike the next two targets.
        Target = static_cast<UINT8 *>(Block) + 4;
        break;
      case AlignedInsideABlock:
        // 48 is a multiple of 16 and still inside even the smaller block, so alignment alone
        // cannot give this pointer away.
        Target = static_cast<UINT8 *>(Block) + 48;
        break;
      case PastTheCarvedEnd:
        // 112 bytes from the block's start, so 48 past its end and still aligned to 16. Only one
        // block was allocated, hence nothing has been handed out there.
        Target = static_cast<UINT8 *>(Block) + 64 + 32 + 16;
        break;
    }
    EXPECT_EQ(B->FreePool(Target), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Board.DoubleFrees(), R.CountedAsDoubleFree);
    if (R.What != FreedTwice) {
      EXPECT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
    EXPECT_TRUE(Board.LiveBlocks().empty());
  }
}

TEST(PoolLean, AFreedBlockIsHandedOutAgainAndEveryLiveBlockIsListedInOrder) {
  struct Row {
    int Line;
    // The sizes mix grains and sources, so that the list of live blocks has to merge them into one
    // order.
    std::vector<UINTN> Sizes; // allocated in this order
    size_t Freed;             // index of the block freed before one more of its size is asked
  } Rows[] = {
      {__LINE__, {16, 32, 16}, 0},
      {__LINE__, {1, 2, 3}, 1}, // sizes of one grain share a free list
      {__LINE__, {100, 5000, 100}, 2},
      {__LINE__, {4096, 0, 4096}, 0},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Board;
    Board.SetLeanPool(true);
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    std::vector<VOID *> Blocks(R.Sizes.size());
    for (size_t I = 0; I < R.Sizes.size(); ++I) {
      ASSERT_EQ(B->AllocatePool(EfiLoaderData, R.Sizes[I], &Blocks[I]), EFI_SUCCESS);
    }
    ASSERT_EQ(B->FreePool(Blocks[R.Freed]), EFI_SUCCESS);
    VOID *Again = nullptr;
    // Asks for another memory type than the first time, so the check of Live.back() shows that a
    // reused block takes the type of its new request.
    ASSERT_EQ(B->AllocatePool(EfiBootServicesData, R.Sizes[R.Freed], &Again), EFI_SUCCESS);
    // Larger blocks come from the host allocator, which promises no address. In the present rows
    // the freed block is always one of the small ones.
    if (R.Sizes[R.Freed] <= 4096) {
      EXPECT_EQ(Again, Blocks[R.Freed]) << "a small freed block is reused at once";
    }
    // Order follows the time of allocation, not the address. With {16, 32, 16} and the first block
    // freed, the list must read: the 32, the second 16, then the reused block.
    Blocks.erase(Blocks.begin() + (long)R.Freed);
    Blocks.push_back(Again);
    const auto Live = Board.LiveBlocks();
    ASSERT_EQ(Live.size(), Blocks.size());
    for (size_t I = 0; I < Live.size(); ++I) {
      EXPECT_EQ(Live[I].Address, Blocks[I]) << "block " << I << " in allocation order";
    }
    EXPECT_EQ(Live.back().Type, EfiBootServicesData);
    EXPECT_EQ(Live.back().Size, R.Sizes[R.Freed]);
    for (VOID *Block : Blocks) {
      EXPECT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
    EXPECT_TRUE(Board.LiveBlocks().empty());
    EXPECT_EQ(Board.DoubleFrees(), 0u);
  }
}

// A large table's index outgrows the first arena chunk: blocks of the later chunks (huge pages
// where the host offers them), or of a first chunk reserved for all of them, are listed, reused
// and refused like those of the usual first chunk.
TEST(PoolLean, BlocksOfLargeAndLaterChunksAreTrackedLikeThoseOfTheFirst) {
  // Runs once with the arena growing as needed and once with room set aside in advance; the
  // expectations are the same.
  for (bool Reserved : {false, true}) {
    SCOPED_TRACE(Reserved ? "reserved" : "grown");
    sim::Firmware Board;
    Board.SetLeanPool(true);
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    std::vector<VOID *> Blocks(60000); // about 2.9 MiB with their headers: three chunks or more
    // Must come before the first allocation, so that the reservation is the first chunk. It is
    // told the number of blocks and their size.
    if (Reserved) {
      Board.ReserveLeanPool(Blocks.size(), 32);
    }
    for (size_t I = 0; I < Blocks.size(); ++I) {
      ASSERT_EQ(B->AllocatePool(EfiBootServicesData, 32, &Blocks[I]), EFI_SUCCESS) << "block " << I;
      // Filling each block entirely would destroy the pool's records or a neighbour if two blocks
      // overlapped, and the later frees would then be refused.
      std::memset(Blocks[I], 0x5A, 32);
    }
    VOID *Last = Blocks.back();
    ASSERT_EQ(B->FreePool(Last), EFI_SUCCESS);
    EXPECT_EQ(B->FreePool(Last), EFI_INVALID_PARAMETER) << "a second free in a later chunk is refused";
    // The offset is aligned and within the 32 bytes, so the pool has to know where blocks start in
    // this chunk as well.
    EXPECT_EQ(B->FreePool(static_cast<UINT8 *>(Blocks[40000]) + 16), EFI_INVALID_PARAMETER) << "inside a block";
    // The second free and the pointer into a block; both are refused and both are counted.
    EXPECT_EQ(Board.DoubleFrees(), 2u);
    VOID *Again = nullptr;
    ASSERT_EQ(B->AllocatePool(EfiLoaderData, 32, &Again), EFI_SUCCESS);
    EXPECT_EQ(Again, Last) << "the freed block is handed out again";
    // The reused block was allocated last, and it replaces the last entry, so the vector stays in
    // allocation order without being rearranged.
    Blocks.back() = Again;
    const auto Live = Board.LiveBlocks();
    ASSERT_EQ(Live.size(), Blocks.size());
    // Samples 61 of the 60000 blocks, from 0 to 59820 in steps of 997. The steps miss the final
    // block, which is therefore checked on its own below.
    for (size_t I = 0; I < Live.size(); I += 997) {
      EXPECT_EQ(Live[I].Address, Blocks[I]) << "block " << I << " in allocation order";
    }
    EXPECT_EQ(Live.back().Address, Again);
    EXPECT_EQ(Live.back().Type, EfiLoaderData);
    for (VOID *Block : Blocks) {
      // ASSERT stops at the first failure instead of printing one for each of thousands of blocks.
      ASSERT_EQ(B->FreePool(Block), EFI_SUCCESS);
    }
    EXPECT_TRUE(Board.LiveBlocks().empty());
  }
}

TEST(PoolLean, InjectedFailuresStillFire) {
  struct Row {
    int Line;
    // Counted from 1. With 3 calls, number 3 hits the last one and number 4 is never reached, so
    // all three succeed.
    size_t FailNumber; // FailAllocationNumber's argument
    size_t Calls;
    size_t Succeeded;
  } Rows[] = {
      {__LINE__, 1, 3, 2},
      {__LINE__, 3, 3, 2},
      {__LINE__, 4, 3, 3},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Board;
    Board.SetLeanPool(true);
    EFI_BOOT_SERVICES *B = Board.SystemTable()->BootServices;
    Board.FailAllocationNumber(R.FailNumber);
    size_t Succeeded = 0;
    for (size_t Call = 0; Call < R.Calls; ++Call) {
      // The pointer is dropped after each call; the blocks are found again through LiveBlocks for
      // the cleanup.
      VOID *Block = nullptr;
      if (B->AllocatePool(EfiLoaderData, 8, &Block) == EFI_SUCCESS) {
        ++Succeeded;
      }
    }
    EXPECT_EQ(Succeeded, R.Succeeded);
    EXPECT_EQ(Board.LiveBlocks().size(), R.Succeeded);
    // Blocks are freed while the list is being walked, so the list must be a snapshot that does
    // not change with the live set.
    for (const auto &Info : Board.LiveBlocks()) {
      EXPECT_EQ(B->FreePool(Info.Address), EFI_SUCCESS);
    }
  }
}

// Fault injection counts AllocatePool calls from the moment it is armed.
TEST(PoolFaults, FailTheCallsTheyName) {
  const EFI_STATUS S = EFI_SUCCESS, Oor = EFI_OUT_OF_RESOURCES;
  struct Row {
    int Line;
    // Prepares the firmware before the four calls. A number given to FailAllocationNumber hits
    // that call alone, while FailAllocationsAfter(1) lets one call pass and fails all later ones.
    std::function<void(sim::Firmware &)> Arm;
    std::vector<EFI_STATUS> Expected;
  } Rows[] = {
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationNumber(2); }, {S, Oor, S, S}},
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationNumber(1); }, {Oor, S, S, S}},
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationsAfter(1); }, {S, Oor, Oor, Oor}},
      {__LINE__, [](sim::Firmware &F) { F.FailAllocationsAfter(0); }, {Oor, Oor, Oor, Oor}},
      {__LINE__,
       [](sim::Firmware &F) { F.FailServiceCall(sim::Service::AllocatePool, 3, EFI_DEVICE_ERROR); },
       {S, S, EFI_DEVICE_ERROR, S}},
      {__LINE__,
       [](sim::Firmware &F) {
         F.FailAllocationsAfter(0);
         F.FailServiceCall(sim::Service::AllocatePool, 1, EFI_DEVICE_ERROR);
         // Must undo both kinds of arming above, the general one and the one for a single service
         // call; otherwise the first call would fail.
         F.StopFailingAllocations();
       },
       {S, S, S, S}},
      {__LINE__,
       [](sim::Firmware &F) { // counted from arming, not from the first call ever
         VOID *Early = nullptr;
         F.SystemTable()->BootServices->AllocatePool(EfiLoaderData, 1, &Early);
         F.SystemTable()->BootServices->FreePool(Early);
         // Armed after one allocation has already been made. If that one counted, number 1 would
         // be used up and none of the four calls would fail.
         F.FailAllocationNumber(1);
       },
       {Oor, S, S, S}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Fw;
    EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
    R.Arm(Fw);
    // Taken after arming, because one of the arming functions allocates a block itself.
    const size_t Before = Fw.Allocations();
    for (size_t I = 0; I < R.Expected.size(); ++I) {
      // A recognisable value that is never dereferenced; it only shows whether the call wrote to
      // the pointer.
      VOID *Block = reinterpret_cast<VOID *>(0x1234);
      EXPECT_EQ(Bs->AllocatePool(EfiLoaderData, 8, &Block), R.Expected[I]) << "call " << I + 1;
      if (R.Expected[I] == EFI_SUCCESS) {
        // Freed at once, so the calls do not depend on each other and the live set is empty at the
        // end of the row.
        EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
      } else {
        EXPECT_EQ(Block, reinterpret_cast<VOID *>(0x1234)) << "a failed call leaves the pointer alone";
      }
    }
    EXPECT_EQ(Fw.Allocations() - Before, R.Expected.size()) << "failed calls are counted too";
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }
}

} // namespace
