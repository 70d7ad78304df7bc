// The simulated shell: its interfaces, current directories, protocol names and path mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/Sim.h"
#include "tests/support/Fixture.h"
#include "tests/sim/Helpers.h"

namespace {

// Drives the simulated legacy shell through the protocol pointer an image would use and compares
// the answers with state set directly on the firmware object. SetUp gives each test two volumes,
// fs0 and fs1, over temporary host directories, and TearDown checks that nothing was left behind.
// The table tests walk their rows in order on one firmware, so current directories set by one row
// carry over to the next. Ownership differs by call: the current directory text belongs to the
// caller and must be freed, while protocol names and device paths stay with the shell.
class ShellTest : public testing::Test {
protected:
  // The tests of the simulator end like every other: nothing left behind, no fault unaccounted for.
  void TearDown() override { ExpectNoProblems(Fw); }
  sim::Firmware Fw;
  TempDir Dir0, Dir1;
  // Initialised from Fw, so it has to stay declared after it: members are constructed in the order
  // of their declaration.
  SHELL_SERVICES_PROTOCOL *Shell = Fw.ShellServices();

  // fs0 goes in first, and the tests count on it being the current device before any
  // SetCurrentDir: the first row of the current directory test asks for no device and expects fs0.
  void SetUp() override {
    Fw.AddVolume(u"fs0", Dir0.Path());
    Fw.AddVolume(u"fs1", Dir1.Path());
  }

  std::vector<UINT8> VolumePath(const std::u16string &Map) { return VolumePathOf(Fw, Map); }
};

TEST_F(ShellTest, InterfacesSitOnTheImageHandle) {
  VOID *Interface = nullptr;
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
  ASSERT_EQ(Bs->HandleProtocol(Fw.ImageHandle(), &SHELL_SERVICES_PROTOCOL_GUID, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, Shell);
  ASSERT_EQ(Bs->HandleProtocol(Fw.ImageHandle(), &SHELL_APP_PROTOCOL_GUID, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, Fw.ShellApp());
  // EFI_GUID is a plain C struct without operator==, hence the comparison of bytes.
  EXPECT_EQ(std::memcmp(&Shell->V2Signature, &SHELL_SERVICES_V2_SIGNATURE, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Shell->MajorVersion, 2u);
  EXPECT_EQ(Shell->MinorVersion, 0u);

  // The word is checked in both directions: set on the firmware and read through the protocol,
  // then set through the protocol and read on the firmware. 0xFFFFFFFD differs from the first
  // value in bit 1, so a set that did nothing would show.
  Fw.SetFlagWord(0xFFFFFFFF);
  EXPECT_EQ(Shell->ShellGetFlagWord(), 0xFFFFFFFFu);
  EXPECT_EQ(Shell->ShellSetFlagWord(0xFFFFFFFD), EFI_SUCCESS);
  EXPECT_EQ(Fw.FlagWord(), 0xFFFFFFFDu);
  Shell->ShellBindHook();
  EXPECT_EQ(Fw.BindHookCalls(), 1u);

  // Members outside the contract stop the program and name their offset.
  EXPECT_DEATH(reinterpret_cast<UINTN(EFIAPI *)()>(Shell->Opaque1[0])(), "offset 56");
}

TEST_F(ShellTest, CurrentDirIsANewPoolBlockForTheCaller) {
  struct Row {
    int Line;
    // The rows depend on their order: the fifth finds fs0:\tools because the third set it,
    // although the fourth has since moved the current device to fs1.
    const char16_t *SetTo; // null: left as the rows before left it
    bool Null;
    const char16_t *Device;
    const char16_t *Expected; // null: no text
  } Rows[] = {
      {__LINE__, nullptr, false, nullptr, u"fs0:\\"},
      {__LINE__, nullptr, false, u"FS1:", u"fs1:\\"}, // a device never visited: its root
      {__LINE__, u"fs0:\\tools", false, nullptr, u"fs0:\\tools"},
      {__LINE__, u"fs1:\\x\\", false, nullptr, u"fs1:\\x\\"},
      {__LINE__, nullptr, false, u"fs0", u"fs0:\\tools"}, // each device keeps its own
      {__LINE__, nullptr, false, u"fs7", nullptr},
      {__LINE__, nullptr, true, nullptr, nullptr},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    if (R.SetTo) {
      Fw.SetCurrentDir(R.SetTo);
    }
    // Set in every row, so that the forced null of one row cannot leak into the next.
    Fw.SetCurrentDirNull(R.Null);
    CHAR16 *Text = Shell->ShellCurrentDir(R.Device);
    if (!R.Expected) {
      EXPECT_EQ(Text, nullptr);
      continue;
    }
    ASSERT_NE(Text, nullptr);
    EXPECT_EQ(std::u16string(Text), R.Expected);
    // Exactly one live block means that the rows before freed theirs and that this call made a
    // single allocation. The address check then ties that block to the returned text, and FreePool
    // proves that the caller may release it.
    ASSERT_EQ(Fw.LiveBlocks().size(), 1u);
    EXPECT_EQ(Fw.LiveBlocks()[0].Address, Text);
    EXPECT_EQ(Fw.SystemTable()->BootServices->FreePool(Text), EFI_SUCCESS);
  }
}

TEST_F(ShellTest, ProtocolNameLooksTheRegistryTextUp) {
  Fw.ProtocolNames[u"EB9D2D31-2D88-11D3-9A16-0090273FC14D"] = u"SMBIOS";
  CHAR16 *Name = Shell->ShellProtocolName(&SMBIOS_TABLE_GUID, nullptr);
  ASSERT_NE(Name, nullptr);
  EXPECT_EQ(std::u16string(Name), u"SMBIOS");
  // This GUID has no entry in ProtocolNames, which gives null and not a made-up text.
  EXPECT_EQ(Shell->ShellProtocolName(&SMBIOS3_TABLE_GUID, nullptr), nullptr);
  EXPECT_TRUE(Fw.LiveBlocks().empty()) << "the name is the shell's, not the caller's";
}

TEST_F(ShellTest, NameToDevicePathGivesTheVolumeAndTheWholePathFromTheRoot) {
  Fw.SetCurrentDir(u"fs0:\\tools");
  struct Row {
    int Line;
    const char16_t *Name;
    bool Split;
    const char16_t *Volume; // null: no path
    // Expected texts of the file nodes, in order. With SN.txt and the current directory \tools it
    // is one node, \tools\SN.txt, or with Split two, \tools and SN.txt. A bare "fs0:" has none at
    // all, even though the device's current directory is \tools.
    std::vector<std::u16string> FileNodes;
  } Rows[] = {
      {__LINE__, u"fs0:\\dir\\file.txt", false, u"fs0", {u"\\dir\\file.txt"}},
      {__LINE__, u"FS1:\\x", false, u"fs1", {u"\\x"}},
      {__LINE__, u"fs0:", false, u"fs0", {}},
      {__LINE__, u"fs0:\\", false, u"fs0", {u"\\"}},
      {__LINE__, u"SN.txt", false, u"fs0", {u"\\tools\\SN.txt"}},
      {__LINE__, u"..\\a.txt", false, u"fs0", {u"\\a.txt"}},
      {__LINE__, u"\\root.txt", false, u"fs0", {u"\\root.txt"}},
      {__LINE__, u"fs0:sub\\.\\f", false, u"fs0", {u"\\tools\\sub\\f"}},
      {__LINE__, u"fs1:f", false, u"fs1", {u"\\f"}},
      {__LINE__, u"fs9:\\x", false, nullptr, {}},
      {__LINE__, u"fs0:\\dir\\file.txt", true, u"fs0", {u"\\dir", u"file.txt"}},
      {__LINE__, u"SN.txt", true, u"fs0", {u"\\tools", u"SN.txt"}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    Fw.SetSplitFilePathNodes(R.Split);
    EFI_DEVICE_PATH_PROTOCOL *Path = Shell->ShellNameToDevicePath(R.Name);
    if (!R.Volume) {
      EXPECT_EQ(Path, nullptr);
      continue;
    }
    ASSERT_NE(Path, nullptr);
    // The expected path is built node by node: the volume's own nodes, which carry no end node,
    // then the file nodes, then one end node. Joining both sides compares the raw bytes, headers
    // included.
    std::vector<std::vector<UINT8>> Expected = {VolumePath(R.Volume)};
    for (const std::u16string &Text : R.FileNodes) {
      Expected.push_back(FileNode(Text));
    }
    Expected.push_back(EndNode());
    EXPECT_EQ(Join(Nodes(Path)), Join(Expected));

    // The firmware's device path lookup splits it back into the volume and the rest.
    EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
    EFI_HANDLE Device = nullptr;
    // LocateDevicePath moves Rest forward past the part that the found handle covers, which is why
    // Path is kept apart: the distance between the two must be the length of the volume's nodes.
    EXPECT_EQ(Fw.SystemTable()->BootServices->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Rest, &Device),
              EFI_SUCCESS);
    EXPECT_EQ(Device, Fw.VolumeHandle(R.Volume));
    EXPECT_EQ(reinterpret_cast<UINT8 *>(Rest) - reinterpret_cast<UINT8 *>(Path),
              (ptrdiff_t)VolumePath(R.Volume).size());
  }
  EXPECT_EQ(Shell->ShellNameToDevicePath(nullptr), nullptr);
  // Checked after all rows without a single FreePool, so a path allocated for the caller would
  // show up here.
  EXPECT_TRUE(Fw.LiveBlocks().empty()) << "the shell keeps the paths it hands out";
}

} // namespace
