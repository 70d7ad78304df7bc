// Tests of the library start-up, the binding to the shell and the failed-check report.
#include <functional>
#include <optional>
#include <vector>

#include "Library/Handle.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// ---- An image that binds to the shell ------------------------------------------------------

// Runs in the entry before InitShellApp, to shape the image's handle database.
std::function<void(EFI_HANDLE ImageHandle, EFI_BOOT_SERVICES *BootServices)> BeforeInit;
// Tells an image that was ended inside InitShellApp from one that got a status back: it stays
// false when the call never returns to the entry.
bool ReturnedFromInit = false;
// Differs from EFI_SUCCESS on purpose, so a run that yields it must have passed through
// InitShellApp and reached the last line of the entry.
constexpr EFI_STATUS EntryWentOn = EFI_WARN_STALE_DATA;

// The hook must run first, because InitShellApp looks at the handles it changes. A failing status
// that does come back is passed on unchanged, so a test can compare it with the result of
// RunImage.
EFI_STATUS EFIAPI BindingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (BeforeInit) {
    BeforeInit(ImageHandle, SystemTable->BootServices);
  }
  const EFI_STATUS Status = InitShellApp(ImageHandle, SystemTable);
  ReturnedFromInit = true;
  return Status == EFI_SUCCESS ? EntryWentOn : Status;
}

// Uses EXPECT_EQ because gtest's fatal ASSERT macros can only stand in functions that return void.
// The pointer is the installed interface itself, so writes through it are what InitShellApp later
// sees.
SHELL_SERVICES_PROTOCOL *ServicesOn(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  EXPECT_EQ(BootServices->HandleProtocol(Handle, &SHELL_SERVICES_PROTOCOL_GUID, &Interface), EFI_SUCCESS);
  return (SHELL_SERVICES_PROTOCOL *)Interface;
}

void SetVersion(SHELL_SERVICES_PROTOCOL *Services, bool SignatureValid, UINT32 Major, UINT32 Minor) {
  Services->V2Signature = SHELL_SERVICES_V2_SIGNATURE;
  if (!SignatureValid) {
    // Flips a single bit in the last byte of the signature, so only a comparison that covers the
    // whole GUID can notice the difference.
    Services->V2Signature.Data4[7] ^= 0x01;
  }
  Services->MajorVersion = Major;
  Services->MinorVersion = Minor;
}

// Both texts are searched for as substrings of the error console, so whatever is printed around
// them does not matter.
constexpr char NotFromShell[] = "InitShellApp: Application not started from Shell";
constexpr char NoShellServices[] = "InitShellApp: Shell environment interfaces not found";

class InitTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    BeforeInit = nullptr;
    ReturnedFromInit = false;
  }
  void TearDown() override {
    // The stored lambdas capture the fixture or locals of a test body by reference. The variable
    // outlives both, so it must not keep them for the next test.
    BeforeInit = nullptr;
    SimTest::TearDown();
  }

  // Starts the binding image afresh: library state reset, consoles cleared.
  EFI_STATUS RunBinding(const sim::ImageOptions &Options = {}) {
    // Without the reset a second run would keep the tables and pool type of the first, as a later
    // LibStartup does. The cleared consoles make sure that a message found afterwards belongs to
    // this run.
    ResetLibraryState();
    ReturnedFromInit = false;
    Fw.StdErr().Clear();
    Fw.ConOut().Clear();
    return Fw.RunImage(BindingEntry, Options);
  }

  // Takes raw bytes instead of a number so that a test can store a variable that is shorter or
  // longer than the mask. The first byte is the lowest one of the mask.
  void SetDebugMaskBytes(const std::vector<UINT8> &Bytes) {
    Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, Bytes);
  }

  // Hands out the firmware's own interface, so a change to ImageDataType before LibStartup decides
  // the pool type that it records.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() {
    VOID *Interface = nullptr;
    EXPECT_EQ(
        Fw.SystemTable()->BootServices->HandleProtocol(Fw.ImageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface),
        EFI_SUCCESS);
    return (EFI_LOADED_IMAGE_PROTOCOL *)Interface;
  }
};

// ---- LibStartup ----------------------------------------------------------------------------

TEST_F(InitTest, LibStartupRecordsTablesPoolTypeMaskAndReporter) {
  Fw.InstallCheckReporter();
  // Read with the lowest byte first: 0x40 in byte 0 and 0x80 in byte 3 give 0x80000040.
  SetDebugMaskBytes({0x40, 0, 0, 0x80, 0, 0, 0, 0});
  // Must differ from EfiBootServicesData, the type recorded when the loaded image can't be
  // consulted; otherwise the three rows would look alike.
  LoadedImage()->ImageDataType = EfiRuntimeServicesData;
  struct Row {
    int Line;
    bool NullImageHandle;
    bool LoadedImageFails;
    EFI_MEMORY_TYPE PoolType;
  } Rows[] = {
      {__LINE__, false, false, EfiRuntimeServicesData},
      {__LINE__, true, false, EfiBootServicesData},
      {__LINE__, false, true, EfiBootServicesData},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    ResetLibraryState();
    if (Row.LoadedImageFails) {
      // Only the pool type depends on this lookup. The checks below expect the tables, mask and
      // reporter to be recorded even so.
      Fw.FailServiceCall(sim::Service::HandleProtocol, 1, EFI_UNSUPPORTED);
    }
    LibStartup(Row.NullImageHandle ? nullptr : Fw.ImageHandle(), Fw.SystemTable());
    EXPECT_EQ(LibInitialized, TRUE);
    EXPECT_EQ(LibSystemTable, Fw.SystemTable());
    EXPECT_EQ(LibBootServices, Fw.SystemTable()->BootServices);
    EXPECT_EQ(LibRuntimeServices, Fw.SystemTable()->RuntimeServices);
    EXPECT_EQ(LibPoolType, Row.PoolType);
    EXPECT_EQ(LibDebugMask, 0x80000040u);
    EXPECT_NE(LibCheckReporter, nullptr);
  }
}

TEST_F(InitTest, LaterLibStartupKeepsTablesButRereadsMaskAndReporter) {
  // Neither the fallback type nor the one set before the second start-up, so finding it at the end
  // proves that the first value was kept.
  LoadedImage()->ImageDataType = EfiLoaderData;
  StartLibrary();
  EXPECT_EQ(LibCheckReporter, nullptr);
  EXPECT_EQ(LibDebugMask, DEBUG_MASK_DEFAULT);

  // Same contents at another address: comparing LibSystemTable with the original's address shows
  // whether the second call replaced it.
  EFI_SYSTEM_TABLE Other = *Fw.SystemTable();
  LoadedImage()->ImageDataType = EfiRuntimeServicesData;
  SetDebugMaskBytes({0x40, 0, 0, 0, 0, 0, 0, 0});
  Fw.InstallCheckReporter();
  LibStartup(Fw.ImageHandle(), &Other);

  EXPECT_EQ(LibSystemTable, Fw.SystemTable());
  EXPECT_EQ(LibBootServices, Fw.SystemTable()->BootServices);
  EXPECT_EQ(LibPoolType, EfiLoaderData);
  EXPECT_EQ(LibDebugMask, 0x40u);
  EXPECT_NE(LibCheckReporter, nullptr);
}

// The reporter is installed so that LibStartup prints no note: a message re-reads "EFIDebug" on
// its own terms. The mask starts at a value of its own to show when the read leaves it alone.
TEST_F(InitTest, LibStartupReadsTheDebugMask) {
  Fw.InstallCheckReporter();
  constexpr UINTN Earlier = 0x1234;
  struct Row {
    int Line;
    std::optional<std::vector<UINT8>> Bytes; // none: "EFIDebug" absent
    UINTN Mask;
  } Rows[] = {
      {__LINE__, std::nullopt, Earlier},
      {__LINE__, std::vector<UINT8>{8, 7, 6, 5, 4, 3, 2, 1}, 0x0102030405060708u},
      {__LINE__, std::vector<UINT8>(8, 0), 0},
      // Fewer than 8 bytes: the bytes the firmware does not fill read as 0.
      {__LINE__, std::vector<UINT8>{0x40, 0x00}, 0x40},
      {__LINE__, std::vector<UINT8>{0xFF}, 0xFF},
      // More than 8 bytes do not fit: the mask stays as it was.
      {__LINE__, std::vector<UINT8>(9, 0x11), Earlier},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    ResetLibraryState();
    if (Row.Bytes) {
      SetDebugMaskBytes(*Row.Bytes);
    } else {
      Fw.DeleteVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID);
    }
    // Has to stand between the reset and the start-up, so that the value is in place when the
    // variable is read and nothing in the reset can replace it.
    LibDebugMask = Earlier;
    StartLibrary();
    EXPECT_EQ(LibDebugMask, Row.Mask);
  }
}

// ---- ReportFailedCheck ---------------------------------------------------------------------

TEST_F(InitTest, ReportFailedCheckGoesToTheReporterWhenThereIsOne) {
  // The row order matters: a reporter installed for one row stays for the rest of the test, so the
  // row without one comes first.
  struct Row {
    int Line;
    bool Reporter;
    size_t Recorded;
  } Rows[] = {
      {__LINE__, false, 0},
      {__LINE__, true, 1},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    if (Row.Reporter) {
      Fw.InstallCheckReporter();
    }
    // The library state is not reset here. The second row relies on a repeated start-up looking
    // for the reporter again.
    StartLibrary();
    ReportFailedCheck("Library/Sample.cpp", 42, "Sample != ((void *) 0)");
    // Fatal, because the lines below index the first recorded check.
    ASSERT_EQ(Fw.FailedChecks().size(), Row.Recorded);
    if (Row.Recorded != 0) {
      EXPECT_EQ(Fw.FailedChecks()[0].File, "Library/Sample.cpp");
      EXPECT_EQ(Fw.FailedChecks()[0].Line, 42u);
      EXPECT_EQ(Fw.FailedChecks()[0].Expression, "Sample != ((void *) 0)");
      Fw.MarkChecksExpected(0);
    }
  }
}

// ---- InitShellApp --------------------------------------------------------------------------

TEST_F(InitTest, InitShellAppEndsTheImageWhenItCannotBind) {
  struct Row {
    int Line;
    bool InstallShell;
    // An empty function means no preparation, and BindingEntry then skips the hook.
    std::function<void(EFI_HANDLE, EFI_BOOT_SERVICES *)> Prepare;
    EFI_STATUS ExitStatus;
    const char *Message;
  } Rows[] = {
      {__LINE__, false, nullptr, EFI_UNSUPPORTED, NotFromShell},
      // The handle search is the second LocateHandle of the run (the reporter lookup is the first).
      {__LINE__, true,
       [this](EFI_HANDLE Image, EFI_BOOT_SERVICES *Boot) {
         // Major version 0 makes the image's own interface unacceptable. Otherwise InitShellApp
         // would bind it and never reach the handle search that is made to fail next.
         SetVersion(ServicesOn(Boot, Image), true, 0, 0);
         Fw.FailServiceCall(sim::Service::LocateHandle, 2, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, NoShellServices},
      {__LINE__, true,
       [](EFI_HANDLE Image, EFI_BOOT_SERVICES *Boot) { SetVersion(ServicesOn(Boot, Image), true, 0, 9); },
       EFI_NOT_FOUND, NoShellServices},
      {__LINE__, true,
       [this](EFI_HANDLE Image, EFI_BOOT_SERVICES *) { Fw.UninstallProtocol(Image, SHELL_SERVICES_PROTOCOL_GUID); },
       EFI_NOT_FOUND, NoShellServices},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    BeforeInit = Row.Prepare;
    // The hook counter runs on across rows, so each row compares with its own starting value.
    const size_t BindsBefore = Fw.BindHookCalls();
    sim::ImageOptions Options;
    Options.InstallShell = Row.InstallShell;

    EXPECT_EQ(RunBinding(Options), Row.ExitStatus);

    EXPECT_TRUE(Fw.ExitCalled());
    // Together with ExitCalled this shows that the image ended inside InitShellApp, not by
    // returning from its entry.
    EXPECT_FALSE(ReturnedFromInit);
    EXPECT_EQ(Fw.BindHookCalls(), BindsBefore);
    const std::string Errors = Fw.StdErr().Utf8();
    EXPECT_NE(Errors.find(Row.Message), std::string::npos) << Errors;
  }
}

// An interface is accepted when its signature matches and its major version is at least 1; the
// minor version plays no part, so 0.9 is refused. Major 0xFFFFFFFF would be -1 in a signed
// comparison, and its row shows that it counts as a large number. A refused interface leaves
// nothing else to find, hence EFI_NOT_FOUND.
TEST_F(InitTest, InitShellAppVersionTestOfTheImagesInterface) {
  struct Row {
    int Line;
    bool SignatureValid;
    UINT32 Major;
    UINT32 Minor;
    bool Bound;
  } Rows[] = {
      {__LINE__, true, 1, 0, true},          {__LINE__, true, 2, 0, true},  {__LINE__, true, 2, 0xFFFFFFFF, true},
      {__LINE__, true, 0xFFFFFFFF, 0, true}, {__LINE__, true, 0, 9, false}, {__LINE__, false, 2, 0, false},
      {__LINE__, false, 1, 0, false},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    SHELL_SERVICES_PROTOCOL *OnImage = nullptr;
    BeforeInit = [&](EFI_HANDLE Image, EFI_BOOT_SERVICES *Boot) {
      OnImage = ServicesOn(Boot, Image);
      SetVersion(OnImage, Row.SignatureValid, Row.Major, Row.Minor);
    };
    const EFI_STATUS Status = RunBinding();
    if (Row.Bound) {
      EXPECT_EQ(Status, EntryWentOn);
      EXPECT_EQ(LibShellServices, OnImage);
      EXPECT_EQ(LibShellApp, Fw.ShellApp());
    } else {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_FALSE(ReturnedFromInit);
      EXPECT_NE(Fw.StdErr().Utf8().find(NoShellServices), std::string::npos);
    }
  }
}

// The image's own interface comes first, then the others in installation order, and the search
// stops at the first acceptable one. With majors {0, 2, 3} index 1 is bound, although index 2 has
// the higher version.
TEST_F(InitTest, InitShellAppTakesTheFirstAcceptableInterfaceInHandleOrder) {
  // Negative, so that neither marker can be mistaken for an index into OtherMajors.
  constexpr int OnImage = -1;
  constexpr int NoneBound = -2;
  struct Row {
    int Line;
    UINT32 ImageMajor;
    std::vector<UINT32> OtherMajors; // interfaces on further handles, in installation order
    int Bound;                       // index into OtherMajors, OnImage or NoneBound
  } Rows[] = {
      {__LINE__, 2, {3}, OnImage},      {__LINE__, 0, {1}, 0}, {__LINE__, 0, {0, 2, 3}, 1}, {__LINE__, 0, {2, 3}, 0},
      {__LINE__, 0, {0, 0}, NoneBound},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Sized once and never grown, because the addresses of its elements are installed as
    // interfaces and compared after the run.
    std::vector<SHELL_SERVICES_PROTOCOL> Others(Row.OtherMajors.size());
    std::vector<EFI_HANDLE> OtherHandles;
    SHELL_SERVICES_PROTOCOL *ImageServices = nullptr;
    BeforeInit = [&](EFI_HANDLE Image, EFI_BOOT_SERVICES *Boot) {
      ImageServices = ServicesOn(Boot, Image);
      SetVersion(ImageServices, true, Row.ImageMajor, 0);
      for (size_t Index = 0; Index < Others.size(); ++Index) {
        // Copies the whole interface first, so that the new one differs from the image's only in
        // the version fields set next.
        Others[Index] = *ImageServices;
        SetVersion(&Others[Index], true, Row.OtherMajors[Index], 0);
        OtherHandles.push_back(Fw.NewHandle());
        Fw.InstallProtocol(OtherHandles.back(), SHELL_SERVICES_PROTOCOL_GUID, &Others[Index]);
      }
    };
    const size_t BindsBefore = Fw.BindHookCalls();

    const EFI_STATUS Status = RunBinding();

    if (Row.Bound == NoneBound) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(Fw.BindHookCalls(), BindsBefore);
    } else {
      EXPECT_EQ(Status, EntryWentOn);
      EXPECT_EQ(LibShellServices, Row.Bound == OnImage ? ImageServices : &Others[Row.Bound]);
      EXPECT_EQ(Fw.BindHookCalls(), BindsBefore + 1);
    }
    // The interfaces point into Others, which ends with this row, and the next row's search would
    // still find them.
    for (EFI_HANDLE Handle : OtherHandles) {
      Fw.UninstallProtocol(Handle, SHELL_SERVICES_PROTOCOL_GUID);
    }
  }
}

// Clearing bit 1 is an AND with 0xFFFFFFFD: 0x80000002 becomes 0x80000000, while 5 (binary 101)
// has the bit clear already and stays 5. The bind hook is expected once per run in either case.
TEST_F(InitTest, InitShellAppClearsOnlyBit1OfTheFlagWord) {
  struct Row {
    int Line;
    UINT32 Before;
    UINT32 After;
  } Rows[] = {
      {__LINE__, 0xFFFFFFFF, 0xFFFFFFFD}, {__LINE__, 0x00000005, 0x00000005}, {__LINE__, 0x00000002, 0x00000000},
      {__LINE__, 0x80000002, 0x80000000}, {__LINE__, 0x00000000, 0x00000000},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.SetFlagWord(Row.Before);
    const size_t BindsBefore = Fw.BindHookCalls();
    EXPECT_EQ(RunBinding(), EntryWentOn);
    EXPECT_EQ(Fw.FlagWord(), Row.After);
    EXPECT_EQ(Fw.BindHookCalls(), BindsBefore + 1);
  }
}

// Exit does not return on firmware; when it does anyway, InitShellApp hands back the failing
// status and leaves no shell services bound.
TEST_F(InitTest, InitShellAppReturnsTheFailureWhenExitReturns) {
  struct Row {
    int Line;
    // The removal is not undone, so the row that uses it must come last. Its major version 2 would
    // be acceptable, which leaves the missing shell application protocol as the sole reason for
    // the failure.
    bool RemoveShellApp;
    UINT32 Major;
    EFI_STATUS Status;
  } Rows[] = {
      {__LINE__, false, 0, EFI_NOT_FOUND},
      {__LINE__, true, 2, EFI_UNSUPPORTED},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    ResetLibraryState();
    if (Row.RemoveShellApp) {
      Fw.UninstallProtocol(Fw.ImageHandle(), SHELL_APP_PROTOCOL_GUID);
    }
    SetVersion(Fw.ShellServices(), true, Row.Major, 0);
    EXPECT_EQ(InitShellApp(Fw.ImageHandle(), Fw.SystemTable()), Row.Status);
    EXPECT_EQ(LibShellServices, nullptr);
    // An absolute zero works here because neither row may bind, so the counter never moves during
    // the test.
    EXPECT_EQ(Fw.BindHookCalls(), 0u);
  }
}

// ---- ShellCurrentDir -----------------------------------------------------------------------

TEST_F(InitTest, ShellCurrentDirForwardsToTheBoundShell) {
  EXPECT_EQ(ShellCurrentDir(nullptr), nullptr) << "no shell bound yet";

  Fw.SetCurrentDir(u"fs0:\\tools");
  ASSERT_EQ(InitShellApp(Fw.ImageHandle(), Fw.SystemTable()), EFI_SUCCESS);
  CHAR16 *Dir = ShellCurrentDir(nullptr);
  ASSERT_NE(Dir, nullptr);
  EXPECT_EQ(Utf8(Dir), "fs0:\\tools");
  // The returned path is pool memory that belongs to the caller, who has to release it.
  EXPECT_EQ(ReleasePool(Dir), EFI_SUCCESS);
}

} // namespace
