// BoardIdStick started directly: under a UEFI Shell 2.x it bridges its own image, under a shell
// with the legacy interfaces it runs as BoardId.efi, and either way it answers as
// `ShellBridge.efi BoardId.efi` does; started by the boot manager it works on its stick, keeps
// the record and powers the board off; -record gives a shell the same record and verdict.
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
    std::vector<std::u16string> Args;
    UINT32 LegacyMajorVersion; // of the legacy shell's services
    EFI_STATUS Status;
    bool Exited;
    std::string Out, Err;
    int Volume; // where the files land, in Directory
    std::string Directory;
  } Rows[] = {
      {__LINE__, Starter::UefiShell, u"fs0:\\", {}, 1, EFI_SUCCESS, false, Report, "", 0, ""},
      {__LINE__, Starter::UefiShell, u"fs0:\\tools", {}, 1, EFI_SUCCESS, false, Report, "", 0, "tools"},
      // The one option, and nothing else.
      {__LINE__,
       Starter::UefiShell,
       u"fs0:\\",
       {u"-x", u"extra"},
       1,
       EFI_INVALID_PARAMETER,
       false,
       "",
       "BoardIdStick: usage: BoardIdStick [-record]\n",
       -1,
       ""},
      {__LINE__,
       Starter::LegacyShell,
       u"fs0:\\",
       {u"-record", u"-record2"},
       1,
       EFI_INVALID_PARAMETER,
       false,
       "",
       "BoardIdStick: usage: BoardIdStick [-record]\n",
       -1,
       ""},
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
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    RemoveReportFiles();
    Fw.SetCurrentDir(Row.CurrentDir);
    Fw.ShellServices()->MajorVersion = Row.LegacyMajorVersion;
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();

    EXPECT_EQ(RunStick(Row.By, Row.Args), Row.Status);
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
      Results[Image].Status = Image == 0 ? RunBridge({u"BoardId.efi"}) : RunStick();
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

// ---- Started by the boot manager, and -record under a shell -----------------------------------

const std::string RECORD_HEADER = "time\tresult\tstatus\tversion\tserial\n";
const std::string COUNTDOWN = "Powering off in 5 seconds, press a key to stay in the firmware: 5 4 3 2 1\n"
                              "Powering off\n";

class StickBootTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Fw.SetClock(BoardTime(2026, 12, 15, 8, 30, 0));
  }
  void Board(const char *Version, const char *Serial) {
    PlaceTable(Fw, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {Version, Serial}).EndOfTable(), 4);
  }
};

// Two boards in a row on one stick: each run reports, writes its files in the stick's root,
// adds its line to the record, shows the result and powers the board off; the interfaces it
// gave the application are gone afterwards.
TEST_F(StickBootTest, EachBoardReportsRecordsAndPowersOff) {
  const char *Boards[][2] = {{"1.0", "S123"}, {"Rev B", "SN-0042"}};
  std::string Record = RECORD_HEADER;
  size_t Resets = 0;
  for (const auto &[Version, Serial] : Boards) {
    SCOPED_TRACE(Version);
    Board(Version, Serial);
    Fw.ConOut().Clear();
    EXPECT_EQ(RunStick(Starter::BootManager), EFI_SUCCESS);
    ASSERT_EQ(Fw.Resets().size(), ++Resets);
    EXPECT_EQ(Fw.Resets().back().Type, EfiResetShutdown);
    EXPECT_EQ(Fw.Resets().back().Status, EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(),
              CrLf(REPORT_START + BoardText(1, Version, 2, Serial) + "BOARDID RESULT PASS 0x0\n" + COUNTDOWN));
    EXPECT_EQ(Fw.StdErr().Utf8(), "");
    EXPECT_EQ(ReadFile("SN.txt"), Version);
    EXPECT_EQ(ReadFile("PN.txt"), Serial);
    Record += std::string("2026-12-15T08:30:00\tPASS\t0x0\t") + Version + "\t" + Serial + "\n";
    EXPECT_EQ(ReadFile("BOARDS.TSV"), Record);
    ExpectCleanedUp();
  }
}

// How a boot run ends: powered off, or back in the firmware with the verdict when a key is
// pressed or the firmware can neither shut down nor reset. A failed run is recorded and powers
// off like any other.
TEST_F(StickBootTest, TheCountdownEndsInPowerOffOrAKey) {
  struct Row {
    int Line;
    bool Fault;                  // a table without its End-of-Table structure
    std::optional<UINT64> KeyAt; // from now; 0: waiting already
    int RefusedResets;           // 1: no shutdown; 2: no shutdown and no cold reset either
    EFI_STATUS Status;
    std::vector<EFI_RESET_TYPE> Resets;
    std::string End, Err;
  } Rows[] = {
      {__LINE__, false, std::nullopt, 0, EFI_SUCCESS, {EfiResetShutdown}, "BOARDID RESULT PASS 0x0\n" + COUNTDOWN, ""},
      {__LINE__,
       true,
       std::nullopt,
       0,
       STATUS_NO_END_OF_TABLE,
       {EfiResetShutdown},
       "BOARDID RESULT FAIL 0x8000000000030005\n" + COUNTDOWN,
       ""},
      // A key typed before the countdown is no answer to it.
      {__LINE__, false, 0, 0, EFI_SUCCESS, {EfiResetShutdown}, "BOARDID RESULT PASS 0x0\n" + COUNTDOWN, ""},
      {__LINE__,
       false,
       25000000,
       0,
       EFI_SUCCESS,
       {},
       "BOARDID RESULT PASS 0x0\nPowering off in 5 seconds, press a key to stay in the firmware: 5 4 3\n"
       "A key was pressed: back to the firmware\n",
       ""},
      {__LINE__,
       true,
       5000000,
       0,
       STATUS_NO_END_OF_TABLE,
       {},
       "BOARDID RESULT FAIL 0x8000000000030005\nPowering off in 5 seconds, press a key to stay in the firmware: 5\n"
       "A key was pressed: back to the firmware\n",
       ""},
      {__LINE__,
       false,
       std::nullopt,
       1,
       EFI_SUCCESS,
       {EfiResetShutdown, EfiResetCold},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       ""},
      {__LINE__,
       false,
       std::nullopt,
       2,
       EFI_SUCCESS,
       {EfiResetShutdown, EfiResetCold},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "The firmware neither powered off nor reset the board\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    PlaceTable(Fw,
               Row.Fault ? TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).Zeros(4)
                         : TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(),
               2);
    const std::vector<EFI_RESET_TYPE> Refused[] = {{}, {EfiResetShutdown}, {EfiResetShutdown, EfiResetCold}};
    Fw.RefuseResets(Refused[Row.RefusedResets]);
    if (Row.KeyAt) {
      Fw.QueueKey(EFI_INPUT_KEY{0, u'q'}, Fw.Now() + *Row.KeyAt);
    }
    const size_t ResetsBefore = Fw.Resets().size();
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();

    EXPECT_EQ(RunStick(Starter::BootManager), Row.Status);
    std::vector<EFI_RESET_TYPE> Resets;
    for (size_t Index = ResetsBefore; Index < Fw.Resets().size(); ++Index) {
      Resets.push_back(Fw.Resets()[Index].Type);
      EXPECT_EQ(Fw.Resets()[Index].Status, Row.Status) << "the reset carries the verdict";
    }
    EXPECT_EQ(Resets, Row.Resets);
    const std::string Out = Fw.ConOut().Utf8(), End = CrLf(Row.End);
    EXPECT_EQ(Out.substr(Out.size() - std::min(Out.size(), End.size())), End);
    EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Err));
    const std::string Line = std::string("2026-12-15T08:30:00\t") +
                             (Row.Status == EFI_SUCCESS ? "PASS\t0x0" : "FAIL\t0x8000000000030005") + "\t1.0\tS123\n";
    const std::string Record = ReadFile("BOARDS.TSV").value_or("");
    EXPECT_EQ(Record.substr(Record.size() - std::min(Record.size(), Line.size())), Line);
    ExpectCleanedUp();
  }
  Fw.RefuseResets({});
}

// -record under either shell: the same record and result line as a boot run, no countdown and
// no power-off, and a status that is 0 only for PASS. A previous board's read-only SN.txt fails
// the run though the walk succeeded.
TEST_F(StickBootTest, RecordOptionGivesAShellTheVerdict) {
  Board("1.0", "S123");
  for (Starter By : {Starter::UefiShell, Starter::LegacyShell}) {
    SCOPED_TRACE(By == Starter::UefiShell ? "UEFI Shell 2.x" : "legacy shell");
    std::filesystem::remove(Root / "BOARDS.TSV");
    RemoveReportFiles();
    Fw.ConOut().Clear();
    EXPECT_EQ(RunStick(By, {u"-RECORD"}), EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(REPORT_START + BoardText(1, "1.0", 2, "S123") + "BOARDID RESULT PASS 0x0\n"));
    EXPECT_EQ(ReadFile("BOARDS.TSV"), RECORD_HEADER + "2026-12-15T08:30:00\tPASS\t0x0\t1.0\tS123\n");

    WriteFile("SN.txt", "OLD-VER");
    std::filesystem::permissions(Root / "SN.txt", std::filesystem::perms::owner_read);
    Fw.ConOut().Clear();
    EXPECT_EQ(RunStick(By, {u"-record"}), EFI_ABORTED);
    // Each shell names the current directory its way.
    const std::string Sn = By == Starter::UefiShell ? "FS0:\\SN.txt" : "fs0:\\SN.txt";
    EXPECT_EQ(Fw.ConOut().Utf8(),
              CrLf(REPORT_START + BoardText(1, "1.0", 2, "S123") + "Failed to open the configuration file " + Sn +
                   "\n" + Sn + " was not written\nBOARDID RESULT FAIL 0x0\n"));
    EXPECT_EQ(ReadFile("BOARDS.TSV"), RECORD_HEADER + "2026-12-15T08:30:00\tPASS\t0x0\t1.0\tS123\n" +
                                          "2026-12-15T08:30:00\tFAIL\t0x0\tOLD-VER\tS123\n");
    std::filesystem::permissions(Root / "SN.txt", std::filesystem::perms::owner_all);
    EXPECT_TRUE(Fw.Resets().empty());
    ExpectCleanedUp(By == Starter::LegacyShell);
  }
}

} // namespace
