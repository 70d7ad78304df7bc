// The boot-volume backing: the volume the image was loaded from is FS0:, its root the current directory.
#include <optional>
#include <string>
#include <vector>

#include "Library/DPath.h"
#include "tests/bridge/BridgeFixture.h"

namespace {

// A device path of file path nodes, one per text.
std::vector<UINT8> FilePathOf(const std::vector<std::u16string> &Texts) {
  std::vector<UINT8> Bytes;
  for (const std::u16string &Text : Texts) {
    const size_t Length = 4 + (Text.size() + 1) * 2;
    Bytes.insert(Bytes.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (UINT8)Length, (UINT8)(Length >> 8)});
    for (char16_t Char : Text + u'\0') {
      Bytes.insert(Bytes.end(), {(UINT8)Char, (UINT8)(Char >> 8)});
    }
  }
  Bytes.insert(Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Bytes;
}

class BootVolumeBackingTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    StartLibrary();
    Fw.SystemTable()->BootServices->HandleProtocol(Fw.ImageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info);
    SavedFilePath = Info->FilePath;
  }
  void TearDown() override {
    BridgeRemoveLegacyShell(Target);
    Info->FilePath = SavedFilePath;
    BridgeTest::TearDown();
  }

  // The interfaces on a handle of their own (the image's has the simulated shell's).
  SHELL_SERVICES_PROTOCOL *Install() {
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    EXPECT_EQ(BridgeFindBootVolume(Fw.ImageHandle(), &Argv, &Argc), EFI_SUCCESS);
    Target = Fw.NewHandle();
    EXPECT_EQ(BridgeInstallLegacyShell(Target, &BootVolumeBacking, Info, Argv, Argc), EFI_SUCCESS);
    SHELL_SERVICES_PROTOCOL *Services = nullptr;
    Fw.SystemTable()->BootServices->HandleProtocol(Target, &SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&Services);
    return Services;
  }

  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *SavedFilePath = nullptr;
  EFI_HANDLE Target = nullptr;
};

// The image's own name is its only argument: the text of the file path it was loaded from.
TEST_F(BootVolumeBackingTest, TheImageNameIsItsFilePath) {
  struct Row {
    int Line;
    std::vector<std::u16string> Nodes;
    std::u16string Name;
  } Rows[] = {
      {__LINE__, {u"\\EFI\\BOOT\\BOOTX64.EFI"}, u"\\EFI\\BOOT\\BOOTX64.EFI"},
      // Firmware may give one node per level; a level without its backslash gets one.
      {__LINE__, {u"\\EFI", u"BOOT", u"\\BOOTAA64.EFI"}, u"\\EFI\\BOOT\\BOOTAA64.EFI"},
      {__LINE__, {}, u""},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    std::vector<UINT8> Path = FilePathOf(R.Nodes);
    Info->FilePath = (EFI_DEVICE_PATH_PROTOCOL *)Path.data();
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    ASSERT_EQ(BridgeFindBootVolume(Fw.ImageHandle(), &Argv, &Argc), EFI_SUCCESS);
    ASSERT_EQ(Argc, 1u);
    EXPECT_EQ(std::u16string(Argv[0]), R.Name);
    BridgeRemoveLegacyShell(nullptr);
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }
}

// An image that came from no volume has none to work on.
TEST_F(BootVolumeBackingTest, NoVolumeNoBacking) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  const EFI_HANDLE Device = Info->DeviceHandle;
  for (EFI_HANDLE Other : {(EFI_HANDLE) nullptr, Fw.NewHandle()}) {
    Info->DeviceHandle = Other;
    EXPECT_EQ(BridgeFindBootVolume(Fw.ImageHandle(), &Argv, &Argc), EFI_NOT_FOUND);
  }
  Info->DeviceHandle = Device;
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

// FS0 in any case is the boot volume and its root the current directory; any other map name
// names nothing.
TEST_F(BootVolumeBackingTest, CurrentDirIsTheRootOfFs0) {
  SHELL_SERVICES_PROTOCOL *Services = Install();
  ASSERT_NE(Services, nullptr);
  struct Row {
    int Line;
    const CHAR16 *Device;
    std::optional<std::u16string> Dir;
  } Rows[] = {
      {__LINE__, nullptr, u"FS0:\\"},   {__LINE__, u"FS0", u"FS0:\\"},   {__LINE__, u"fs0:", u"FS0:\\"},
      {__LINE__, u"fs1", std::nullopt}, {__LINE__, u"fs", std::nullopt}, {__LINE__, u"fs0::", std::nullopt},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    CHAR16 *Dir = Services->ShellCurrentDir(R.Device);
    EXPECT_EQ(Dir != nullptr, R.Dir.has_value());
    if (Dir != nullptr) {
      EXPECT_EQ(std::u16string(Dir), *R.Dir);
      Fw.SystemTable()->BootServices->FreePool(Dir);
    }
  }
}

// A shell path becomes the volume's nodes and one file path node from the root.
TEST_F(BootVolumeBackingTest, NamesMapToTheVolumesFiles) {
  SHELL_SERVICES_PROTOCOL *Services = Install();
  ASSERT_NE(Services, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  Fw.SystemTable()->BootServices->HandleProtocol(Fw.VolumeHandle(u"fs0:"), &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                 (VOID **)&Volume);
  const UINTN VolumeBytes = DevicePathByteSize(Volume) - 4;
  struct Row {
    int Line;
    const CHAR16 *Name;
    std::optional<std::u16string> File;
  } Rows[] = {
      {__LINE__, u"FS0:\\SN.txt", u"\\SN.txt"},
      {__LINE__, u"fs0:SN.txt", u"\\SN.txt"},
      {__LINE__, u"SN.txt", u"\\SN.txt"},
      {__LINE__, u"\\sub\\PN.txt", u"\\sub\\PN.txt"},
      {__LINE__, u"fs0:", u"\\"},
      {__LINE__, u"fs1:\\SN.txt", std::nullopt},
      {__LINE__, u"fs01:\\SN.txt", std::nullopt},
      {__LINE__, u"BLK0:SN.txt", std::nullopt},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    const auto *Path = (const UINT8 *)Services->ShellNameToDevicePath(R.Name);
    ASSERT_EQ(Path != nullptr, R.File.has_value());
    if (Path == nullptr) {
      continue;
    }
    EXPECT_EQ(std::vector<UINT8>(Path, Path + VolumeBytes),
              std::vector<UINT8>((const UINT8 *)Volume, (const UINT8 *)Volume + VolumeBytes));
    const std::vector<UINT8> Expected = FilePathOf({*R.File});
    EXPECT_EQ(std::vector<UINT8>(Path + VolumeBytes, Path + VolumeBytes + Expected.size()), Expected);
  }
  // The paths handed out belong to the interfaces until they are taken away.
  BridgeRemoveLegacyShell(Target);
  Target = nullptr;
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

} // namespace
