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
#include "station/Station.h"
#include "images/Images.h"
#include "record/BoardRecord.h"
#include "tests/app/AppFixture.h"
#include "tests/support/RecordLine.h"

// The handle of the last image the bridge started.
inline EFI_HANDLE LastChild;

// A separately loaded image: on firmware it brings its own copy of the library, so it starts
// from the library's load-time state and not from the bridge's.
inline EFI_STATUS EFIAPI BoardIdImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  LastChild = Image;
  ResetApplicationState();
  return AppMain(Image, SystemTable);
}

// How BoardIdStick is started: by a UEFI Shell 2.x, by a shell with the legacy interfaces, or
// by a boot manager from the removable-media path of the stick (fs0:), with no shell at all.
enum class Starter { UefiShell, LegacyShell, BootManager };

using support::ConfigEntries;

// A board's clock reading, in no time zone (as most boards' clocks are).
inline EFI_TIME BoardTime(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second) {
  EFI_TIME Time = {};
  Time.TimeZone = 0x07FF;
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

// ---- Boards and their record ------------------------------------------------------------------

inline const std::string GOOD_UUID = "4C4C4544-0033-1010-8044-B4C04F4E3332";

// The bytes of a System UUID whose text form (SMBIOS 2.6 byte order) is Text.
inline std::vector<uint8_t> UuidBytes(const std::string &Text) {
  std::vector<uint8_t> Bytes;
  for (size_t At = 0; At < Text.size(); ++At) {
    if (Text[At] != '-') {
      Bytes.push_back((uint8_t)std::stoi(Text.substr(At++, 2), nullptr, 16));
    }
  }
  std::swap(Bytes[0], Bytes[3]);
  std::swap(Bytes[1], Bytes[2]);
  std::swap(Bytes[4], Bytes[5]);
  std::swap(Bytes[6], Bytes[7]);
  return Bytes;
}

// A record line as a writer makes it: the fields, a tab, their checksum and LF.
inline std::string Sealed(const std::string &Fields) { return support::ComposedLine(Fields); }

// The fields of each line after the header, or "torn" for one whose checksum fails.
inline std::vector<std::string> RecordLinesOf(const std::string &Record) {
  std::vector<std::string> Out;
  size_t At = Record.find('\n') + 1;
  while (At < Record.size()) {
    size_t End = Record.find('\n', At);
    End = End == std::string::npos ? Record.size() : End;
    const std::string Line = Record.substr(At, End - At);
    RECORD_FIELDS Fields = {};
    Out.push_back(RecordParseLine(Line.data(), Line.size(), &Fields) == RecordLineBoard
                      ? Line.substr(0, Fields.Offset[RecordCrc] - 1)
                      : "torn");
    At = End + 1;
  }
  return Out;
}

// Base Board structures by their Version and Serial Number (null: string number 0).
using BaseBoards = std::vector<std::pair<const char *, const char *>>;

// Publishes a table with a System structure carrying Uuid (none: no System structure) and one
// Base Board structure for each pair of strings, in place of the table there was.
inline void PlaceBoard(sim::Firmware &Fw, const BaseBoards &Boards, const std::optional<std::string> &Uuid) {
  TableBuilder Table;
  if (Uuid) {
    std::vector<uint8_t> Formatted(21, 0);
    const std::vector<uint8_t> Bytes = UuidBytes(*Uuid);
    std::copy(Bytes.begin(), Bytes.end(), Formatted.begin() + 4);
    Table.Add(1, 1, Formatted);
  }
  uint16_t Handle = 2;
  for (const auto &[Version, Serial] : Boards) {
    std::vector<std::string> Strings;
    uint8_t VersionNumber = 0, SerialNumber = 0;
    if (Version) {
      Strings.push_back(Version);
      VersionNumber = (uint8_t)Strings.size();
    }
    if (Serial) {
      Strings.push_back(Serial);
      SerialNumber = (uint8_t)Strings.size();
    }
    Table.BaseBoard(Handle++, VersionNumber, SerialNumber, Strings);
  }
  Table.EndOfTable();
  Fw.SystemTable()->BootServices->InstallConfigurationTable(&SMBIOS_TABLE_GUID, nullptr);
  PlaceTable(Fw, Table, (uint16_t)(Boards.size() + 2));
}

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
    ResetApplicationState();
    sim::ImageOptions Options;
    Options.InstallShell = false; // the bridge itself never has the legacy interfaces
    Options.UefiShell = UefiShell;
    Options.Argv = Args;
    return Fw.RunImage(ShellBridgeMain, Options);
  }

  // BoardIdStick.efi started directly; every start is a freshly loaded image.
  EFI_STATUS RunStick(Starter By = Starter::UefiShell, const std::vector<std::u16string> &Args = {}) {
    ResetApplicationState();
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
