// The run's record: both files read back, one line appended to BOARDS.TSV, the verdict and its lines.
#include <optional>
#include <string>
#include <vector>

#include "Library/IO.h"
#include "bridge/Bridge.h"
#include "tests/bridge/BridgeFixture.h"

namespace {

constexpr char HEADER[] = "time\tresult\tstatus\tversion\tserial\n";

class RecordTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    StartLibrary();
    LibShellServices = Fw.ShellServices();
    Fw.SetClock(BoardTime(2026, 12, 15, 8, 30, 5));
  }

  // The record step for a run that meant to write Sn and Pn and returned Status.
  EFI_STATUS Record(EFI_STATUS Status, const char *Sn, const char *Pn, bool SnWritten = true, bool PnWritten = true) {
    Fw.ConOut().Clear();
    const RUN_OUTCOME Outcome = {Status, {{u"SN.txt", Sn, SnWritten}, {u"PN.txt", Pn, PnWritten}}};
    return BridgeRecordRun(&Outcome);
  }
};

// What the files hold and what the run meant, and the line, the console and the verdict.
TEST_F(RecordTest, ReadsBothFilesBackIntoOneLine) {
  const std::string Long(129, 'x');
  struct Row {
    int Line;
    std::optional<std::string> Sn, Pn; // on the volume; nullopt: missing
    const char *MeantSn, *MeantPn;
    bool SnWritten;
    EFI_STATUS RunStatus;
    EFI_STATUS Verdict;
    std::string Fields; // result, status, version and serial of the line
    std::string Out;
  } Rows[] = {
      {__LINE__, "1.0", "S123", "1.0", "S123", true, EFI_SUCCESS, EFI_SUCCESS, "PASS\t0x0\t1.0\tS123",
       "BOARDID RESULT PASS 0x0\n"},
      // Empty strings are strings: U-Boot's boards have none.
      {__LINE__, "", "", "", "", true, EFI_SUCCESS, EFI_SUCCESS, "PASS\t0x0\t\t", "BOARDID RESULT PASS 0x0\n"},
      // Every byte that could break the line or its columns is escaped; a lone "-" is not "no value".
      {__LINE__, std::string("a\tb\\c\r\n\x01\x7f\xff", 10), "-", "a\tb\\c\r\n\x01\x7f\xff", "-", true, EFI_SUCCESS,
       EFI_SUCCESS, "PASS\t0x0\ta\\tb\\\\c\\r\\n\\x01\\x7F\\xFF\t\\x2D", "BOARDID RESULT PASS 0x0\n"},
      // A previous board's string in a file this run could not write.
      {__LINE__, "OLD-VER", "S123", "1.0", "S123", false, EFI_SUCCESS, EFI_ABORTED, "FAIL\t0x0\tOLD-VER\tS123",
       "fs0:\\SN.txt was not written\nBOARDID RESULT FAIL 0x0\n"},
      // Written, by the application's account, but the volume gives back something else.
      {__LINE__, "1.", "S123", "1.0", "S123", true, EFI_SUCCESS, EFI_ABORTED, "FAIL\t0x0\t1.\tS123",
       "fs0:\\SN.txt reads back other bytes than were written\nBOARDID RESULT FAIL 0x0\n"},
      {__LINE__, Long, "S123", "1.0", "S123", true, EFI_SUCCESS, EFI_ABORTED, "FAIL\t0x0\t-\tS123",
       "fs0:\\SN.txt reads back other bytes than were written\nBOARDID RESULT FAIL 0x0\n"},
      {__LINE__, "1.0", std::nullopt, "1.0", "S123", true, EFI_SUCCESS, EFI_ABORTED, "FAIL\t0x0\t1.0\t-",
       "fs0:\\PN.txt could not be read back (Not Found)\nBOARDID RESULT FAIL 0x0\n"},
      // A table fault: the files are right, the run is not.
      {__LINE__, "1.0", "S123", "1.0", "S123", true, 0x8000000000030005ULL, 0x8000000000030005ULL,
       "FAIL\t0x8000000000030005\t1.0\tS123",
       "The run returned 0x8000000000030005\nBOARDID RESULT FAIL 0x8000000000030005\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    for (const auto &[Name, Bytes] : {std::pair{"SN.txt", Row.Sn}, std::pair{"PN.txt", Row.Pn}}) {
      std::filesystem::remove(Root / Name);
      if (Bytes) {
        WriteFile(Name, *Bytes);
      }
    }
    EXPECT_EQ(Record(Row.RunStatus, Row.MeantSn, Row.MeantPn, Row.SnWritten), Row.Verdict);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), HEADER + std::string("2026-12-15T08:30:05\t") + Row.Fields + "\n");
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Out));
    EXPECT_EQ(ReadFile("SN.txt"), Row.Sn) << "the record step only reads the files";
  }
}

// The record only grows: the lines there stay byte for byte, a last line left without its line
// feed gets one, and the header is written only into a new file.
TEST_F(RecordTest, AppendsToWhatIsThere) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  const std::string Line = "2026-12-15T08:30:05\tPASS\t0x0\t1.0\tS123\n";
  struct Row {
    int Line;
    std::optional<std::string> Before;
    std::string After;
  } Rows[] = {
      {__LINE__, std::nullopt, HEADER + Line},
      {__LINE__, "", HEADER + Line},
      {__LINE__, std::string(HEADER) + "old\tline\n", HEADER + std::string("old\tline\n") + Line},
      {__LINE__, std::string(HEADER) + "cut off", HEADER + std::string("cut off\n") + Line},
      {__LINE__, "\n", "\n" + Line},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    if (Row.Before) {
      WriteFile("BOARDS.TSV", *Row.Before);
    }
    EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), EFI_SUCCESS);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), Row.After);
  }
}

// The time field: the firmware clock, or "-" when it cannot be read or makes no date.
TEST_F(RecordTest, TimeIsTheFirmwareClockOrNone) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  struct Row {
    int Line;
    std::optional<EFI_TIME> Time; // nullopt: GetTime fails
    std::string Field;
  } Rows[] = {
      {__LINE__, BoardTime(2027, 1, 2, 3, 4, 5), "2027-01-02T03:04:05"},
      {__LINE__, BoardTime(1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59"},
      {__LINE__, std::nullopt, "-"},
      {__LINE__, BoardTime(2026, 13, 1, 0, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 1, 1, 24, 0, 0), "-"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    if (Row.Time) {
      Fw.SetClock(*Row.Time);
    } else {
      Fw.FailClock();
    }
    Record(EFI_SUCCESS, "1.0", "S123");
    EXPECT_EQ(ReadFile("BOARDS.TSV"), HEADER + Row.Field + "\tPASS\t0x0\t1.0\tS123\n");
  }
}

// A record that cannot be written is named, and the verdict stands: it is the files' and the
// run's, which the record only keeps.
TEST_F(RecordTest, ARecordThatCannotBeWrittenIsNamed) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  sim::FileFaults ReadOnly, FullVolume, FailedClose;
  ReadOnly.ReadOnly = true;
  FullVolume.FailWriteNumber = 1;
  FullVolume.Status = EFI_VOLUME_FULL;
  FailedClose.FailCloseNumber = 6; // after each read-back's root and file, then the record's root
  struct Row {
    int Line;
    sim::FileFaults Faults;
    bool Directory; // a directory where the record belongs
    std::string Named;
  } Rows[] = {
      {__LINE__, ReadOnly, false, "Failed to write the record fs0:\\BOARDS.TSV (Write Protected)\n"},
      {__LINE__, {}, true, "Failed to write the record fs0:\\BOARDS.TSV (Unsupported)\n"},
      {__LINE__, FullVolume, false, "Failed to write the record fs0:\\BOARDS.TSV (Volume Full)\n"},
      {__LINE__, FailedClose, false, "Failed to write the record fs0:\\BOARDS.TSV (Device Error)\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove_all(Root / "BOARDS.TSV");
    if (Row.Directory) {
      std::filesystem::create_directory(Root / "BOARDS.TSV");
    }
    Fw.Faults(u"fs0:") = Row.Faults;
    EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Named + "BOARDID RESULT PASS 0x0\n"));
    Fw.Faults(u"fs0:") = sim::FileFaults{};
  }
  std::filesystem::remove_all(Root / "BOARDS.TSV");
}

} // namespace
