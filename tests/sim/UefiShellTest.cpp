// The simulated UEFI Shell 2.x: the run it sets up, current directories, file device paths, GUID names.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/Sim.h"
#include "tests/support/Fixture.h"
#include "tests/sim/Helpers.h"

namespace {

// Tests the simulated UEFI Shell from two sides: what an image finds when it is run, and what the
// shell protocol answers when called directly. For the first, RunImage starts Probe, which records
// its findings in the global Seen, and the test reads them once the run is over. For the second,
// each test sets current directories or names on the firmware and compares the returned text or
// device path. Directory texts and GUID names stay with the shell, whereas a device path is a pool
// block that the caller frees.
class UefiShellTest : public testing::Test {
protected:
  // The tests of the simulator end like every other: nothing left behind, no fault unaccounted for.
  void TearDown() override { ExpectNoProblems(Fw); }
  sim::Firmware Fw;
  TempDir Dir0, Dir1;
  // Taken from Fw, which must be declared, and so constructed, before it.
  EFI_SHELL_PROTOCOL *Shell = Fw.UefiShell();

  // The order matters: with no directory set yet, the tests expect fs0 to be the current device.
  void SetUp() override {
    Fw.AddVolume(u"fs0", Dir0.Path());
    Fw.AddVolume(u"fs1", Dir1.Path());
  }

  std::vector<UINT8> VolumePath(const std::u16string &Map) { return VolumePathOf(Fw, Map); }
};

// What an image finds at its start.
struct Found {
  bool LegacyApp = false, LegacyServices = false;
  EFI_HANDLE ShellHandle = nullptr; // the one handle LocateHandle finds with the shell protocol
  VOID *ShellByLocate = nullptr;
  std::vector<std::u16string> Argv; // null: no parameters protocol
  // Tells a missing parameters protocol from one that is there with no arguments, since Argv is
  // empty in both cases.
  bool HasParameters = false;
};
// Global because an image entry point has a fixed signature with no room for a context pointer.
Found Seen;

// Entry point handed to RunImage. It looks protocols up through the boot services of the system
// table it receives, as a real image would, and leaves the judging to the test, apart from the
// check of the Argv terminator.
EFI_STATUS EFIAPI Probe(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  VOID *Interface = nullptr;
  // Clears the findings of the run before; otherwise a protocol that is now absent could still
  // seem present.
  Seen = {};
  Seen.LegacyApp = Bs->HandleProtocol(Image, &SHELL_APP_PROTOCOL_GUID, &Interface) == EFI_SUCCESS;
  Seen.LegacyServices = Bs->HandleProtocol(Image, &SHELL_SERVICES_PROTOCOL_GUID, &Interface) == EFI_SUCCESS;
  EFI_HANDLE Handles[4] = {};
  // In bytes, not in handles: the room on entry, the amount used on return. Asking for exactly
  // sizeof(EFI_HANDLE) accepts one match; with two, ShellHandle stays null and the test fails.
  UINTN Size = sizeof Handles;
  if (Bs->LocateHandle(ByProtocol, &EFI_SHELL_PROTOCOL_GUID, nullptr, &Size, Handles) == EFI_SUCCESS &&
      Size == sizeof(EFI_HANDLE)) {
    Seen.ShellHandle = Handles[0];
  }
  // The status is not looked at, because the pointer tells enough: the test expects null when the
  // shell protocol is not installed.
  Bs->LocateProtocol(&EFI_SHELL_PROTOCOL_GUID, nullptr, &Seen.ShellByLocate);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (Bs->HandleProtocol(Image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Parameters) == EFI_SUCCESS) {
    Seen.HasParameters = true;
    for (UINTN Index = 0; Index < Parameters->Argc; ++Index) {
      // Copied into std::u16string, so the test does not depend on the argument strings after the
      // image has ended.
      Seen.Argv.push_back(Parameters->Argv[Index]);
    }
    EXPECT_EQ(Parameters->Argv[Parameters->Argc], nullptr);
  }
  return EFI_SUCCESS;
}

// Runs in turn on one board, so that each run also shows what the one before left behind.
TEST_F(UefiShellTest, RunFromTheUefiShellGetsItsProtocolsAndNotTheLegacyOnes) {
  // The legacy run comes first and again last, which shows that a UEFI Shell run takes the legacy
  // protocols away for its own duration and that they are back afterwards.
  struct Row {
    int Line;
    sim::ImageOptions Options;
    bool Legacy, Uefi;
    // What the image must see, which is not what the options hold: the image name is put in front.
    // Options of BoardId.efi and -v therefore give three entries, and no options give one.
    std::vector<std::u16string> Argv;
  } Rows[] = {
      {__LINE__, {}, true, false, {}},
      {__LINE__,
       {.UefiShell = true, .Argv = {u"BoardId.efi", u"-v"}},
       false,
       true,
       {u"BoardId.efi", u"BoardId.efi", u"-v"}},
      {__LINE__, {.UefiShell = true}, false, true, {u"BoardId.efi"}},
      {__LINE__, {}, true, false, {}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EXPECT_EQ(Fw.RunImage(Probe, R.Options), EFI_SUCCESS);
    EXPECT_EQ(Seen.LegacyApp, R.Legacy);
    EXPECT_EQ(Seen.LegacyServices, R.Legacy);
    EXPECT_EQ(Seen.HasParameters, R.Uefi);
    EXPECT_EQ(Seen.Argv, R.Argv);
    EXPECT_EQ(Seen.ShellByLocate, R.Uefi ? Shell : nullptr);
    EXPECT_EQ(Seen.ShellHandle, R.Uefi ? Fw.UefiShellHandle() : nullptr);
    // The shell protocol has to sit on a handle of its own, not on the image's like the legacy
    // interfaces.
    EXPECT_NE(Seen.ShellHandle, Fw.ImageHandle());
  }
  EXPECT_EQ(Shell->MajorVersion, 2u);
  EXPECT_EQ(Shell->MinorVersion, 2u);
}

TEST_F(UefiShellTest, CurDirIsInTheShellsOwnForm) {
  struct Row {
    int Line;
    const char16_t *SetTo; // null: as the rows before left it
    bool Null;
    const char16_t *Device;
    const char16_t *Expected; // null: no text
  } Rows[] = {
      {__LINE__, nullptr, false, nullptr, u"FS0:"}, // the root: no backslash
      {__LINE__, nullptr, false, u"fs1:", u"FS1:"},
      {__LINE__, u"fs0:\\tools", false, nullptr, u"FS0:\\tools"},
      {__LINE__, u"fs0:\\tools\\deep\\", false, nullptr, u"FS0:\\tools\\deep"},
      {__LINE__, u"fs1:\\x", false, nullptr, u"FS1:\\x"},
      {__LINE__, nullptr, false, u"FS0", u"FS0:\\tools\\deep"}, // each device keeps its own
      {__LINE__, nullptr, false, u"fs7:", nullptr},
      {__LINE__, nullptr, true, nullptr, nullptr},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    if (R.SetTo) {
      Fw.SetCurrentDir(R.SetTo);
    }
    // Written for each row, so the null setting applies to the last one alone.
    Fw.SetCurrentDirNull(R.Null);
    const CHAR16 *Text = Shell->GetCurDir(R.Device);
    if (!R.Expected) {
      EXPECT_EQ(Text, nullptr);
      continue;
    }
    ASSERT_NE(Text, nullptr);
    EXPECT_EQ(std::u16string(Text), R.Expected);
  }
  EXPECT_TRUE(Fw.LiveBlocks().empty()) << "the text is the shell's, not the caller's";
}

TEST_F(UefiShellTest, DevicePathFromFilePathIsOneFileNodeInANewPoolBlock) {
  Fw.SetCurrentDir(u"fs0:\\tools");
  Fw.SetSplitFilePathNodes(true); // a setting of the legacy shell only
  // Relative names start from the named device's own current directory. NEW.txt becomes
  // \tools\NEW.txt on fs0, while FS1:a\..\b.txt starts at the root of fs1, where a and .. cancel
  // out and leave \b.txt.
  struct Row {
    int Line;
    const char16_t *Name;
    const char16_t *Volume; // null: no path
    const char16_t *FileNode;
  } Rows[] = {
      {__LINE__, u"fs0:\\sub\\NEW.txt", u"fs0", u"\\sub\\NEW.txt"},
      {__LINE__, u"NEW.txt", u"fs0", u"\\tools\\NEW.txt"},
      {__LINE__, u"..\\BoardId.efi", u"fs0", u"\\BoardId.efi"},
      {__LINE__, u"FS1:a\\..\\b.txt", u"fs1", u"\\b.txt"},
      {__LINE__, u"fs0:", u"fs0", u"\\tools"}, // the device's current directory
      {__LINE__, u"fs1:", u"fs1", u"\\"},
      {__LINE__, u"fs9:\\x", nullptr, nullptr},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(R.Name);
    if (!R.Volume) {
      EXPECT_EQ(Path, nullptr);
      // A name that cannot be mapped must not leave a half-built path allocated.
      EXPECT_TRUE(Fw.LiveBlocks().empty());
      continue;
    }
    ASSERT_NE(Path, nullptr);
    EXPECT_EQ(Join(Nodes(Path)), Join({VolumePath(R.Volume), FileNode(R.FileNode), EndNode()}));
    // One block holds the whole path, and it is freed in each row so that the next count starts
    // from zero.
    ASSERT_EQ(Fw.LiveBlocks().size(), 1u);
    EXPECT_EQ(Fw.LiveBlocks()[0].Address, Path);
    EXPECT_EQ(Fw.SystemTable()->BootServices->FreePool(Path), EFI_SUCCESS);
  }
  EXPECT_EQ(Shell->GetDevicePathFromFilePath(nullptr), nullptr);
}

TEST_F(UefiShellTest, GuidNameComesFromTheProtocolNames) {
  // The key is in lower case here and in upper case in the legacy shell's test; the lookup has to
  // find both.
  Fw.ProtocolNames[u"eb9d2d31-2d88-11d3-9a16-0090273fc14d"] = u"SMBIOS";
  const CHAR16 *Name = nullptr;
  ASSERT_EQ(Shell->GetGuidName(&SMBIOS_TABLE_GUID, &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"SMBIOS");
  // Reset so that the check after the failed lookup cannot be met or spoiled by the pointer from
  // the successful one.
  Name = nullptr;
  EXPECT_EQ(Shell->GetGuidName(&SMBIOS3_TABLE_GUID, &Name), EFI_NOT_FOUND);
  EXPECT_EQ(Name, nullptr);
  // Either pointer being null is refused as a bad parameter, apart from the not found status of an
  // unknown GUID.
  EXPECT_EQ(Shell->GetGuidName(nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Shell->GetGuidName(&SMBIOS_TABLE_GUID, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

} // namespace
