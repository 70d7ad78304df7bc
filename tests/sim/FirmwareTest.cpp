// The simulated board as a whole: one live firmware, image start and Exit, variables, low memory.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "efi/Uefi.h"
#include "sim/Sim.h"

namespace {

// Checks the simulated board as an image sees it, through the system table and the services behind
// it. A live firmware is reachable as the current one and a second is refused, so table-driven
// tests build a new board inside each row's scope. The image tests pass RunImage an entry function
// that has room for just a handle and the table, so orders and results travel through
// namespace-level variables. The last two tests look at memory that ends right before an unmapped
// page, where reading one byte too far kills the process.
TEST(Firmware, OnlyOneLivesAtATime) {
  {
    sim::Firmware Fw;
    EXPECT_EQ(sim::Firmware::Current(), &Fw);
    // A death test runs its statement in a child process, so this board is still alive and current
    // afterwards.
    EXPECT_DEATH({ sim::Firmware Second; }, "second Firmware");
  }
  // Destruction clears the current firmware, which is what lets the next test build its own.
  EXPECT_EQ(sim::Firmware::Current(), nullptr);
}

TEST(Firmware, SystemTableLeadsToTheConsolesAndServices) {
  sim::Firmware Fw;
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(St->ConOut, Fw.ConOut().Protocol());
  EXPECT_EQ(St->StdErr, Fw.StdErr().Protocol());
  EXPECT_EQ(St->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(St->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  // Takes effect on the live table: St was fetched earlier and now shows a null StdErr.
  Fw.SetStdErr(false);
  EXPECT_EQ(St->StdErr, nullptr);

  // The configuration table stores this address, not a copy of the bytes; being static, they
  // outlive the firmware.
  static UINT8 Table[4];
  Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, Table);
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_EQ(std::memcmp(&St->ConfigurationTable[0].VendorGuid, &SMBIOS_TABLE_GUID, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(St->ConfigurationTable[0].VendorTable, Table);
}

// ---- Image start and Exit -------------------------------------------------------------------

enum class Plan { Return, ExitEarly, ExitWithWrongHandle, ExitWithData };
// Set before RunImage to tell Entry what to do; the two variables below carry back what happened
// inside it.
Plan ImagePlan;
bool ReachedEnd;
EFI_STATUS WrongHandleStatus;

// Acts out ImagePlan as a running image. An accepted Exit does not come back, so the end of the
// function is reached only when Exit was refused or not called. The unusual return value tells a
// plain return from the statuses given to Exit.
EFI_STATUS EFIAPI Entry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  switch (ImagePlan) {
    case Plan::Return:
      break;
    case Plan::ExitEarly:
      Bs->Exit(Image, EFI_NOT_FOUND, 0, nullptr);
      break;
    case Plan::ExitWithWrongHandle:
      // The system table pointer is not the image's handle, so Exit refuses it and returns, and
      // its status can be kept.
      WrongHandleStatus = Bs->Exit(St, EFI_NOT_FOUND, 0, nullptr);
      break;
    case Plan::ExitWithData: {
      VOID *Data = nullptr;
      Bs->AllocatePool(EfiLoaderData, 4, &Data);
      // Control does not come back from here, so this function could not free the block itself;
      // the check for live blocks after RunImage shows that it is gone.
      Bs->Exit(Image, EFI_ABORTED, 4, static_cast<CHAR16 *>(Data));
      break;
    }
  }
  ReachedEnd = true;
  return EFI_WARN_STALE_DATA;
}

TEST(RunImage, ExitReturnsControlWithItsStatusAndNothingAfterItRuns) {
  struct Row {
    int Line;
    Plan What;
    EFI_STATUS Expected;
    bool ExitCalled, ReachedEnd;
  } Rows[] = {
      {__LINE__, Plan::Return, EFI_WARN_STALE_DATA, false, true},
      {__LINE__, Plan::ExitEarly, EFI_NOT_FOUND, true, false},
      {__LINE__, Plan::ExitWithWrongHandle, EFI_WARN_STALE_DATA, false, true},
      {__LINE__, Plan::ExitWithData, EFI_ABORTED, true, false}, // the firmware frees the data
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Fw;
    ImagePlan = R.What;
    // These variables outlive a row. Without the reset, the true left by the first row would make
    // the early exit in the second look as if it had run to the end.
    ReachedEnd = false;
    WrongHandleStatus = EFI_SUCCESS;
    EXPECT_EQ(Fw.RunImage(Entry), R.Expected);
    EXPECT_EQ(Fw.ExitCalled(), R.ExitCalled);
    EXPECT_EQ(ReachedEnd, R.ReachedEnd);
    if (R.What == Plan::ExitWithWrongHandle) {
      EXPECT_EQ(WrongHandleStatus, EFI_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }
}

TEST(RunImage, ExitOutsideAnImageIsRefused) {
  sim::Firmware Fw;
  // The handle is the right one, but no image is running, so there is nothing to leave.
  EXPECT_EQ(Fw.SystemTable()->BootServices->Exit(Fw.ImageHandle(), EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Fw.ExitCalled());
}

// What Probe finds on its own handle. It serves both as a row's expectation and as the variable
// that carries the answers out of the image.
struct Seen {
  bool ShellApp, ShellServices, LoadedImage;
  EFI_MEMORY_TYPE DataType;
} Observed;

// Asks the image handle for three protocols and stores the answers in Observed. All three lookups
// share one Interface variable, so the loaded image has to come last: its data type is read
// through the pointer that lookup leaves.
EFI_STATUS EFIAPI Probe(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  VOID *Interface = nullptr;
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  Observed.ShellApp = Bs->HandleProtocol(Image, &SHELL_APP_PROTOCOL_GUID, &Interface) == EFI_SUCCESS;
  Observed.ShellServices = Bs->HandleProtocol(Image, &SHELL_SERVICES_PROTOCOL_GUID, &Interface) == EFI_SUCCESS;
  Observed.LoadedImage = Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface) == EFI_SUCCESS;
  // EfiMaxMemoryType is no real memory type, so it marks that there was no loaded image to read
  // from.
  Observed.DataType =
      Observed.LoadedImage ? static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->ImageDataType : EfiMaxMemoryType;
  return EFI_SUCCESS;
}

TEST(RunImage, SetsUpTheImageHandleAsTheOptionsSay) {
  struct Row {
    int Line;
    // Filled by position: shell protocols on the handle, image data type, loaded image on the
    // handle. An empty one acts like true, EfiLoaderData, true.
    sim::ImageOptions Options;
    Seen Expected;
  } Rows[] = {
      {__LINE__, {}, {true, true, true, EfiLoaderData}},
      {__LINE__, {true, EfiBootServicesData, true}, {true, true, true, EfiBootServicesData}},
      {__LINE__, {false, EfiLoaderData, true}, {false, false, true, EfiLoaderData}},
      {__LINE__, {true, EfiLoaderData, false}, {true, true, false, EfiMaxMemoryType}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Fw;
    Observed = {};
    EXPECT_EQ(Fw.RunImage(Probe, R.Options), EFI_SUCCESS);
    EXPECT_EQ(Observed.ShellApp, R.Expected.ShellApp);
    EXPECT_EQ(Observed.ShellServices, R.Expected.ShellServices);
    EXPECT_EQ(Observed.LoadedImage, R.Expected.LoadedImage);
    EXPECT_EQ(Observed.DataType, R.Expected.DataType);
  }
}

// ---- Variables --------------------------------------------------------------------------

TEST(GetVariable, AnswersLikeFirmware) {
  constexpr EFI_GUID Vendor = DEBUG_MASK_VARIABLE_GUID;
  struct Row {
    int Line;
    const char16_t *Name;
    UINTN SizeIn;
    bool WithData, WithAttributes;
    EFI_STATUS Expected;
    // When the variable is found, the size becomes 4, whether the data fitted or not: 3 and 8 both
    // turn into 4. For a missing name or an invalid call, the caller's 8 stays 8.
    UINTN SizeOut;
  } Rows[] = {
      {__LINE__, u"Missing", 8, true, true, EFI_NOT_FOUND, 8},
      {__LINE__, u"EFIDebug", 0, false, true, EFI_BUFFER_TOO_SMALL, 4},
      {__LINE__, u"EFIDebug", 3, true, false, EFI_BUFFER_TOO_SMALL, 4},
      {__LINE__, u"EFIDebug", 4, true, true, EFI_SUCCESS, 4},
      {__LINE__, u"EFIDebug", 8, true, false, EFI_SUCCESS, 4}, // the attributes are optional
      {__LINE__, u"EFIDebug", 8, false, false, EFI_INVALID_PARAMETER, 8},
      {__LINE__, u"efidebug", 8, true, false, EFI_NOT_FOUND, 8}, // names are exact
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Fw;
    Fw.SetVariable(u"EFIDebug", Vendor, {1, 2, 3, 4});
    UINT8 Data[8] = {};
    UINT32 Attributes = 0;
    UINTN Size = R.SizeIn;
    EXPECT_EQ(Fw.SystemTable()->RuntimeServices->GetVariable(R.Name, &Vendor, R.WithAttributes ? &Attributes : nullptr,
                                                             &Size, R.WithData ? Data : nullptr),
              R.Expected);
    EXPECT_EQ(Size, R.SizeOut);
    if (R.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Data[0], 1);
      EXPECT_EQ(Data[3], 4);
      EXPECT_EQ(Data[4], 0) << "nothing written past the variable";
    }
    // The attributes are filled in even when the buffer is too small, so the query with size 0
    // already learns them.
    if (R.WithAttributes && R.Expected != EFI_NOT_FOUND) {
      EXPECT_NE(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS, 0u);
    }
  }
}

TEST(GetVariable, AMisbehavingFirmwareAlwaysWantsMore) {
  sim::Firmware Fw;
  Fw.SetVariable(u"Lang", EFI_GLOBAL_VARIABLE, {'e', 'n', 'g'});
  Fw.SetVariableAlwaysTooSmall(true);
  UINT8 Data[64];
  // Three bytes hold the value exactly, so even the first refusal comes from the setting. Each
  // further call passes the size just asked for and is asked for more, so a caller that simply
  // retries would never finish.
  UINTN Size = 3, Previous = 0;
  for (int Call = 0; Call < 3; ++Call) {
    Previous = Size;
    EXPECT_EQ(Fw.SystemTable()->RuntimeServices->GetVariable(u"Lang", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Data),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_GT(Size, Previous);
  }
  // The 1 counts from here, not from the first call on this board: three calls have gone before,
  // and the next one fails. The injected status also wins over the too-small answer.
  Fw.FailServiceCall(sim::Service::GetVariable, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.SystemTable()->RuntimeServices->GetVariable(u"Lang", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Data),
            EFI_DEVICE_ERROR);
}

TEST(SetVariable, StoresReplacesAndDeletes) {
  sim::Firmware Fw;
  EFI_RUNTIME_SERVICES *Rs = Fw.SystemTable()->RuntimeServices;
  constexpr UINT32 Bs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const UINT8 Value[2] = {7, 9};
  EXPECT_EQ(Rs->SetVariable(u"V", &EFI_GLOBAL_VARIABLE, Bs, 2, Value), EFI_SUCCESS);
  // The added runtime bit differs from the stored attributes. The refusal leaves the variable in
  // place for the read below.
  EXPECT_EQ(Rs->SetVariable(u"V", &EFI_GLOBAL_VARIABLE, Bs | EFI_VARIABLE_RUNTIME_ACCESS, 2, Value),
            EFI_INVALID_PARAMETER)
      << "an existing variable keeps its attributes";
  UINT8 Data[2] = {};
  UINTN Size = sizeof Data;
  EXPECT_EQ(Rs->GetVariable(u"V", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Data[1], 9);
  // A size of 0 deletes the variable. Deleting it again finds nothing and reports that instead of
  // success.
  EXPECT_EQ(Rs->SetVariable(u"V", &EFI_GLOBAL_VARIABLE, Bs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rs->GetVariable(u"V", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Data), EFI_NOT_FOUND);
  EXPECT_EQ(Rs->SetVariable(u"V", &EFI_GLOBAL_VARIABLE, Bs, 0, nullptr), EFI_NOT_FOUND);
}

// ---- Memory below 4 GiB ---------------------------------------------------------------------

// Room asked for in front of guarded bytes comes in the same mapping (huge pages where the host
// offers them) and can be the lean pool's first chunk; the bytes still end at an unmapped page,
// and the pool leaves memory given to it mapped when the board goes.
TEST(MapGuarded, SpareRoomInFrontServesTheLeanPool) {
  // 5000 is not a multiple of a 4096-byte page, so bytes that end at a page boundary cannot also
  // start at one.
  const size_t Size = 5000, Spare = 1u << 20;
  sim::GuardedBytes Memory = sim::MapGuarded(Size, true, Size, "test", Spare);
  ASSERT_NE(Memory.Bytes, nullptr);
  // Checking the end keeps the whole block below 4 GiB; an end of exactly 4 GiB is allowed.
  EXPECT_LE(reinterpret_cast<uintptr_t>(Memory.Bytes) + Size, (uintptr_t)1 << 32);
  EXPECT_TRUE(std::all_of(Memory.Bytes, Memory.Bytes + Size, [](UINT8 B) { return B == 0; }));
  std::memset(Memory.Bytes, 0x5A, Size);
  // Spare room may be absent. The pool part is then skipped, while the guarded bytes are still
  // checked.
  if (Memory.SpareBytes != 0) {
    EXPECT_GE(Memory.SpareBytes, Spare);
    EXPECT_LE(Memory.Spare + Memory.SpareBytes, Memory.Bytes) << "the room lies in front of the bytes";
    {
      // Scoped so that the board and its pool are gone before the spare room is written to below.
      sim::Firmware Fw;
      Fw.SetLeanPool(true);
      // Given before the first allocation. 1000 blocks of 32 bytes need 32,000 bytes, far less
      // than the 1 MiB here, so each block has to land inside this room.
      Fw.GiveLeanPool(Memory.Spare, Memory.SpareBytes);
      EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
      std::vector<VOID *> Blocks(1000);
      for (VOID *&Block : Blocks) {
        ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 32, &Block), EFI_SUCCESS);
        EXPECT_GE((UINT8 *)Block, Memory.Spare);
        EXPECT_LE((UINT8 *)Block + 32, Memory.Spare + Memory.SpareBytes);
      }
      EXPECT_EQ(Fw.LiveBlocks().size(), Blocks.size());
      for (VOID *Block : Blocks) {
        EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
      }
      // A second free of the same block is refused and counted as a fault, which is forgiven on
      // the next line.
      EXPECT_EQ(Bs->FreePool(Blocks[0]), EFI_INVALID_PARAMETER);
      Fw.ForgiveCountedFaults();
    }
    Memory.Spare[0] = 1; // still mapped: the pool does not unmap what it was given
  }
  // Still the pattern from before the pool ran, so using the room in front did not spill into the
  // last guarded byte.
  EXPECT_EQ(Memory.Bytes[Size - 1], 0x5A);
  // Volatile forces the read. A plain read with an unused result could be optimized away, and the
  // death test would then survive.
  const volatile UINT8 *End = Memory.Bytes + Size;
  EXPECT_DEATH((void)*End, "");
  sim::UnmapGuarded(Memory);
  EXPECT_EQ(Memory.Mapping, nullptr);
}

TEST(PlaceBelow4G, CopiesBelow4GiBRightBeforeAnUnmappedPage) {
  sim::Firmware Fw;
  const UINT8 Bytes[5] = {1, 2, 3, 4, 5};
  const auto *Copy = static_cast<const volatile UINT8 *>(Fw.PlaceBelow4G(Bytes, sizeof Bytes));
  EXPECT_LE(reinterpret_cast<uintptr_t>(Copy) + sizeof Bytes, (uintptr_t)1 << 32);
  EXPECT_EQ(Copy[0], 1);
  EXPECT_EQ(Copy[4], 5);
  // Copy[4] is the last readable byte, so an overrun of a single byte already faults instead of
  // quietly reading a neighbour.
  EXPECT_DEATH((void)Copy[5], "");
}

} // namespace
