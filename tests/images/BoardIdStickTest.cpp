// BoardIdStick started directly: under a UEFI Shell 2.x it bridges its own image, under a shell
// with the legacy interfaces it runs as BoardId.efi, and either way it answers as
// `ShellBridge.efi BoardId.efi` does.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace {

constexpr EFI_STATUS SMBIOS_NOT_FOUND = 0x8000000000030004ULL;

using BoardIdStickTest = BridgeTest;

TEST_F(BoardIdStickTest, RunsUnderEveryShell) {
  PlaceTable(Fw, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 4);
  std::filesystem::create_directories(Root / "tools");
  std::filesystem::create_directories(Root1 / "tools");
  const std::string Report = REPORT_START + BoardText(1, "1.0", 2, "S123");
  struct Row {
    int Line;
    Starter By;
    std::u16string CurrentDir;
    std::vector<std::u16string> Args; // ignored, as the application ignores them
    UINT32 LegacyMajorVersion;        // of the legacy shell's services
    EFI_STATUS Status;
    bool Exited;
    std::string Out, Err;
    int Volume; // where the files land, in Directory
    std::string Directory;
  } Rows[] = {
      {__LINE__, Starter::UefiShell, u"fs0:\\", {}, 1, EFI_SUCCESS, false, Report, "", 0, ""},
      {__LINE__, Starter::UefiShell, u"fs0:\\tools", {u"-x", u"extra"}, 1, EFI_SUCCESS, false, Report, "", 0, "tools"},
      {__LINE__, Starter::UefiShell, u"fs1:\\tools", {}, 1, EFI_SUCCESS, false, Report, "", 1, "tools"},
      // The legacy interfaces are there: no bridging, the shell's own services are used.
      {__LINE__, Starter::LegacyShell, u"fs0:\\tools", {}, 1, EFI_SUCCESS, false, Report, "", 0, "tools"},
      // The application's own refusals, on the firmware as it is.
      {__LINE__,
       Starter::LegacyShell,
       u"fs0:\\",
       {},
       0,
       EFI_NOT_FOUND,
       true,
       "",
       "InitShellApp: Shell environment interfaces not found\n",
       -1,
       ""},
      {__LINE__,
       Starter::NoShell,
       u"fs0:\\",
       {},
       1,
       EFI_UNSUPPORTED,
       true,
       "",
       "InitShellApp: Application not started from Shell\n",
       -1,
       ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    RemoveReportFiles();
    Fw.SetCurrentDir(Row.CurrentDir);
    Fw.ShellServices()->MajorVersion = Row.LegacyMajorVersion;
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();

    EXPECT_EQ(RunShell2(Row.By, Row.Args), Row.Status);
    EXPECT_EQ(Fw.ExitCalled(), Row.Exited);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Out));
    EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Err));
    if (Row.Status == EFI_SUCCESS) {
      EXPECT_EQ(LibShellServices == Fw.ShellServices(), Row.By == Starter::LegacyShell);
    }
    int Written = 0;
    for (const auto &Dir : {Root, Root / "tools", Root1, Root1 / "tools"}) {
      Written += std::filesystem::exists(Dir / "SN.txt") ? 1 : 0;
    }
    EXPECT_EQ(Written, Row.Volume < 0 ? 0 : 1) << "the files land in the current directory only";
    if (Row.Volume >= 0) {
      EXPECT_EQ(ReadFileOn(Row.Volume, std::filesystem::path(Row.Directory) / "SN.txt"), "1.0");
      EXPECT_EQ(ReadFileOn(Row.Volume, std::filesystem::path(Row.Directory) / "PN.txt"), "S123");
    }
    ExpectCleanedUp(Row.By == Starter::LegacyShell);
  }
}

// Console, files and status of `BoardIdStick.efi` and of `ShellBridge.efi BoardId.efi`, run
// one after the other on the same firmware.
TEST_F(BoardIdStickTest, AnswersAsShellBridgeWithBoardId) {
  struct Row {
    int Line;
    std::optional<TableBuilder> Table;
    bool ReadOnly;
    EFI_STATUS Status;
  } Rows[] = {
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), false, EFI_SUCCESS},
      {__LINE__, std::nullopt, false, SMBIOS_NOT_FOUND},
      {__LINE__, TableBuilder().Filler(1).Zeros(4).BaseBoard(2, 1, 2, {"1.0", "S123"}), false, STATUS_NO_END_OF_TABLE},
      {__LINE__, TableBuilder().BaseBoard(2, 1, 0, {"1.0"}).BaseBoard(3, 0, 1, {"S9"}).EndOfTable(), true, EFI_SUCCESS},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    if (Row.Table) {
      PlaceTable(Fw, *Row.Table, 9);
    } else {
      Fw.SystemTable()->BootServices->InstallConfigurationTable(&SMBIOS_TABLE_GUID, nullptr);
    }
    Fw.Faults(u"fs0:").ReadOnly = Row.ReadOnly;
    struct Seen {
      EFI_STATUS Status;
      std::string Out, Err;
      std::optional<std::string> Sn, Pn;
    } Results[2];
    for (int Image = 0; Image < 2; ++Image) {
      RemoveReportFiles();
      Fw.ConOut().Clear();
      Fw.StdErr().Clear();
      Results[Image].Status = Image == 0 ? RunBridge({u"BoardId.efi"}) : RunShell2();
      Results[Image].Out = Fw.ConOut().Utf8();
      Results[Image].Err = Fw.StdErr().Utf8();
      Results[Image].Sn = ReadFile("SN.txt");
      Results[Image].Pn = ReadFile("PN.txt");
      ExpectCleanedUp();
    }
    EXPECT_EQ(Results[0].Status, Row.Status);
    EXPECT_EQ(Results[1].Status, Results[0].Status);
    EXPECT_EQ(Results[1].Out, Results[0].Out);
    EXPECT_EQ(Results[1].Err, Results[0].Err);
    EXPECT_EQ(Results[1].Sn, Results[0].Sn);
    EXPECT_EQ(Results[1].Pn, Results[0].Pn);
    Fw.Faults(u"fs0:").ReadOnly = false;
  }
}

} // namespace
