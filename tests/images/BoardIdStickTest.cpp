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

const std::string COUNTDOWN = "Powering off in 5 seconds, press a key to stay in the firmware: 5 4 3 2 1\n"
                              "Powering off\n";
// A FAIL waits for the operator first, at the default fail-seconds.
const std::string FAIL_WAIT = "Press a key when you have read this (powering off in 600 seconds)\n";

class StickBootTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Fw.SetClock(BoardTime(2026, 12, 15, 8, 30, 0));
  }
  void Board(const char *Version, const char *Serial, const std::string &Uuid = GOOD_UUID) {
    PlaceBoard(Fw, {{Version, Serial}}, Uuid);
  }
  std::vector<std::string> RecordLines() { return RecordLinesOf(ReadFile("BOARDS.TSV").value_or("")); }
  // A record line of this board's clock for a run with this result, status, strings and check.
  static std::string Line(const std::string &Fields) { return "2026-12-15T08:30:00\t" + Fields; }
};

// Two boards in a row on one stick: each run reports, writes its files in the stick's root,
// adds its line to the record, shows the result and powers the board off; the interfaces it
// gave the application are gone afterwards.
TEST_F(StickBootTest, EachBoardReportsRecordsAndPowersOff) {
  const char *Boards[][3] = {{"1.0", "S123", "4C4C4544-0033-1010-8044-B4C04F4E3332"},
                             {"Rev B", "SN-0042", "11111111-2222-3333-4444-555555555555"}};
  std::vector<std::string> Record;
  size_t Resets = 0;
  for (const auto &[Version, Serial, Uuid] : Boards) {
    SCOPED_TRACE(Version);
    Board(Version, Serial, Uuid);
    Fw.ConOut().Clear();
    EXPECT_EQ(RunStick(Starter::BootManager), EFI_SUCCESS);
    ASSERT_EQ(Fw.Resets().size(), ++Resets);
    EXPECT_EQ(Fw.Resets().back().Type, EfiResetShutdown);
    EXPECT_EQ(Fw.Resets().back().Status, EFI_SUCCESS);
    EXPECT_EQ(support::WithoutScreen(Fw.ConOut()),
              CrLf(REPORT_START + BoardText(1, Version, 2, Serial) + "BOARDID RESULT PASS 0x0\n" + COUNTDOWN));
    EXPECT_EQ(Fw.StdErr().Utf8(), "");
    EXPECT_EQ(ReadFile("SN.txt"), Version);
    EXPECT_EQ(ReadFile("PN.txt"), Serial);
    Record.push_back(Line(std::string("PASS\t0x0\t") + Version + "\t" + Serial + "\t" + Uuid + "\tok"));
    EXPECT_EQ(RecordLines(), Record);
    ExpectCleanedUp();
  }
}

// How a boot run ends: powered off, or, after a key, kept in the firmware: restarted into its
// setup where it offers that, else held until a key or the hold's end, then powered off. Never
// back to the boot manager, which would start the next boot option. No failing service makes a
// wait endless or cuts the countdown short. A failed run is recorded and powers off like any
// other.
TEST_F(StickBootTest, TheCountdownEndsInPowerOffOrTheFirmware) {
  const std::string Stays = "A key was pressed: the board stays in its firmware\n";
  const std::string Holds = Stays + "Holding here: press a key to power off\nPowering off\n";
  constexpr UINT64 SECOND = 10000000;
  struct Row {
    int Line;
    bool Fault;                          // a table without its End-of-Table structure
    std::vector<UINT64> KeysAt;          // from now; 0: waiting already
    bool SetupOffered;                   // OsIndicationsSupported has the boot-to-setup bit
    std::optional<sim::Service> Failing; // fails on every call
    int RefusedResets;                   // 1: no shutdown; 2: no shutdown and no cold reset either
    EFI_STATUS Status;
    std::vector<EFI_RESET_TYPE> Resets;
    std::string End, Err;
    UINT64 Seconds; // the run's length, from its start to its end
  } Rows[] = {
      {__LINE__,
       false,
       {},
       false,
       {},
       0,
       EFI_SUCCESS,
       {EfiResetShutdown},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "",
       5},
      // A FAIL waits for a key: none comes, and the board powers off when the wait is up; a key
      // ends the wait, and the countdown follows as after a PASS.
      {__LINE__,
       true,
       {},
       false,
       {},
       0,
       STATUS_NO_END_OF_TABLE,
       {EfiResetShutdown},
       "BOARDID RESULT FAIL 0x8000000000030005\n" + FAIL_WAIT + "Powering off\n",
       "",
       600},
      {__LINE__,
       true,
       {30 * SECOND},
       false,
       {},
       0,
       STATUS_NO_END_OF_TABLE,
       {EfiResetShutdown},
       "BOARDID RESULT FAIL 0x8000000000030005\n" + FAIL_WAIT + COUNTDOWN,
       "",
       35},
      // A key typed before the countdown is no answer to it.
      {__LINE__,
       false,
       {0},
       false,
       {},
       0,
       EFI_SUCCESS,
       {EfiResetShutdown},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "",
       5},
      {__LINE__,
       false,
       {25 * SECOND / 10},
       true,
       {},
       0,
       EFI_SUCCESS,
       {EfiResetCold},
       "BOARDID RESULT PASS 0x0\nPowering off in 5 seconds, press a key to stay in the firmware: 5 4 3\n" + Stays +
           "Restarting into the firmware's setup\n",
       "",
       2},
      {__LINE__,
       true,
       {5 * SECOND / 10, 10 * SECOND / 10},
       false,
       {},
       0,
       STATUS_NO_END_OF_TABLE,
       {EfiResetShutdown},
       "BOARDID RESULT FAIL 0x8000000000030005\n" + FAIL_WAIT +
           "Powering off in 5 seconds, press a key to stay in the firmware: 5\n" + Holds,
       "",
       601},
      {__LINE__,
       false,
       {5 * SECOND / 10, 100 * SECOND},
       false,
       {},
       0,
       EFI_SUCCESS,
       {EfiResetShutdown},
       "BOARDID RESULT PASS 0x0\nPowering off in 5 seconds, press a key to stay in the firmware: 5\n" + Holds,
       "",
       100},
      // Setup offered, but the restart refused: held as on firmware without it.
      {__LINE__,
       false,
       {5 * SECOND / 10},
       true,
       {},
       2,
       EFI_SUCCESS,
       {EfiResetCold, EfiResetShutdown, EfiResetCold},
       "BOARDID RESULT PASS 0x0\nPowering off in 5 seconds, press a key to stay in the firmware: 5\n" + Stays +
           "Restarting into the firmware's setup\nHolding here: press a key to power off\nPowering off\n",
       "The firmware neither powered off nor reset the board\n",
       600},
      {__LINE__,
       false,
       {},
       false,
       {},
       1,
       EFI_SUCCESS,
       {EfiResetShutdown, EfiResetCold},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "",
       5},
      {__LINE__,
       false,
       {},
       false,
       {},
       2,
       EFI_SUCCESS,
       {EfiResetShutdown, EfiResetCold},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "The firmware neither powered off nor reset the board\n",
       5},
      // The keyboard or the timers failing (last: the failures outlast the row): the countdown still takes its five
      // seconds.
      {__LINE__,
       false,
       {25 * SECOND / 10},
       false,
       sim::Service::ReadKeyStroke,
       0,
       EFI_SUCCESS,
       {EfiResetShutdown},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "",
       5},
      {__LINE__,
       false,
       {},
       false,
       sim::Service::SetTimer,
       0,
       EFI_SUCCESS,
       {EfiResetShutdown},
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       "",
       5},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    PlaceTable(Fw,
               Row.Fault ? TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).Zeros(4)
                         : TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(),
               2);
    const std::vector<EFI_RESET_TYPE> Refused[] = {{}, {EfiResetShutdown}, {EfiResetShutdown, EfiResetCold}};
    Fw.RefuseResets(Refused[Row.RefusedResets]);
    const UINT64 Supported = Row.SetupOffered ? EFI_OS_INDICATIONS_BOOT_TO_FW_UI : 0;
    Fw.SetVariable(u"OsIndicationsSupported", EFI_GLOBAL_VARIABLE,
                   std::vector<UINT8>((const UINT8 *)&Supported, (const UINT8 *)&Supported + sizeof Supported));
    const UINT64 Start = Fw.Now();
    for (UINT64 At : Row.KeysAt) {
      Fw.QueueKey(EFI_INPUT_KEY{0, u'q'}, Start + At);
    }
    if (Row.Failing) {
      Fw.FailServiceCall(*Row.Failing, 1, EFI_DEVICE_ERROR);
      for (size_t N = 2; N < 2000; ++N) {
        Fw.FailServiceCall(*Row.Failing, N, EFI_DEVICE_ERROR);
      }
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
    const std::string Out = support::WithoutScreen(Fw.ConOut()), End = CrLf(Row.End);
    EXPECT_EQ(Out.substr(Out.size() - std::min(Out.size(), End.size())), End);
    EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Err));
    EXPECT_EQ((Fw.Now() - Start) / SECOND, Row.Seconds);
    if (Row.SetupOffered && Row.RefusedResets == 0) {
      UINT64 Indications = 0;
      UINTN Size = sizeof Indications;
      EXPECT_EQ(Fw.SystemTable()->RuntimeServices->GetVariable(u"OsIndications", &EFI_GLOBAL_VARIABLE, nullptr, &Size,
                                                               &Indications),
                EFI_SUCCESS);
      EXPECT_EQ(Indications, EFI_OS_INDICATIONS_BOOT_TO_FW_UI);
    }
    const std::vector<std::string> Record = RecordLines();
    ASSERT_FALSE(Record.empty());
    EXPECT_EQ(Record.back(), Line(std::string(Row.Status == EFI_SUCCESS ? "PASS\t0x0" : "FAIL\t0x8000000000030005") +
                                  "\t1.0\tS123\t-\t" + (Row.Status == EFI_SUCCESS ? "uuid" : "run")));
    ExpectCleanedUp();
    Fw.SystemTable()->ConIn->Reset(Fw.SystemTable()->ConIn, FALSE);
  }
  Fw.RefuseResets({});
}

// The line's choices on the stick: the countdown, the strings that must be programmed; a file of
// choices that is not understood fails the run before it writes anything.
TEST_F(StickBootTest, TheLinesChoicesComeFromTheStick) {
  struct Row {
    int Line;
    std::string Choices;
    const char *Serial;
    EFI_STATUS Status;
    std::string End;                     // the console's last lines
    std::optional<std::string> Recorded; // the record's last line; nullopt: no record at all
  } Rows[] = {
      {__LINE__, "# the line's choices\r\ncountdown = 0\r\n", "S123", EFI_SUCCESS,
       "BOARDID RESULT PASS 0x0\nPowering off\n", Line("PASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok")},
      {__LINE__, "countdown=2\n", "S123", EFI_SUCCESS,
       "BOARDID RESULT PASS 0x0\nPowering off in 2 seconds, press a key to stay in the firmware: 2 1\nPowering off\n",
       Line("PASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok")},
      {__LINE__, "", "To Be Filled By O.E.M.", EFI_ABORTED,
       "Serial Number is not programmed: 'To Be Filled By O.E.M.'\nBOARDID RESULT FAIL 0x0\n" + FAIL_WAIT +
           "Powering off\n",
       Line("FAIL\t0x0\t1.0\tTo Be Filled By O.E.M.\t" + GOOD_UUID + "\tplaceholder")},
      // How long a FAIL waits for the operator: 0 ends it as a PASS ends.
      {__LINE__, "fail-seconds = 0\n", "To Be Filled By O.E.M.", EFI_ABORTED, "BOARDID RESULT FAIL 0x0\n" + COUNTDOWN,
       Line("FAIL\t0x0\t1.0\tTo Be Filled By O.E.M.\t" + GOOD_UUID + "\tplaceholder")},
      {__LINE__, "countdown = 0\nfail-seconds = 3\n", "To Be Filled By O.E.M.", EFI_ABORTED,
       "BOARDID RESULT FAIL 0x0\nPress a key when you have read this (powering off in 3 seconds)\nPowering off\n",
       Line("FAIL\t0x0\t1.0\tTo Be Filled By O.E.M.\t" + GOOD_UUID + "\tplaceholder")},
      {__LINE__, "require = version\nuuid = fail\n", "To Be Filled By O.E.M.", EFI_SUCCESS,
       "BOARDID RESULT PASS 0x0\n" + COUNTDOWN,
       Line("PASS\t0x0\t1.0\tTo Be Filled By O.E.M.\t" + GOOD_UUID + "\tanonymous")},
      {__LINE__, "countdown = 0\ncountdwn = 5\n", "S123", EFI_INVALID_PARAMETER,
       "FS0:\\BOARDID.CFG line 2: unknown key 'countdwn'\nBOARDID RESULT FAIL 0x8000000000000002\n" + FAIL_WAIT +
           "Powering off\n",
       std::nullopt},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    WriteFile("BOARDID.CFG", Row.Choices);
    WriteFile("SN.txt", "OLD-VER");
    Board("1.0", Row.Serial);
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    EXPECT_EQ(RunStick(Starter::BootManager), Row.Status);
    const std::string Out = support::WithoutScreen(Fw.ConOut()) + Fw.StdErr().Utf8(), End = CrLf(Row.End);
    if (Row.Recorded) {
      EXPECT_EQ(Out.substr(Out.size() - std::min(Out.size(), End.size())), End);
      EXPECT_EQ(RecordLines().back(), *Row.Recorded);
      EXPECT_EQ(ReadFile("SN.txt"), "1.0");
    } else {
      // Nothing written: no report, no files, no record; the line named on the error console.
      EXPECT_EQ(Fw.StdErr().Utf8(), CrLf("FS0:\\BOARDID.CFG line 2: unknown key 'countdwn'\n"));
      EXPECT_EQ(support::WithoutScreen(Fw.ConOut()),
                CrLf("BOARDID RESULT FAIL 0x8000000000000002\n" + FAIL_WAIT + "Powering off\n"));
      EXPECT_EQ(ReadFile("SN.txt"), "OLD-VER");
      EXPECT_FALSE(ReadFile("BOARDS.TSV"));
    }
    ExpectCleanedUp();
  }
  std::filesystem::remove(Root / "BOARDID.CFG");
}

// -record under either shell: the same record and result line as a boot run, no countdown and
// no power-off, and a status that is 0 only for PASS. A previous board's read-only SN.txt fails
// the run though the walk succeeded, and its string is not recorded.
TEST_F(StickBootTest, RecordOptionGivesAShellTheVerdict) {
  Board("1.0", "S123");
  for (Starter By : {Starter::UefiShell, Starter::LegacyShell}) {
    SCOPED_TRACE(By == Starter::UefiShell ? "UEFI Shell 2.x" : "legacy shell");
    std::filesystem::remove(Root / "BOARDS.TSV");
    RemoveReportFiles();
    Fw.ConOut().Clear();
    EXPECT_EQ(RunStick(By, {u"-RECORD"}), EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(REPORT_START + BoardText(1, "1.0", 2, "S123") + "BOARDID RESULT PASS 0x0\n"));
    EXPECT_EQ(RecordLines(), std::vector<std::string>{Line("PASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok")});

    WriteFile("SN.txt", "OLD-VER");
    std::filesystem::permissions(Root / "SN.txt", std::filesystem::perms::owner_read);
    Fw.ConOut().Clear();
    EXPECT_EQ(RunStick(By, {u"-record"}), EFI_ABORTED);
    // Each shell names the current directory its way.
    const std::string Sn = By == Starter::UefiShell ? "FS0:\\SN.txt" : "fs0:\\SN.txt";
    EXPECT_EQ(Fw.ConOut().Utf8(),
              CrLf(REPORT_START + BoardText(1, "1.0", 2, "S123") + "Failed to open the configuration file " + Sn +
                   "\n" + Sn + " was not written\nBOARDID RESULT FAIL 0x0\n"));
    EXPECT_EQ(RecordLines(), (std::vector<std::string>{Line("PASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok"),
                                                       Line("FAIL\t0x0\t-\tS123\t" + GOOD_UUID + "\tunwritten")}));
    std::filesystem::permissions(Root / "SN.txt", std::filesystem::perms::owner_all);
    EXPECT_TRUE(Fw.Resets().empty());
    ExpectCleanedUp(By == Starter::LegacyShell);
  }
}

} // namespace
