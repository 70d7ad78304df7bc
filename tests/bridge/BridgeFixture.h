// The bridge tests' fixture: a second volume, the two images built on the bridge library started
// as the shell starts them, 3.x-only SMBIOS tables, and the checks every run must pass.
#pragma once

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "bridge/Bridge.h"
#include "images/Images.h"
#include "tests/app/AppFixture.h"

// The handle of the last image the bridge started.
inline EFI_HANDLE LastChild;

// A separately loaded image: on firmware it brings its own copy of the library, so it starts
// from the library's load-time state and not from the bridge's.
inline EFI_STATUS EFIAPI BoardIdImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  LastChild = Image;
  ResetLibraryState();
  return AppMain(Image, SystemTable);
}

// How BoardIdStick is started: by a UEFI Shell 2.x, by a shell with the legacy interfaces, or
// by a boot manager from the removable-media path of the stick (fs0:), with no shell at all.
enum class Starter { UefiShell, LegacyShell, BootManager };

using support::ConfigEntries;

// A board's clock reading.
inline EFI_TIME BoardTime(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second) {
  EFI_TIME Time = {};
  Time.Year = Year;
  Time.Month = Month;
  Time.Day = Day;
  Time.Hour = Hour;
  Time.Minute = Minute;
  Time.Second = Second;
  return Time;
}

// A 3.x entry point for a table, its checksum valid.
inline SMBIOS3_ENTRY_POINT Smbios3EntryFor(const VOID *Table, UINT32 MaximumSize, UINT8 Major = 3, UINT8 Minor = 2) {
  return support::EntryPoint3((UINT64)(uintptr_t)Table, MaximumSize, Major, Minor);
}

using support::ByteSum;

class BridgeTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    Root1 = Root.string() + "-fs1";
    std::filesystem::remove_all(Root1);
    std::filesystem::create_directories(Root1);
    Fw.AddVolume(u"fs1:", Root1);
    Fw.RegisterImage(u"fs0:", u"\\BoardId.efi", BoardIdImage);
    LastChild = nullptr;
  }
  void TearDown() override {
    AppTest::TearDown();
    std::filesystem::remove_all(Root1);
  }

  EFI_STATUS RunBridge(const std::vector<std::u16string> &Args, bool UefiShell = true) {
    ResetLibraryState();
    sim::ImageOptions Options;
    Options.InstallShell = false; // the bridge itself never has the legacy interfaces
    Options.UefiShell = UefiShell;
    Options.Argv = Args;
    return Fw.RunImage(ShellBridgeMain, Options);
  }

  // BoardIdStick.efi started directly; every start is a freshly loaded image.
  EFI_STATUS RunStick(Starter By = Starter::UefiShell, const std::vector<std::u16string> &Args = {}) {
    ResetLibraryState();
    sim::ImageOptions Options;
    Options.InstallShell = By == Starter::LegacyShell;
    Options.UefiShell = By == Starter::UefiShell;
    Options.Argv = Args;
    if (By == Starter::BootManager) {
      Options.FilePath = u"\\EFI\\BOOT\\BOOTX64.EFI";
    }
    return Fw.RunImage(BoardIdStickMain, Options);
  }

  // Publishes only a 3.x entry point for the table: below 4 GiB unless told otherwise, the
  // maximum size the table's size unless given.
  const VOID *Place3xOnly(const TableBuilder &Builder, bool Above4G = false,
                          std::optional<UINT32> MaximumSize = std::nullopt) {
    const VOID *Table = Above4G ? Fw.PlaceAbove4G(Builder.Bytes.data(), Builder.Bytes.size())
                                : Fw.PlaceBelow4G(Builder.Bytes.data(), Builder.Bytes.size());
    const SMBIOS3_ENTRY_POINT Entry = Smbios3EntryFor(Table, MaximumSize.value_or((UINT32)Builder.Bytes.size()));
    Fw.AddConfigurationTable(SMBIOS3_TABLE_GUID, Fw.PlaceBelow4G(&Entry, sizeof Entry));
    return Table;
  }

  support::ConfigEntries Config() { return support::ConfigTableEntries(Fw); }

  // What every run leaves: no image loaded, no handle with a legacy interface (when the run
  // started without them) or the bridge's marker, the started image's handle gone, nothing in
  // the pool.
  void ExpectCleanedUp(bool LegacyInterfacesExpected = false) {
    EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
    EXPECT_EQ(Fw.LoadedImages(), 0u);
    for (const EFI_GUID *Guid :
         {&SHELL_APP_PROTOCOL_GUID, &SHELL_SERVICES_PROTOCOL_GUID, &BRIDGE_SMBIOS_SEEN_TO_GUID}) {
      if (LegacyInterfacesExpected && Guid != &BRIDGE_SMBIOS_SEEN_TO_GUID) {
        continue;
      }
      UINTN Size = 0;
      EXPECT_EQ(Bs->LocateHandle(ByProtocol, Guid, nullptr, &Size, nullptr), EFI_NOT_FOUND);
    }
    if (LastChild) {
      VOID *Interface = nullptr;
      EXPECT_EQ(Bs->HandleProtocol(LastChild, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface), EFI_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }

  std::optional<std::string> ReadFileOn(int Volume, const std::filesystem::path &Name) const {
    if (Volume == 0) {
      return ReadFile(Name);
    }
    return support::ReadFile(Root1 / Name);
  }

  void RemoveReportFiles() {
    for (const auto &Dir : {Root, Root / "tools", Root1, Root1 / "tools"}) {
      std::filesystem::remove(Dir / "SN.txt");
      std::filesystem::remove(Dir / "PN.txt");
    }
  }

  std::filesystem::path Root1;
};
