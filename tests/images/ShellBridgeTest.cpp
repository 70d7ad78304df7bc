// ShellBridge under a simulated UEFI Shell 2.x: the real application run through it, its refusals,
// and the legacy shell services as the application sees them.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/bridge/BridgeFixture.h"
#include "tests/sim/Helpers.h"

namespace {

// Runs ShellBridge inside the simulated firmware and compares what comes back: the status, the
// text on both consoles, the files written and what is left allocated. Where a test needs a
// special ending, a driver or a view from inside, a small image function is registered with the
// firmware under a file name and the bridge is told to run it. DriverImage and ProbeImage report
// through file-level variables, which outlive the image and are reset before they are filled
// again. Rows of a table share one firmware object, so consoles and files are cleared between
// them.
bool DriverRan;

EFI_STATUS EFIAPI DriverImage(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  DriverRan = true;
  return EFI_SUCCESS;
}

// Ends through Exit with a status and a pool block of exit data, which the bridge must free.
EFI_STATUS EFIAPI ExitingImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  LastChild = Image;
  VOID *Data = nullptr;
  // The size is in bytes and takes in the terminator: 7 characters and a null, 8 times 2, make 16.
  // The block comes from the pool because UEFI leaves freeing exit data to whoever called
  // StartImage.
  SystemTable->BootServices->AllocatePool(EfiLoaderData, sizeof u"gave up", &Data);
  std::memcpy(Data, u"gave up", sizeof u"gave up");
  SystemTable->BootServices->Exit(Image, EFI_ABORTED, sizeof u"gave up", static_cast<CHAR16 *>(Data));
  // Exit does not come back to a running image, so this line only satisfies the signature. Were it
  // reached, EFI_SUCCESS would fail the row that expects EFI_ABORTED.
  return EFI_SUCCESS;
}

TEST_F(BridgeTest, RunsTheApplicationInTheCurrentDirectory) {
  // The 1 and 2 before the strings are string numbers: string 1, "1.0", must turn up in SN.txt and
  // string 2, "S123", in PN.txt, and the report has to show the same pair.
  PlaceTable(Fw, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 3);
  std::filesystem::create_directories(Root / "tools");
  std::filesystem::create_directories(Root1 / "tools");
  struct Row {
    // Rows carry their own source line, so a failure inside the shared loop body points at the row
    // that caused it.
    int Line;
    std::u16string CurrentDir;
    std::vector<std::u16string> Args;
    int Volume; // where the files land, in Directory
    std::string Directory;
  } Rows[] = {
      // At the root the shell answers "FS0:", without a backslash.
      {__LINE__, u"fs0:\\", {u"BoardId.efi"}, 0, ""},
      {__LINE__, u"fs0:\\", {u"BoardId"}, 0, ""}, // ".efi" is tried too
      {__LINE__, u"fs0:\\tools", {u"..\\BoardId"}, 0, "tools"},
      {__LINE__, u"fs0:\\tools", {u"fs0:\\BoardId.efi", u"extra"}, 0, "tools"},
      // Loaded from fs0, run on fs1: the files follow the current directory.
      {__LINE__, u"fs1:\\tools", {u"FS0:\\BOARDID.EFI"}, 1, "tools"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // All four possible places are emptied first. Otherwise a file from the previous row could
    // satisfy the reads below or spoil the count; removing a file that does not exist is no error.
    for (const auto &Dir : {Root, Root / "tools", Root1, Root1 / "tools"}) {
      std::filesystem::remove(Dir / "SN.txt");
      std::filesystem::remove(Dir / "PN.txt");
    }
    Fw.SetCurrentDir(Row.CurrentDir);
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();

    EXPECT_EQ(RunBridge(Row.Args), EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(REPORT_START + BoardText(1, "1.0", 2, "S123")));
    EXPECT_EQ(Fw.StdErr().Utf8(), "");
    const std::filesystem::path Dir = Row.Directory;
    EXPECT_EQ(ReadFileOn(Row.Volume, Dir / "SN.txt"), "1.0");
    EXPECT_EQ(ReadFileOn(Row.Volume, Dir / "PN.txt"), "S123");
    // Counts SN.txt over the same four directories. The reads above already found it in the
    // expected one, so a total of 1 rules out a second copy, for example beside the image on fs0
    // when the row runs on fs1.
    int Written = 0;
    for (const auto &Other : {Root, Root / "tools", Root1, Root1 / "tools"}) {
      Written += std::filesystem::exists(Other / "SN.txt") ? 1 : 0;
    }
    EXPECT_EQ(Written, 1) << "the files land in the current directory only";
    EXPECT_NE(LastChild, nullptr);
    ExpectCleanedUp();
  }
}

TEST_F(BridgeTest, ReturnsTheApplicationsStatus) {
  Fw.RegisterImage(u"fs0:", u"\\Exits.efi", ExitingImage);
  struct Row {
    int Line;
    std::u16string Image;
    // Compared as a full 64-bit value, so the bridge has to hand the status on unchanged; mapping
    // it to some general error would fail the row.
    EFI_STATUS Expected;
  } Rows[] = {
      // No SMBIOS table published: the application's own error status.
      {__LINE__, u"BoardId.efi", 0x8000000000030004ULL},
      // An Exit with exit data: its status, and the data is freed.
      {__LINE__, u"Exits.efi", EFI_ABORTED},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.ConOut().Clear();
    EXPECT_EQ(RunBridge({Row.Image}), Row.Expected);
    EXPECT_EQ(Fw.ConOut().Utf8(), "");
    EXPECT_EQ(Fw.StdErr().Utf8(), "");
    ExpectCleanedUp();
  }
}

TEST_F(BridgeTest, RefusesWithAOneLineMessage) {
  WriteFile("Notes.txt", "plain text, not an image");
  // Boot services code is the memory type of a driver, not of an application. This image therefore
  // loads, unlike Notes.txt, and has to be refused by its type before it is started, which is why
  // the two rows expect different statuses and messages.
  Fw.RegisterImage(u"fs0:", u"\\Driver.efi", DriverImage, EfiBootServicesCode);
  struct Row {
    int Line;
    bool UefiShell;
    std::vector<std::u16string> Args;
    EFI_STATUS Expected;
    // The name in a message is the argument as typed: "Missing" is reported without the ".efi"
    // that is also tried.
    std::string Message; // on the error console, LF line ends
  } Rows[] = {
      {__LINE__, false, {u"BoardId.efi"}, EFI_UNSUPPORTED, "ShellBridge: no UEFI Shell 2.x found\n"},
      {__LINE__, true, {}, EFI_INVALID_PARAMETER, "ShellBridge: usage: ShellBridge IMAGE [ARGS...]\n"},
      {__LINE__, true, {u"Missing"}, EFI_NOT_FOUND, "ShellBridge: Missing: not found\n"},
      {__LINE__, true, {u"Missing.efi"}, EFI_NOT_FOUND, "ShellBridge: Missing.efi: not found\n"},
      {__LINE__, true, {u"fs9:\\BoardId.efi"}, EFI_NOT_FOUND, "ShellBridge: fs9:\\BoardId.efi: not found\n"},
      {__LINE__, true, {u"Notes.txt"}, EFI_LOAD_ERROR, "ShellBridge: Notes.txt: not an EFI application (Load Error)\n"},
      {__LINE__, true, {u"Driver"}, EFI_UNSUPPORTED, "ShellBridge: Driver: not an EFI application\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    // Cleared for each row, so a driver started by an earlier row cannot be blamed on this one.
    DriverRan = false;
    EXPECT_EQ(RunBridge(Row.Args, Row.UefiShell), Row.Expected);
    EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Message));
    EXPECT_EQ(Fw.ConOut().Utf8(), "");
    EXPECT_FALSE(DriverRan);
    EXPECT_EQ(LastChild, nullptr) << "the application never started";
    ExpectCleanedUp();
  }
  EXPECT_EQ(ReadFile("Notes.txt"), "plain text, not an image");
}

// ---- The legacy services as the application sees them ----------------------------------------

struct {
  // Filled by ProbeImage while it runs and checked by the test after the bridge has returned.
  // Strings and paths are held as copies, because the memory behind the services' answers may be
  // gone by then.
  EFI_STATUS Init;
  bool BoundToOwnHandle;
  UINTN Argc;
  std::vector<std::u16string> Argv;
  std::u16string CurrentDir, OtherDir;
  bool CurrentDirIsPoolBlock;
  std::vector<UINT8> NewFilePath;
  // Empty when the service returned null, which keeps "no name" apart from a name of no
  // characters.
  std::optional<std::u16string> KnownName;
  bool UnknownNameNull;
  UINT32 FlagAfterBind, FlagRoundTrip;
} Seen;

EFI_STATUS EFIAPI ProbeImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  // The probe runs once per row in the same process, so library globals and Seen would carry over.
  // Seen must start out false and empty, as the pool check below only ever adds to its flag.
  ResetLibraryState();
  Seen = {};
  Seen.Init = InitShellApp(Image, SystemTable);
  SHELL_SERVICES_PROTOCOL *Services = LibShellServices;
  VOID *OnImage = nullptr;
  SystemTable->BootServices->HandleProtocol(Image, &SHELL_SERVICES_PROTOCOL_GUID, &OnImage);
  // The null test matters: without it, a protocol missing from the handle and an unset library
  // pointer would compare equal and pass.
  Seen.BoundToOwnHandle = OnImage != nullptr && OnImage == Services;
  Seen.Argc = LibShellApp->Argc;
  for (UINTN Index = 0; Index < LibShellApp->Argc; ++Index) {
    Seen.Argv.push_back(LibShellApp->Argv[Index]);
  }

  CHAR16 *Dir = ShellCurrentDir(nullptr);
  if (Dir != nullptr) {
    Seen.CurrentDir = Dir;
    // The search has to come before ReleasePool, while the block is still listed as live. It
    // matches the exact start address, so a pointer into the middle of a block would not count.
    for (const auto &Block : sim::Firmware::Current()->LiveBlocks()) {
      Seen.CurrentDirIsPoolBlock |= Block.Address == Dir;
    }
    ReleasePool(Dir);
  }
  CHAR16 *Other = Services->ShellCurrentDir(u"fs1:");
  if (Other != nullptr) {
    Seen.OtherDir = Other;
    ReleasePool(Other);
  }
  // Not released: the legacy contract leaves that to the bridge.
  if (const EFI_DEVICE_PATH_PROTOCOL *Path = Services->ShellNameToDevicePath(u"NEW.txt")) {
    Seen.NewFilePath = Join(Nodes(Path));
  }
  if (const CHAR16 *Name = Services->ShellProtocolName(&SMBIOS_TABLE_GUID, nullptr)) {
    Seen.KnownName = Name;
  }
  Seen.UnknownNameNull = Services->ShellProtocolName(&SMBIOS3_TABLE_GUID, nullptr) == nullptr;

  // Read before the flag word is overwritten two lines down; afterwards the value left by the
  // binding is lost.
  Seen.FlagAfterBind = Services->ShellGetFlagWord();
  Services->ShellSetFlagWord(0xFFFFFFFF);
  Seen.FlagRoundTrip = Services->ShellGetFlagWord();
  // A warning has the high bit clear and is not an error to EFI_ERROR, so a bridge that passed on
  // only errors would be caught returning success.
  return EFI_WARN_WRITE_FAILURE;
}

TEST_F(BridgeTest, LegacyServicesAsTheApplicationSeesThem) {
  Fw.RegisterImage(u"fs0:", u"\\tools\\Probe.efi", ProbeImage);
  // Names the GUID that the probe asks for first. The second one, SMBIOS3_TABLE_GUID, gets no
  // entry here, so its lookup must return null in both rows.
  Fw.ProtocolNames[u"EB9D2D31-2D88-11D3-9A16-0090273FC14D"] = u"SMBIOS";
  std::filesystem::create_directories(Root / "tools");
  Fw.SetCurrentDir(u"fs0:\\tools");
  EXPECT_FALSE(std::filesystem::exists(Root / "tools" / "NEW.txt"));

  VOID *Volume = nullptr;
  ASSERT_EQ(
      Fw.SystemTable()->BootServices->HandleProtocol(Fw.VolumeHandle(u"fs0"), &EFI_DEVICE_PATH_PROTOCOL_GUID, &Volume),
      EFI_SUCCESS);
  auto VolumeNodes = Nodes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Volume));
  // Drops the end node, which would otherwise close the path in front of the file node. The
  // expected path is the volume's nodes, one file node with the full "\tools\NEW.txt", then a new
  // end node, although the probe asked for just "NEW.txt".
  VolumeNodes.pop_back();
  const std::vector<UINT8> NewFilePath = Join({Join(VolumeNodes), FileNode(u"\\tools\\NEW.txt"), EndNode()});

  struct Row {
    int Line;
    UINT32 ShellMinorVersion;
    std::optional<std::u16string> KnownName;
  } Rows[] = {
      {__LINE__, 2, u"SMBIOS"},
      // A shell before 2.1 has no GetGuidName (its protocol ends before that member): no names.
      {__LINE__, 0, std::nullopt},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.UefiShell()->MinorVersion = Row.ShellMinorVersion;
    // The application's status, a warning here, is the bridge's.
    EXPECT_EQ(RunBridge({u"Probe", u"-x"}), EFI_WARN_WRITE_FAILURE);
    EXPECT_EQ(Seen.Init, EFI_SUCCESS) << "signature and major version pass the binding's test";
    EXPECT_TRUE(Seen.BoundToOwnHandle);
    EXPECT_EQ(Seen.Argc, 2u);
    // The first argument is the image name as typed, without ".efi"; the bridge's own name must
    // not appear.
    EXPECT_EQ(Seen.Argv, (std::vector<std::u16string>{u"Probe", u"-x"}));
    EXPECT_EQ(Seen.CurrentDir, u"FS0:\\tools");
    EXPECT_TRUE(Seen.CurrentDirIsPoolBlock) << "a copy the caller releases";
    EXPECT_EQ(Seen.OtherDir, u"FS1:");
    EXPECT_EQ(Seen.NewFilePath, NewFilePath);
    EXPECT_EQ(Seen.KnownName, Row.KnownName);
    EXPECT_TRUE(Seen.UnknownNameNull);
    // Only the bit of value 2 has to be clear after binding; the other bits are left open.
    EXPECT_EQ(Seen.FlagAfterBind & 2u, 0u);
    EXPECT_EQ(Seen.FlagRoundTrip, 0xFFFFFFFFu);
    EXPECT_EQ(Fw.StdErr().Utf8(), "");
    ExpectCleanedUp();
  }
  // Asking for the device path of a file must not create it: NEW.txt was absent before the runs
  // and still is.
  EXPECT_FALSE(std::filesystem::exists(Root / "tools" / "NEW.txt"));
}

} // namespace
