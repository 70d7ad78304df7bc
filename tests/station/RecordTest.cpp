// The run's record: both files read back, the identity judged against the table and the record, one whole line
// appended, the verdict and its lines.
#include <optional>
#include <string>
#include <vector>

#include "tests/station/RecordFixture.h"

namespace {

class RecordTest : public RecordStepTest {};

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
    std::string Fields; // result, status, version, serial, uuid and check of the line
    std::string Out;
  } Rows[] = {
      {__LINE__, "1.0", "S123", "1.0", "S123", true, EFI_SUCCESS, EFI_SUCCESS,
       "PASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok", "BOARDID RESULT PASS 0x0\n"},
      // Every byte that could break the line or its columns is escaped; a lone "-" is not "no value".
      // (Neither string is one a board is identified by: control bytes, erased flash and a fill.)
      {__LINE__, std::string("a\tb\\c\r\n\x01\x7f\xff", 10), "-", "a\tb\\c\r\n\x01\x7f\xff", "-", true, EFI_SUCCESS,
       EFI_ABORTED, "FAIL\t0x0\ta\\tb\\\\c\\r\\n\\x01\\x7F\\xFF\t\\x2D\t" + GOOD_UUID + "\tunprogrammed",
       "Version is not programmed: 'a\\tb\\\\c\\r\\n\\x01\\x7F\\xFF'\nSerial Number is not programmed: '\\x2D'\n"
       "BOARDID RESULT FAIL 0x0\n"},
      // A previous board's string in a file this run could not write is never recorded.
      {__LINE__, "OLD-VER", "S123", "1.0", "S123", false, EFI_SUCCESS, EFI_ABORTED,
       "FAIL\t0x0\t-\tS123\t" + GOOD_UUID + "\tunwritten", "fs0:\\SN.txt was not written\nBOARDID RESULT FAIL 0x0\n"},
      // Written, by the application's account, but the volume gives back something else.
      {__LINE__, "1.", "S123", "1.0", "S123", true, EFI_SUCCESS, EFI_ABORTED,
       "FAIL\t0x0\t-\tS123\t" + GOOD_UUID + "\tunread",
       "fs0:\\SN.txt reads back other bytes than were written\nBOARDID RESULT FAIL 0x0\n"},
      {__LINE__, Long, "S123", "1.0", "S123", true, EFI_SUCCESS, EFI_ABORTED,
       "FAIL\t0x0\t-\tS123\t" + GOOD_UUID + "\tunread",
       "fs0:\\SN.txt reads back other bytes than were written\nBOARDID RESULT FAIL 0x0\n"},
      {__LINE__, "1.0", std::nullopt, "1.0", "S123", true, EFI_SUCCESS, EFI_ABORTED,
       "FAIL\t0x0\t1.0\t-\t" + GOOD_UUID + "\tunread",
       "fs0:\\PN.txt could not be read back (Not Found)\nBOARDID RESULT FAIL 0x0\n"},
      // A table fault: the files are right, the run is not.
      {__LINE__, "1.0", "S123", "1.0", "S123", true, 0x8000000000030005ULL, 0x8000000000030005ULL,
       "FAIL\t0x8000000000030005\t1.0\tS123\t" + GOOD_UUID + "\trun",
       "The run returned 0x8000000000030005\nBOARDID RESULT FAIL 0x8000000000030005\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    Board({{Row.MeantSn, Row.MeantPn}});
    for (const auto &[Name, Bytes] : {std::pair{"SN.txt", Row.Sn}, std::pair{"PN.txt", Row.Pn}}) {
      std::filesystem::remove(Root / Name);
      if (Bytes) {
        WriteFile(Name, *Bytes);
      }
    }
    EXPECT_EQ(Record(Row.RunStatus, Row.MeantSn, Row.MeantPn, Row.SnWritten), Row.Verdict);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), HEADER + Sealed(TIME + "\t" + Row.Fields));
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Out));
    EXPECT_EQ(ReadFile("SN.txt"), Row.Sn) << "the record step only reads the files";
  }
}

// The identity the files hold, judged against the table: programmed strings of one Base Board
// structure, as the line's choices require.
TEST_F(RecordTest, JudgesTheBoardsIdentity) {
  const std::string TooLong(80, 'L');
  LINE_CHOICES VersionOnly = DEFAULT_LINE_CHOICES, None = DEFAULT_LINE_CHOICES;
  VersionOnly.Required = RequireVersion;
  None.Required = RequireNone;
  struct Row {
    int Line;
    BaseBoards Table;
    const char *Sn, *Pn; // what the application wrote
    LINE_CHOICES Choices;
    std::string Fields; // result, version, serial and check
    std::string Said;   // before the result line
  } Rows[] = {
      {__LINE__,
       {{"Rev 1.02", "SN-2026-000417"}},
       "Rev 1.02",
       "SN-2026-000417",
       DEFAULT_LINE_CHOICES,
       "PASS\tRev 1.02\tSN-2026-000417\tok",
       ""},
      // Placeholders in any case and with spaces around them; fill patterns; nothing at all.
      {__LINE__,
       {{"1.0", "To Be Filled By O.E.M."}},
       "1.0",
       "To Be Filled By O.E.M.",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\tTo Be Filled By O.E.M.\tplaceholder",
       "Serial Number is not programmed: 'To Be Filled By O.E.M.'\n"},
      {__LINE__,
       {{"  default STRING ", "S1"}},
       "  default STRING ",
       "S1",
       DEFAULT_LINE_CHOICES,
       "FAIL\t  default STRING \tS1\tplaceholder",
       "Version is not programmed: '  default STRING '\n"},
      {__LINE__,
       {{"1.0", "0123456789"}},
       "1.0",
       "0123456789",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\t0123456789\tplaceholder",
       "Serial Number is not programmed: '0123456789'\n"},
      {__LINE__,
       {{"1.0", "00000"}},
       "1.0",
       "00000",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\t00000\tunprogrammed",
       "Serial Number is not programmed: '00000'\n"},
      {__LINE__,
       {{"1.0", "0000"}},
       "1.0",
       "0000",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\t0000\tunprogrammed",
       "Serial Number is not programmed: '0000'\n"},
      {__LINE__,
       {{"1.0", "   "}},
       "1.0",
       "   ",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\t   \tunprogrammed",
       "Serial Number is not programmed: '   '\n"},
      {__LINE__,
       {{"1.0", nullptr}},
       "1.0",
       "",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\t\tunprogrammed",
       "Serial Number is not programmed: no string\n"},
      {__LINE__,
       {{nullptr, nullptr}},
       "",
       "",
       DEFAULT_LINE_CHOICES,
       "FAIL\t\t\tunprogrammed",
       "Version is not programmed: no string\nSerial Number is not programmed: no string\n"},
      {__LINE__,
       {{"1.0", TooLong.c_str()}},
       "1.0",
       "",
       DEFAULT_LINE_CHOICES,
       "FAIL\t1.0\t\tunprogrammed",
       "Serial Number is not programmed: a string of 80 bytes, longer than can be recorded\n"},
      {__LINE__,
       {},
       "",
       "",
       DEFAULT_LINE_CHOICES,
       "FAIL\t\t\tunprogrammed",
       "No Base Board (Type 2) structure: the board has no identity\n"},
      // The line's choices: only what it requires is judged.
      {__LINE__,
       {{"1.0", "To Be Filled By O.E.M."}},
       "1.0",
       "To Be Filled By O.E.M.",
       VersionOnly,
       "PASS\t1.0\tTo Be Filled By O.E.M.\tanonymous",
       ""},
      {__LINE__, {{nullptr, nullptr}}, "", "", None, "PASS\t\t\tanonymous", ""},
      {__LINE__, {}, "", "", None, "PASS\t\t\tanonymous", ""},
      // Several Base Boards: the files must hold one structure's pair.
      {__LINE__, {{"A-1", "SA"}, {"B-2", "SB"}}, "B-2", "SB", DEFAULT_LINE_CHOICES, "PASS\tB-2\tSB\tok", ""},
      {__LINE__,
       {{"A-1", "SA"}, {"B-2", TooLong.c_str()}},
       "B-2",
       "SA",
       DEFAULT_LINE_CHOICES,
       "FAIL\t-\t-\tmixed",
       "SN.txt and PN.txt do not hold the strings of one Base Board structure (of 2): not recorded\n"},
      {__LINE__, {{"A-1", "SA"}, {"A-1", TooLong.c_str()}}, "A-1", "SA", DEFAULT_LINE_CHOICES, "PASS\tA-1\tSA\tok", ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    Board(Row.Table);
    const bool Pass = Row.Fields.rfind("PASS", 0) == 0;
    EXPECT_EQ(Run(Row.Sn, Row.Pn, Row.Choices), Pass ? EFI_SUCCESS : EFI_ABORTED);
    const std::string Result = Row.Fields.substr(0, 4), Rest = Row.Fields.substr(5);
    const std::string Version = Rest.substr(0, Rest.find('\t'));
    EXPECT_EQ(RecordLines(), std::vector<std::string>{TIME + "\t" + Result + "\t0x0\t" + Version +
                                                      Rest.substr(Version.size(), Rest.rfind('\t') - Version.size()) +
                                                      "\t" + GOOD_UUID + Rest.substr(Rest.rfind('\t'))});
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said + "BOARDID RESULT " + Result + " 0x0\n"));
  }
}

// The System UUID: its text form, and a UUID that cannot tell boards apart is noted, or fails
// the board when the line says so.
TEST_F(RecordTest, NotesAnUnusableUuid) {
  LINE_CHOICES UuidFails = DEFAULT_LINE_CHOICES;
  UuidFails.UuidFails = TRUE;
  struct Row {
    int Line;
    std::optional<std::string> Uuid;
    LINE_CHOICES Choices;
    std::string Fields; // result, uuid and check
    std::string Said;
  } Rows[] = {
      {__LINE__, GOOD_UUID, DEFAULT_LINE_CHOICES, "PASS\t" + GOOD_UUID + "\tok", ""},
      {__LINE__, std::nullopt, DEFAULT_LINE_CHOICES, "PASS\t-\tuuid", "System UUID is not usable: there is none\n"},
      {__LINE__, "00000000-0000-0000-0000-000000000000", DEFAULT_LINE_CHOICES,
       "PASS\t00000000-0000-0000-0000-000000000000\tuuid",
       "System UUID is not usable: 00000000-0000-0000-0000-000000000000\n"},
      {__LINE__, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", DEFAULT_LINE_CHOICES,
       "PASS\tFFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\tuuid",
       "System UUID is not usable: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n"},
      {__LINE__, "03000200-0400-0500-0006-000700080009", DEFAULT_LINE_CHOICES,
       "PASS\t03000200-0400-0500-0006-000700080009\tuuid",
       "System UUID is not usable: 03000200-0400-0500-0006-000700080009\n"},
      {__LINE__, "03020100-0504-0706-0809-0A0B0C0D0E0F", UuidFails, "FAIL\t03020100-0504-0706-0809-0A0B0C0D0E0F\tuuid",
       "System UUID is not usable: 03020100-0504-0706-0809-0A0B0C0D0E0F\n"},
      {__LINE__, GOOD_UUID, UuidFails, "PASS\t" + GOOD_UUID + "\tok", ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    Board({{"1.0", "S123"}}, Row.Uuid);
    const bool Pass = Row.Fields.rfind("PASS", 0) == 0;
    EXPECT_EQ(Run("1.0", "S123", Row.Choices), Pass ? EFI_SUCCESS : EFI_ABORTED);
    EXPECT_EQ(RecordLines(), std::vector<std::string>{TIME + "\t" + Row.Fields.substr(0, 4) + "\t0x0\t1.0\tS123" +
                                                      Row.Fields.substr(4)});
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said + "BOARDID RESULT " + Row.Fields.substr(0, 4) + " 0x0\n"));
  }
}

// This identity on an earlier PASS line of the stick: a re-test with the same UUID, a clone with
// another, and no telling the two apart without usable UUIDs. FAIL and torn lines are no earlier
// board.
TEST_F(RecordTest, FindsThisIdentityOnEarlierLines) {
  const std::string Other = "11111111-2222-3333-4444-555555555555";
  const std::string Zero = "00000000-0000-0000-0000-000000000000";
  auto Earlier = [](const std::string &Result, const std::string &Version, const std::string &Uuid) {
    return Sealed("2026-12-01T07:00:00\t" + Result + "\t0x0\t" + Version + "\tS123\t" + Uuid + "\tok");
  };
  struct Row {
    int Line;
    std::string Before; // lines after the header
    std::optional<std::string> Uuid;
    std::string Check;
    std::string Said;
  } Rows[] = {
      {__LINE__, Earlier("PASS", "1.0", GOOD_UUID), GOOD_UUID, "repeat",
       "A repeat: this Version and Serial Number were recorded at 2026-12-01T07:00:00 for this board's System UUID\n"},
      {__LINE__, Earlier("PASS", "1.0", Other), GOOD_UUID, "clone",
       "A clone: Version '1.0' and Serial Number 'S123' were recorded at 2026-12-01T07:00:00 for a board with "
       "System UUID " +
           Other + "\n"},
      {__LINE__, Earlier("PASS", "1.0", GOOD_UUID) + Earlier("PASS", "1.0", Other), GOOD_UUID, "clone",
       "A clone: Version '1.0' and Serial Number 'S123' were recorded at 2026-12-01T07:00:00 for a board with "
       "System UUID " +
           Other + "\n"},
      {__LINE__, Earlier("PASS", "1.0", Zero), GOOD_UUID, "repeat",
       "A repeat: this Version and Serial Number were recorded at 2026-12-01T07:00:00; without usable UUIDs a "
       "re-test and a clone cannot be told apart\n"},
      {__LINE__, Earlier("PASS", "1.0", "-"), std::nullopt, "repeat",
       "System UUID is not usable: there is none\nA repeat: this Version and Serial Number were recorded at "
       "2026-12-01T07:00:00; without usable UUIDs a re-test and a clone cannot be told apart\n"},
      {__LINE__, Earlier("FAIL", "1.0", Other), GOOD_UUID, "ok", ""},
      {__LINE__, Earlier("PASS", "1.1", Other), GOOD_UUID, "ok", ""},
      // An earlier line edited by hand to look like this board is not taken for one.
      {__LINE__, Earlier("PASS", "1.0", Other).replace(0, 4, "2025"), GOOD_UUID, "ok",
       "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    WriteFile("BOARDS.TSV", HEADER + Row.Before);
    Board({{"1.0", "S123"}}, Row.Uuid);
    const bool Pass = Row.Check != "clone";
    EXPECT_EQ(Run("1.0", "S123"), Pass ? EFI_SUCCESS : EFI_ABORTED);
    const std::vector<std::string> After = RecordLines();
    ASSERT_FALSE(After.empty());
    EXPECT_EQ(After.back(), TIME + "\t" + (Pass ? "PASS" : "FAIL") + "\t0x0\t1.0\tS123\t" + Row.Uuid.value_or("-") +
                                "\t" + Row.Check);
    EXPECT_EQ(ReadFile("BOARDS.TSV")->substr(0, HEADER.size() + Row.Before.size()), HEADER + Row.Before);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said + "BOARDID RESULT " + (Pass ? "PASS" : "FAIL") + " 0x0\n"));
  }
}

// The record only grows: what is there stays byte for byte, a torn line is named and never
// taken for a board, and a file with another header is never touched.
TEST_F(RecordTest, AppendsToWhatIsThere) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  const std::string Line = Sealed(TIME + "\tPASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok");
  const std::string Torn = "2026-12-14T17:02:11\tPASS\t0x0\tRev 1.02\tSN-2026-000";
  const std::string Older = "time\tresult\tstatus\tversion\tserial\n2026-12-01T07:00:00\tPASS\t0x0\t1.0\tS123\n";
  struct Row {
    int Line;
    std::optional<std::string> Before, Before1; // BOARDS.TSV and BOARDS1.TSV
    std::string After, After1;
    std::string Said;
  } Rows[] = {
      {__LINE__, std::nullopt, std::nullopt, HEADER + Line, "", ""},
      {__LINE__, "", std::nullopt, HEADER + Line, "", ""},
      {__LINE__, HEADER + Torn, std::nullopt, HEADER + Torn + "\n" + Line, "",
       "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"},
      {__LINE__, HEADER + Torn + "\n", std::nullopt, HEADER + Torn + "\n" + Line, "",
       "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"},
      {__LINE__, HEADER + std::string(3000, 'x') + "\n", std::nullopt, HEADER + std::string(3000, 'x') + "\n" + Line,
       "", "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"},
      {__LINE__, HEADER + std::string(7, '\n'), std::nullopt, HEADER + std::string(7, '\n') + Line, "",
       "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"
       "fs0:\\BOARDS.TSV line 3 is torn or edited: not taken for a board\n"
       "fs0:\\BOARDS.TSV line 4 is torn or edited: not taken for a board\n"
       "fs0:\\BOARDS.TSV line 5 is torn or edited: not taken for a board\n"
       "fs0:\\BOARDS.TSV line 6 is torn or edited: not taken for a board\n"
       "fs0:\\BOARDS.TSV: 2 more lines torn or edited\n"},
      // An older stick's record, or one an editor saved, is left as it is.
      {__LINE__, Older, std::nullopt, Older, HEADER + Line,
       "fs0:\\BOARDS.TSV has another header: this board's record goes to fs0:\\BOARDS1.TSV\n"},
      {__LINE__, "time\tresult\r\n", HEADER, "time\tresult\r\n", HEADER + Line,
       "fs0:\\BOARDS.TSV has another header: this board's record goes to fs0:\\BOARDS1.TSV\n"},
      {__LINE__, Older, Older, Older, Older,
       "fs0:\\BOARDS.TSV has another header: this board's record goes to fs0:\\BOARDS2.TSV\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    for (const char *Name : {"BOARDS.TSV", "BOARDS1.TSV", "BOARDS2.TSV"}) {
      std::filesystem::remove(Root / Name);
    }
    if (Row.Before) {
      WriteFile("BOARDS.TSV", *Row.Before);
    }
    if (Row.Before1) {
      WriteFile("BOARDS1.TSV", *Row.Before1);
    }
    EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), EFI_SUCCESS);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), Row.After);
    if (!Row.After1.empty()) {
      EXPECT_EQ(ReadFile("BOARDS1.TSV"), Row.After1);
    }
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said + "BOARDID RESULT PASS 0x0\n"));
  }
  for (const char *Name : {"BOARDS1.TSV", "BOARDS2.TSV"}) {
    std::filesystem::remove(Root / Name);
  }
}

// No record file to be had: every name taken by another kind of file, or no current directory.
// The board fails, and nothing is touched.
TEST_F(RecordTest, WithNowhereToRecordTheBoardFails) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  const std::string Older = "time\tresult\tstatus\tversion\tserial\n";
  std::vector<std::string> Names = {"BOARDS.TSV"};
  for (int N = 1; N <= 9; ++N) {
    Names.push_back("BOARDS" + std::to_string(N) + ".TSV");
  }
  for (const std::string &Name : Names) {
    WriteFile(Name, Older);
  }
  EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), RECORD_FAILED_STATUS);
  EXPECT_EQ(Fw.ConOut().Utf8(), CrLf("Failed to write the record: fs0:\\BOARDS.TSV and each of BOARDS1.TSV to "
                                     "BOARDS9.TSV beside it have another header\nBOARDID RESULT FAIL 0x0\n"));
  for (const std::string &Name : Names) {
    EXPECT_EQ(ReadFile(Name), Older);
    std::filesystem::remove(Root / Name);
  }
  Fw.SetCurrentDirNull(true);
  EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), RECORD_FAILED_STATUS);
  Fw.SetCurrentDirNull(false);
  EXPECT_EQ(Fw.ConOut().Utf8(), CrLf("SN.txt could not be read back (Not Found)\nPN.txt could not be read back (Not "
                                     "Found)\nFailed to write the record BOARDS.TSV: no current directory\nBOARDID "
                                     "RESULT FAIL 0x0\n"));
}

// The time field: a date that can exist, with the firmware's time zone as a UTC offset.
TEST_F(RecordTest, TimeIsADateThatCanExist) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  auto Zoned = [](EFI_TIME Time, INT16 Zone) {
    Time.TimeZone = Zone;
    return Time;
  };
  constexpr INT16 UNSPECIFIED = 0x07FF;
  struct Row {
    int Line;
    std::optional<EFI_TIME> Time; // nullopt: GetTime fails
    std::string Field;
  } Rows[] = {
      {__LINE__, Zoned(BoardTime(2027, 1, 2, 3, 4, 5), UNSPECIFIED), "2027-01-02T03:04:05"},
      {__LINE__, Zoned(BoardTime(1900, 1, 1, 0, 0, 0), UNSPECIFIED), "1900-01-01T00:00:00"},
      {__LINE__, Zoned(BoardTime(9999, 12, 31, 23, 59, 59), UNSPECIFIED), "9999-12-31T23:59:59"},
      {__LINE__, Zoned(BoardTime(2024, 2, 29, 12, 0, 0), UNSPECIFIED), "2024-02-29T12:00:00"},
      {__LINE__, Zoned(BoardTime(2000, 2, 29, 12, 0, 0), UNSPECIFIED), "2000-02-29T12:00:00"},
      // Local time = UTC - TimeZone: an hour east of UTC is -60.
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), -60), "2026-12-15T09:41:07+01:00"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), 0), "2026-12-15T09:41:07+00:00"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), 570), "2026-12-15T09:41:07-09:30"},
      // An offset's hours run to 23: a whole day either way is no zone RFC 3339 can write.
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), 1439), "2026-12-15T09:41:07-23:59"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), -1439), "2026-12-15T09:41:07+23:59"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), 1440), "2026-12-15T09:41:07"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), -1440), "2026-12-15T09:41:07"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), 1441), "2026-12-15T09:41:07"},
      {__LINE__, Zoned(BoardTime(2026, 12, 15, 9, 41, 7), 0x07FF), "2026-12-15T09:41:07"},
      {__LINE__, std::nullopt, "-"},
      {__LINE__, BoardTime(0, 2, 3, 0, 0, 0), "-"},
      {__LINE__, BoardTime(1899, 12, 31, 23, 59, 59), "-"},
      {__LINE__, BoardTime(10000, 1, 1, 0, 0, 0), "-"},
      {__LINE__, BoardTime(1, 2, 31, 0, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 2, 29, 0, 0, 0), "-"},
      {__LINE__, BoardTime(1900, 2, 29, 0, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 4, 31, 0, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 13, 1, 0, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 1, 0, 0, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 1, 1, 24, 0, 0), "-"},
      {__LINE__, BoardTime(2026, 1, 1, 0, 60, 0), "-"},
      {__LINE__, BoardTime(2026, 1, 1, 0, 0, 60), "-"},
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
    EXPECT_EQ(RecordLines(), std::vector<std::string>{Row.Field + "\tPASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok"});
  }
}

// A record line that cannot be written whole fails the board and leaves nothing of itself, or,
// when not even that can be undone, a line that the next run names as torn.
TEST_F(RecordTest, ALineIsWrittenWholeOrNotAtAll) {
  WriteFile("SN.txt", "1.0");
  WriteFile("PN.txt", "S123");
  const std::string Before = HEADER + Sealed("2026-12-01T07:00:00\tPASS\t0x0\t0.9\tS1\t-\tuuid");
  struct Row {
    int Line;
    sim::FileFaults Faults;
    bool Directory;    // a directory where the record belongs
    std::string After; // "" : what was there before
    std::string Named;
  } Rows[] = {
      {__LINE__, FaultsWith([](auto &F) { F.ReadOnly = true; }), false, "",
       "Failed to write the record fs0:\\BOARDS.TSV (Write Protected): nothing of this board's line was kept\n"},
      {__LINE__, {}, true, "", "Failed to read the record fs0:\\BOARDS.TSV (Unsupported)\n"},
      // The line's write fails, or is taken short: the file is cut back to what it was.
      {__LINE__, FaultsWith([](auto &F) { F.FailWriteNumber = 1, F.Status = EFI_VOLUME_FULL; }), false, "",
       "Failed to write the record fs0:\\BOARDS.TSV (Volume Full): nothing of this board's line was kept\n"},
      {__LINE__, FaultsWith([](auto &F) { F.FailWriteNumber = 1, F.Status = EFI_SUCCESS, F.WriteKeeps = 20; }), false,
       "", "Failed to write the record fs0:\\BOARDS.TSV (Volume Full): nothing of this board's line was kept\n"},
      {__LINE__, FaultsWith([](auto &F) { F.FailFlushNumber = 1; }), false, "",
       "Failed to write the record fs0:\\BOARDS.TSV (Device Error): nothing of this board's line was kept\n"},
      // Opens: the two read-backs, the scans of BOARDS.TSV and BOARDS1.TSV to BOARDS9.TSV, the
      // append, then its read-back.
      {__LINE__, FaultsWith([](auto &F) { F.FailOpenNumber = 14; }), false, "",
       "Failed to write the record fs0:\\BOARDS.TSV (Device Error): nothing of this board's line was kept\n"},
      // A short write that cannot be undone either: the torn line stays, for the next run to name.
      {__LINE__, FaultsWith([](auto &F) {
         F.FailWriteNumber = 1, F.Status = EFI_SUCCESS, F.WriteKeeps = 20, F.FailSetInfoNumber = 1;
       }),
       false, "torn",
       "Failed to write the record fs0:\\BOARDS.TSV (Volume Full): the line may stand torn, and the next board's run "
       "names it\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove_all(Root / "BOARDS.TSV");
    if (Row.Directory) {
      std::filesystem::create_directory(Root / "BOARDS.TSV");
    } else {
      WriteFile("BOARDS.TSV", Before);
    }
    Fw.Faults(u"fs0:") = Row.Faults;
    EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), RECORD_FAILED_STATUS);
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Named + "BOARDID RESULT FAIL 0x0\n"));
    if (Row.Directory) {
      continue;
    }
    if (Row.After.empty()) {
      EXPECT_EQ(ReadFile("BOARDS.TSV"), Before);
      continue;
    }
    EXPECT_EQ(RecordLinesOf(*ReadFile("BOARDS.TSV")).back(), "torn");
    // The next board's run names the torn line and records its own whole.
    EXPECT_EQ(Record(EFI_SUCCESS, "1.0", "S123"), EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(),
              CrLf("fs0:\\BOARDS.TSV line 3 is torn or edited: not taken for a board\nBOARDID RESULT PASS 0x0\n"));
    EXPECT_EQ(RecordLines().back(), TIME + "\tPASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok");
  }
  std::filesystem::remove_all(Root / "BOARDS.TSV");
}

} // namespace
