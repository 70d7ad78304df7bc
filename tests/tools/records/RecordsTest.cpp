// boardid-records run as a station runs it, on SQLite and on a real PostgreSQL server, the same table on both.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "tests/tools/records/RecordsHarness.h"

namespace {

using namespace recordstest;
namespace fs = std::filesystem;

// Two stations' sticks. Board 1 is cloned on stick B (its serial with another UUID), board 2's
// UUID comes back on B as another board (re-programmed); board 3 failed its strings on A, and
// a placeholder serial on two boards is a failure, not a clone.
const std::string A1 = Line("2026-12-15T09:41:07", "PASS", "Rev 1.02", "SN-0001", UsableUuid(1), "ok");
const std::string A2 = Line("2026-12-15T09:52:30", "PASS", "Rev 1.02", "SN-0002", UsableUuid(2), "ok");
const std::string A3 =
    Line("2026-12-15T10:03:00", "FAIL", "Rev 1.02", "To Be Filled By O.E.M.", UsableUuid(3), "placeholder");
const std::string A4 =
    Line("2026-12-15T10:04:00", "FAIL", "Rev 1.02", "To Be Filled By O.E.M.", UsableUuid(4), "placeholder");
const std::string A5 = Line("-", "FAIL", "-", "-", "", "run", "0x8000000000030004");
const std::string A6 = Line("2026-12-15T10:30:00", "PASS", "Rev 1.02", "SN-0001", UsableUuid(1), "repeat");
const std::string B1 = Line("2026-12-16T08:00:00", "PASS", "Rev 1.02", "SN-0001", UsableUuid(9), "ok");
const std::string B2 = Line("2026-12-16T08:10:00", "PASS", "Rev 2.00", "SN-0100", UsableUuid(2), "ok");
// Unusable UUIDs tell nobody apart: never clones.
const std::string B3 = Line("2026-12-16T08:20:00", "PASS", "Rev 1.02", "SN-0003", "", "uuid");
const std::string B4 =
    Line("2026-12-16T08:30:00", "PASS", "Rev 1.02", "SN-0003", "00000000-0000-0000-0000-000000000000", "uuid");

class RecordsTest : public ::testing::TestWithParam<Backend> {
protected:
  support::TempDir Dir{"boardid-records-test"};
  TestDatabase Db{GetParam()};

  std::string Put(const std::string &Name, const std::vector<std::string> &Lines) {
    Dir.Write(Name, RecordText(Lines));
    return (Dir.Path() / Name).string();
  }
  // In the sticks' directory, so that a stick may be named as a station names it ("A").
  RunResult Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--db", Db.Url()});
    return Records(Args, Dir.Path());
  }
  std::string Count(const std::string &Where = "") const { return Db.Scalar("SELECT COUNT(*) FROM records" + Where); }
  // The import's last line: what it added, and where.
  std::string Into(unsigned New) const {
    return std::to_string(New) + (New == 1 ? " new line" : " new lines") + " into " + Db.Url() + "\n";
  }
};

TEST_P(RecordsTest, ImportsEachLineOnceHoweverOftenAStickComes) {
  const std::string A = Put("a.tsv", {A1, A2, A3});
  RunResult Done = Run({"import", A});
  ASSERT_EQ(Done.ExitCode, 0) << Done.Err;
  EXPECT_EQ(Done.Out, A + ": 3 lines, 3 new, 0 torn\n" + Into(3));
  EXPECT_EQ(Done.Err, ""); // no progress bar when standard error is no terminal

  Done = Run({"import", A});
  EXPECT_EQ(Done.Out, A + ": 3 lines, 0 new, 0 torn\n" + Into(0));

  // The stick has grown, and a line of it was torn by a pulled stick.
  Put("a.tsv", {A1, A2, A3, A4.substr(0, 25), A5, A6});
  Done = Run({"import", A});
  EXPECT_EQ(Done.ExitCode, 0);
  EXPECT_EQ(Done.Out, A + ": 6 lines, 2 new, 1 torn\n" + A + ": torn: line 5 (not taken for boards)\n" + Into(2));
  EXPECT_EQ(Count(), "5");
  // The same line from another place is the same board's line, not a new one.
  EXPECT_EQ(Run({"import", Put("copy.tsv", {A1})}).Out,
            (Dir.Path() / "copy.tsv").string() + ": 1 line, 0 new, 0 torn\n" + Into(0));
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM imports"), "4");
}

TEST_P(RecordsTest, NamesTornEditedAndForeignLinesByNumber) {
  std::string Edited = A2;
  Edited.replace(Edited.find("SN-0002"), 7, "SN-0009");
  std::vector<std::string> Lines = {A1, Edited, "garbage", A3};
  for (int Index = 0; Index < 22; ++Index) {
    Lines.push_back(A5.substr(0, 10 + Index));
  }
  const std::string A = Put("a.tsv", Lines);
  const RunResult Done = Run({"import", A});
  EXPECT_EQ(Done.ExitCode, 0);
  EXPECT_EQ(Done.Out,
            A + ": 26 lines, 2 new, 23 torn, 1 edited\n" + A +
                ": torn: lines 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 and 3 "
                "more (not taken for boards)\n" +
                A + ": edited: line 3 (not taken for boards)\n" + Into(2));
  EXPECT_EQ(Count(), "2");
}

// Each verb on the two sticks: what it prints and its status.
TEST_P(RecordsTest, AnswersTheLinesQuestions) {
  Put("A", {A1, A2, A3, A4, A5, A6});
  Put("B", {B1, B2, B3, B4});
  const std::string A = "A    ", B = "B    "; // as the stick column aligns them
  ASSERT_EQ(Run({"import", "A", "B"}).ExitCode, 0);
  const std::string U1 = UsableUuid(1), U2 = UsableUuid(2), U9 = UsableUuid(9);
  const VerbRow Rows[] = {
      {__LINE__,
       {"duplicates"},
       1,
       "clones: one version and serial with several usable UUIDs\n"
       "version   serial   uuid                                  seen  sticks  stick  first_seen           last_seen\n"
       "Rev 1.02  SN-0001  " +
           U1 + "  2     1       " + A +
           "  2026-12-15T09:41:07  2026-12-15T10:30:00\n"
           "Rev 1.02  SN-0001  " +
           U9 + "  1     1       " + B +
           "  2026-12-16T08:00:00  2026-12-16T08:00:00\n"
           "\nre-programmed: one usable UUID with several identities\n"
           "uuid                                  version   serial   seen  sticks  stick  first_seen           "
           "last_seen\n" +
           U2 + "  Rev 1.02  SN-0002  1     1       " + A + "  2026-12-15T09:52:30  2026-12-15T09:52:30\n" + U2 +
           "  Rev 2.00  SN-0100  1     1       " + B + "  2026-12-16T08:10:00  2026-12-16T08:10:00\n"},
      {__LINE__,
       {"failures"},
       1,
       "check        status              lines  first_seen           last_seen            reason\n"
       "placeholder  0x0                 2      2026-12-15T10:03:00  2026-12-15T10:04:00  -\n"
       "run          0x8000000000030004  1      -                    -                    -\n"},
      // The boards themselves, a line each, in the boards' time (no clock first).
      {__LINE__,
       {"failures", "--lines"},
       1,
       "serial                  uuid                                  station  time                 check        "
       "status              reason\n"
       "-                       -                                     A        -                    run          "
       "0x8000000000030004  -\n"
       "To Be Filled By O.E.M.  " +
           UsableUuid(3) +
           "  A        2026-12-15T10:03:00  placeholder  0x0                 -\n"
           "To Be Filled By O.E.M.  " +
           UsableUuid(4) + "  A        2026-12-15T10:04:00  placeholder  0x0                 -\n"},
      {__LINE__,
       {"boards"},
       0,
       "version   serial                  uuid                                  result  check        first_seen        "
       "   last_seen            seen\n"
       "-         -                       -                                     FAIL    run          -                 "
       "   -                    1\n"
       "Rev 1.02  SN-0001                 " +
           U1 +
           "  PASS    repeat       2026-12-15T09:41:07  2026-12-15T10:30:00  2\n"
           "Rev 1.02  SN-0001                 " +
           U9 +
           "  PASS    ok           2026-12-16T08:00:00  2026-12-16T08:00:00  1\n"
           "Rev 1.02  SN-0002                 " +
           U2 +
           "  PASS    ok           2026-12-15T09:52:30  2026-12-15T09:52:30  1\n"
           "Rev 1.02  SN-0003                 -                                     PASS    uuid         "
           "2026-12-16T08:20:00  2026-12-16T08:20:00  1\n"
           "Rev 1.02  SN-0003                 00000000-0000-0000-0000-000000000000  PASS    uuid         "
           "2026-12-16T08:30:00  2026-12-16T08:30:00  1\n"
           "Rev 1.02  To Be Filled By O.E.M.  " +
           UsableUuid(3) +
           "  FAIL    placeholder  2026-12-15T10:03:00  2026-12-15T10:03:00  1\n"
           "Rev 1.02  To Be Filled By O.E.M.  " +
           UsableUuid(4) +
           "  FAIL    placeholder  2026-12-15T10:04:00  2026-12-15T10:04:00  1\n"
           "Rev 2.00  SN-0100                 " +
           U2 + "  PASS    ok           2026-12-16T08:10:00  2026-12-16T08:10:00  1\n"},
      {__LINE__,
       {"export", "--csv"},
       0,
       "time,result,status,version,serial,uuid,check,crc,source,file,line_number,reason\r\n"
       "2026-12-15T09:41:07,PASS,0x0,Rev 1.02,SN-0001," +
           U1 + ",ok," + A1.substr(A1.size() - 8) + ",A,A,2,-\r\n"},
      {__LINE__,
       {"export", "--json"},
       0,
       "[\n {\"time\": \"2026-12-15T09:41:07\", \"result\": \"PASS\", \"status\": \"0x0\", \"version\": \"Rev 1.02\", "
       "\"serial\": \"SN-0001\", \"uuid\": \"" +
           U1 + "\", \"check\": \"ok\", \"crc\": \"" + A1.substr(A1.size() - 8) +
           "\", \"source\": \"A\", \"file\": \"A\", \"line_number\": 2, \"reason\": null},\n"},
  };
  for (const VerbRow &R : Rows) {
    SCOPED_TRACE(R.Line);
    const RunResult Done = Run(R.Args);
    EXPECT_EQ(Done.ExitCode, R.Status) << Done.Err;
    EXPECT_EQ(Done.Out.substr(0, R.Out.size()), R.Out);
    EXPECT_EQ(Done.Err, "");
  }
  const RunResult Csv = Run({"export", "--csv"});
  EXPECT_EQ(std::count(Csv.Out.begin(), Csv.Out.end(), '\n'), 11); // the header and ten lines
}

// export's whole document, from its first byte to its last: nothing before or after the lines
// (an empty record is an empty array), a line without values as nulls and dashes.
TEST_P(RecordsTest, ExportsTheWholeDocument) {
  const std::string Crc = A5.substr(A5.size() - 8);
  const std::string Header = "time,result,status,version,serial,uuid,check,crc,source,file,line_number,reason\r\n";
  // The stick, imported again as it grows, and what export answers then.
  struct Stage {
    std::vector<std::string> Lines;
    std::vector<VerbRow> Rows;
  } Stages[] = {
      {{}, {{__LINE__, {"export", "--json"}, 0, "[]\n"}, {__LINE__, {"export", "--csv"}, 0, Header}}},
      {{A5},
       {{__LINE__,
         {"export", "--json"},
         0,
         "[\n {\"time\": null, \"result\": \"FAIL\", \"status\": \"0x8000000000030004\", \"version\": null, "
         "\"serial\": null, \"uuid\": null, \"check\": \"run\", \"crc\": \"" +
             Crc + "\", \"source\": \"A\", \"file\": \"A\", \"line_number\": 2, \"reason\": null}\n]\n"},
        {__LINE__, {"export", "--csv"}, 0, Header + "-,FAIL,0x8000000000030004,-,-,-,run," + Crc + ",A,A,2,-\r\n"}}},
  };
  for (const Stage &Now : Stages) {
    Put("A", Now.Lines);
    ASSERT_EQ(Run({"import", "A"}).ExitCode, 0);
    for (const VerbRow &R : Now.Rows) {
      SCOPED_TRACE(R.Line);
      const RunResult Done = Run(R.Args);
      EXPECT_EQ(Done.ExitCode, R.Status) << Done.Err;
      EXPECT_EQ(Done.Out, R.Out);
    }
  }
}

// One identity met on three sticks over three imports (the first stick imported is not the
// first by name), and its clone on a fourth: duplicates counts the sticks and names the first
// by name, as it counts and names them from the lines themselves.
TEST_P(RecordsTest, CountsTheSticksAnIdentityWasSeenOn) {
  const std::string U1 = UsableUuid(1), U9 = UsableUuid(9);
  Put("B", {Line("2026-12-15T09:00:00", "PASS", "Rev 1", "SN-1", U1, "ok")});
  Put("A", {Line("2026-12-15T10:00:00", "PASS", "Rev 1", "SN-1", U1, "repeat")});
  Put("C", {Line("2026-12-15T12:00:00", "PASS", "Rev 1", "SN-1", U1, "repeat"),
            Line("2026-12-15T13:00:00", "PASS", "Rev 1", "SN-1", U1, "repeat")});
  Put("D", {Line("2026-12-15T11:00:00", "PASS", "Rev 1", "SN-1", U9, "ok")});
  for (const char *Stick : {"B", "A", "C", "A", "D"}) {
    ASSERT_EQ(Run({"import", Stick}).ExitCode, 0) << Stick;
  }
  const RunResult Done = Run({"duplicates"});
  EXPECT_EQ(Done.ExitCode, 1);
  EXPECT_EQ(Done.Out,
            "clones: one version and serial with several usable UUIDs\n"
            "version  serial  uuid                                  seen  sticks  stick  first_seen           "
            "last_seen\n"
            "Rev 1    SN-1    " +
                U1 +
                "  4     3       A      2026-12-15T09:00:00  2026-12-15T13:00:00\n"
                "Rev 1    SN-1    " +
                U9 + "  1     1       D      2026-12-15T11:00:00  2026-12-15T11:00:00\n");
}

TEST_P(RecordsTest, AnEmptyDatabaseHasNothingToGateOn) {
  Run({"import", Put("a.tsv", {A1, A2})});
  EXPECT_EQ(Run({"duplicates"}).ExitCode, 0);
  EXPECT_EQ(Run({"failures"}).Out, "no FAIL lines\n");
  EXPECT_EQ(Run({"failures"}).ExitCode, 0);
  EXPECT_EQ(Run({"failures", "--lines"}).Out, "no FAIL lines\n");
  EXPECT_EQ(Run({"failures", "--lines"}).ExitCode, 0);
}

// A PATH that is not a stick's record stops the whole import: nothing of the good PATH before it.
TEST_P(RecordsTest, RefusesWhatIsNoRecordAndImportsNothing) {
  const std::string Good = Put("good.tsv", {A1});
  Dir.Write("older.tsv", "time\tresult\tstatus\tversion\tserial\n2026-12-15T09:41:07\tPASS\t0x0\tA\tB\n");
  Dir.Write("utf16.tsv", std::string("\xff\xfet\0i\0m\0e\0", 10));
  Dir.Write("binary.tsv", std::string("\x7f"
                                      "ELF\x02\x01\x01\0\0\0",
                                      10));
  fs::create_directories(Dir.Path() / "empty-stick");
  struct Row {
    int Line;
    std::string Path, Err;
  } Rows[] = {
      {__LINE__, "older.tsv", "older.tsv: the older five-column record (no checksums), not taken: another header"},
      {__LINE__, "utf16.tsv", "utf16.tsv: UTF-16 text, not a record file (the board writes ASCII)"},
      {__LINE__, "binary.tsv", "binary.tsv: binary, not a record file"},
      {__LINE__, "missing.tsv", "missing.tsv: cannot be read (No such file or directory)"},
      {__LINE__, "empty-stick", "empty-stick: no record file (BOARDS.TSV) in its root"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const std::string Path = (Dir.Path() / R.Path).string();
    const RunResult Done = Run({"import", Good, Path});
    EXPECT_EQ(Done.ExitCode, 2);
    EXPECT_EQ(Done.Out, "");
    EXPECT_EQ(Done.Err, "boardid-records: " + (Dir.Path() / R.Err).string() + "; nothing imported\n");
  }
  // No SQLite file was even made; the server's database holds no line.
  const RunResult Exported = Run({"export", "--csv"});
  EXPECT_TRUE(Exported.ExitCode == 2 || std::count(Exported.Out.begin(), Exported.Out.end(), '\n') == 1)
      << Exported.Out;
}

// A mounted stick: BOARDS.TSV with the older header is left as the board left it, and the
// board's records went on in BOARDS1.TSV and BOARDS2.TSV.
TEST_P(RecordsTest, ReadsEveryRecordFileOfAStick) {
  Dir.Write("stick/BOARDS.TSV", "time\tresult\tstatus\tversion\tserial\n2026-12-15T09:41:07\tPASS\t0x0\tA\tB\n");
  Dir.Write("stick/BOARDS1.TSV", RecordText({A1, A2}));
  Dir.Write("stick/boards2.tsv", RecordText({A3}));
  Dir.Write("stick/SN.txt", "Rev 1.02");
  const std::string Stick = (Dir.Path() / "stick").string();
  const RunResult Done = Run({"import", Stick});
  EXPECT_EQ(Done.ExitCode, 0) << Done.Err;
  EXPECT_EQ(Done.Out, Stick +
                          ":BOARDS.TSV: the older five-column record (no checksums), not taken: another header, "
                          "skipped\n" +
                          Stick + ": 3 lines, 3 new, 0 torn\n" + Into(3));
  EXPECT_EQ(Db.Scalar("SELECT file FROM records WHERE line_number = 2 AND serial = 'SN-0001'"), Stick + ":BOARDS1.TSV");
}

// The image is read where it lies, through its partition table, and left byte for byte as it was.
TEST_P(RecordsTest, ReadsAStickImageInPlace) {
  const fs::path Image = Dir.Path() / "boardid.img";
  MakeStickImage(Image, {{"BOARDS.TSV", RecordText({A1, A2, A3.substr(0, 30)})}, {"README.TXT", "BoardId\r\n"}});
  const std::optional<std::string> Before = support::ReadFile(Image);
  const RunResult Done = Run({"import", Image.string()});
  EXPECT_EQ(Done.ExitCode, 0) << Done.Err;
  EXPECT_EQ(Done.Out, Image.string() + ": 3 lines, 2 new, 1 torn\n" + Image.string() +
                          ":BOARDS.TSV: torn: line 4 (not taken for boards)\n" + Into(2));
  EXPECT_TRUE(support::ReadFile(Image) == Before);
  EXPECT_EQ(Count(), "2");

  MakeStickImage(Image, {{"README.TXT", "BoardId\r\n"}});
  EXPECT_EQ(Run({"import", Image.string()}).Err,
            "boardid-records: " + Image.string() + ": no record file (BOARDS.TSV) in its root; nothing imported\n");
}

// A BoardId stick (its BOARDID.CFG in the root) that no board has booted from yet is one of the
// shift's sticks with nothing to add: the others are imported. Without BOARDID.CFG the path is
// taken for a mistake, as above.
TEST_P(RecordsTest, ImportsTheOthersBesideAStickNoBoardHasRunFrom) {
  const fs::path Image = Dir.Path() / "unused.img";
  MakeStickImage(Image, {{"BOARDID.CFG", "countdown = 5\r\n"}, {"README.TXT", "BoardId\r\n"}});
  Dir.Write("unused/boardid.cfg", "countdown = 5\n"); // a mounted stick may show its names in lower case
  Dir.Write("older/BOARDS.TSV", "time\tresult\tstatus\tversion\tserial\n2026-12-15T09:41:07\tPASS\t0x0\tA\tB\n");
  Dir.Write("older/BOARDID.CFG", "countdown = 5\n");
  const std::string Good = Put("good.tsv", {A1, A2});
  const std::string Unused = (Dir.Path() / "unused").string(), Older = (Dir.Path() / "older").string();
  const RunResult Done = Run({"import", Image.string(), Unused, Older, Good});
  EXPECT_EQ(Done.ExitCode, 0) << Done.Err;
  EXPECT_EQ(Done.Out, Image.string() + ": no board has recorded on this stick yet\n" + Unused +
                          ": no board has recorded on this stick yet\n" + Older +
                          ":BOARDS.TSV: the older five-column record (no checksums), not taken: another header, "
                          "skipped\n" +
                          Older + ": no board has recorded on this stick yet\n" + Image.string() +
                          ": 0 lines, 0 new, 0 torn\n" + Unused + ": 0 lines, 0 new, 0 torn\n" + Older +
                          ": 0 lines, 0 new, 0 torn\n" + Good + ": 2 lines, 2 new, 0 torn\n" + Into(2));
  EXPECT_EQ(Count(), "2");
}

TEST_P(RecordsTest, SaysHowEachVerbIsUsed) {
  struct Row {
    int Line;
    std::vector<std::string> Args;
    int Status;
    std::string Start; // of standard output, or of standard error for status 2
  } Rows[] = {
      {__LINE__, {"--help"}, 0, "usage: boardid-records [--db DATABASE] VERB [ARGS...]\n"},
      {__LINE__, {"import", "--help"}, 0, "usage: boardid-records [--db DATABASE] import PATH...\n"},
      {__LINE__, {"duplicates", "--help"}, 0, "usage: boardid-records [--db DATABASE] duplicates\n"},
      {__LINE__, {"report", "--help"}, 0, "usage: boardid-records [--db DATABASE] report --html FILE\n"},
      {__LINE__,
       {"serve", "--help"},
       0,
       "usage: boardid-records [--db DATABASE] serve (--token-file FILE | --no-token)"},
      {__LINE__, {"serve", "--no-token", "--frob"}, 2, "boardid-records: serve: unknown argument '--frob'"},
      {__LINE__, {}, 2, "boardid-records: no verb given (boardid-records --help)\n"},
      {__LINE__, {"frob"}, 2, "boardid-records: unknown verb 'frob' (boardid-records --help)\n"},
      {__LINE__, {"import"}, 2, "boardid-records: import needs a PATH"},
      {__LINE__, {"export"}, 2, "boardid-records: export needs --csv or --json (boardid-records --help)\n"},
      {__LINE__, {"export", "--xml"}, 2, "boardid-records: export needs --csv or --json"},
      {__LINE__, {"boards", "extra"}, 2, "boardid-records: boards takes no argument 'extra'"},
      {__LINE__, {"failures", "--help"}, 0, "usage: boardid-records [--db DATABASE] failures [--lines]\n"},
      {__LINE__, {"failures", "--counts"}, 2, "boardid-records: failures takes --lines or nothing, not '--counts'"},
      {__LINE__, {"failures", "--lines", "A"}, 2, "boardid-records: failures takes --lines or nothing, not 'A'"},
      {__LINE__, {"report", "page.html"}, 2, "boardid-records: report needs --html FILE"},
      {__LINE__, {"--db"}, 2, "boardid-records: --db needs a database"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const RunResult Done = Records(R.Args);
    EXPECT_EQ(Done.ExitCode, R.Status);
    const std::string &Said = R.Status == 2 ? Done.Err : Done.Out;
    EXPECT_EQ(Said.substr(0, R.Start.size()), R.Start);
  }
}

// A database made by the first schema (the line its own unique key, no summary tables) is
// migrated when it is opened: the same answers, and its lines are still the ones a stick brings.
TEST_P(RecordsTest, MigratesADatabaseOfTheFirstSchema) {
  Put("A", {A1, A2, A3, A4, A5, A6});
  Put("B", {B1, B2, B3, B4});
  ASSERT_EQ(Run({"import", "A", "B"}).ExitCode, 0);
  const RunResult Boards = Run({"boards"}), Duplicates = Run({"duplicates"});
  Db.Run("DROP TABLE identities; DROP TABLE identity_sticks; DROP TABLE merge_lock; DROP TABLE schema_version;"
         " DROP TABLE cloned; DROP TABLE moved;"
         " DROP INDEX records_key; DROP INDEX records_judged; ALTER TABLE records DROP COLUMN line_key;"
         " CREATE UNIQUE INDEX records_line ON records (line);"
         " CREATE INDEX records_identity ON records (version, serial, uuid, time);"
         " CREATE INDEX records_by_uuid ON records (uuid, version, serial) WHERE uuid_usable = 1");
  ASSERT_EQ(Db.Scalar("SELECT COUNT(*) FROM records"), "10");
  struct Row {
    int Line;
    std::vector<std::string> Args;
    RunResult Expected;
  } Rows[] = {
      {__LINE__, {"boards"}, Boards},
      {__LINE__, {"duplicates"}, Duplicates},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const RunResult Done = Run(R.Args);
    EXPECT_EQ(Done.ExitCode, R.Expected.ExitCode) << Done.Err;
    EXPECT_EQ(Done.Out, R.Expected.Out);
  }
  EXPECT_EQ(Run({"import", "A"}).Out, "A: 6 lines, 0 new, 0 torn\n" + Into(0));
  const std::string B5 = Line("2026-12-16T09:00:00", "PASS", "Rev 1.02", "SN-0200", UsableUuid(20), "ok");
  Put("B", {B1, B2, B3, B4, B5});
  EXPECT_EQ(Run({"import", "B"}).Out, "B: 5 lines, 1 new, 0 torn\n" + Into(1));
  EXPECT_EQ(Count(), "11");
  EXPECT_EQ(Db.Scalar("SELECT seen FROM identities WHERE serial = 'SN-0001' AND uuid = '" + UsableUuid(1) + "'"), "2");
}

// A database made before identities was kept in its key's order (a unique key beside SQLite's
// row numbers, a unique constraint on PostgreSQL) answers and grows as a new one does.
TEST_P(RecordsTest, AnEarlierIdentitiesTableAnswersAsANewOne) {
  Put("A", {A1, A2, A3, A4, A5, A6});
  Put("B", {B1, B2, B3});
  ASSERT_EQ(Run({"import", "A"}).ExitCode, 0);
  Db.Run(GetParam() == Backend::Sqlite
             ? "ALTER TABLE identities RENAME TO keyed;"
               " CREATE TABLE identities (identity TEXT NOT NULL UNIQUE, version TEXT, serial TEXT, uuid TEXT,"
               " result TEXT NOT NULL, check_word TEXT NOT NULL, first_seen TEXT, last_seen TEXT,"
               " seen BIGINT NOT NULL, sighted BIGINT NOT NULL, sighted_first TEXT, sighted_last TEXT, stick TEXT);"
               " INSERT INTO identities SELECT * FROM keyed; DROP TABLE keyed;"
               " CREATE INDEX identities_by_uuid ON identities (uuid) WHERE sighted > 0"
             : "ALTER TABLE identities DROP CONSTRAINT identities_pkey; ALTER TABLE identities ADD UNIQUE (identity)");
  const std::string Layout =
      GetParam() == Backend::Sqlite
          ? "SELECT COUNT(*) FROM sqlite_master WHERE name = 'identities' AND sql LIKE '%UNIQUE%'"
          : "SELECT COUNT(*) FROM pg_constraint WHERE conname = 'identities_identity_key'";
  ASSERT_EQ(Db.Scalar(Layout), "1");
  ASSERT_EQ(Run({"import", "B"}).ExitCode, 0);

  TestDatabase Fresh{GetParam()};
  ASSERT_EQ(Records({"--db", Fresh.Url(), "import", "A", "B"}, Dir.Path()).ExitCode, 0);
  ASSERT_EQ(Fresh.Scalar(Layout), "0"); // the two layouts compared
  for (const char *Verb : {"boards", "duplicates", "failures"}) {
    SCOPED_TRACE(Verb);
    const RunResult Earlier = Run({Verb}), New = Records({"--db", Fresh.Url(), Verb}, Dir.Path());
    EXPECT_EQ(Earlier.ExitCode, New.ExitCode) << Earlier.Err;
    EXPECT_EQ(Earlier.Out, New.Out);
  }
  EXPECT_EQ(Db.Scalar(Layout), "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto &Info) { return BackendName(Info.param); });

// ---- The database's own faults -----------------------------------------------------------------

// Another program holds the write lock: one line, status 2, and nothing of the import later.
TEST(RecordsDatabaseTest, ALockedSqliteDatabaseStopsTheImport) {
  support::TempDir Dir{"boardid-records-lock"};
  TestDatabase Db{Backend::Sqlite};
  Dir.Write("a.tsv", RecordText({A1}));
  ASSERT_EQ(Records({"--db", Db.Url(), "import", (Dir.Path() / "a.tsv").string()}).ExitCode, 0);
  Dir.Write("b.tsv", RecordText({B1, B2}));
  sqlite3 *Holder = nullptr;
  ASSERT_EQ(sqlite3_open(Db.Url().c_str(), &Holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(Holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const RunResult Done = Records({"--db", Db.Url(), "import", (Dir.Path() / "b.tsv").string()});
  sqlite3_exec(Holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(Holder);
  EXPECT_EQ(Done.ExitCode, 2);
  EXPECT_EQ(Done.Out, "");
  EXPECT_EQ(Done.Err,
            "boardid-records: " + Db.Url() + " is locked by another program (another import?): nothing was changed\n");
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM records"), "1");
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM imports"), "1");
}

TEST(RecordsDatabaseTest, ADatabaseThatCannotBeUsedIsOneLine) {
  support::TempDir Dir{"boardid-records-bad"};
  Dir.Write("a.tsv", RecordText({A1}));
  Dir.Write("not.sqlite", "this is not a database, it is text of some length to fill a page or so");
  const std::string Sticks = (Dir.Path() / "a.tsv").string(), NoServer = (Dir.Path() / "no-server").string();
  struct Row {
    int Line;
    std::string Database, Err;
  } Rows[] = {
      {__LINE__, "postgresql:///boards?host=" + NoServer,
       "boardid-records: cannot reach the database postgresql:///boards?host=" + NoServer +
           ": connection to server on socket \"" + NoServer + "/.s.PGSQL.5432\" failed: No such file or directory\n"},
      {__LINE__, "postgresql://station:secret@127.0.0.1:1/boards",
       "boardid-records: cannot reach the database postgresql://station:***@127.0.0.1:1/boards: connection to server "
       "at \"127.0.0.1\", port 1 failed: Connection refused\n"},
      {__LINE__, (Dir.Path() / "not.sqlite").string(),
       "boardid-records: " + (Dir.Path() / "not.sqlite").string() + ": file is not a database\n"},
      // A misspelt or unknown scheme is no SQLite file named like it.
      {__LINE__, "postgress://station:secret@db.plant/boards",
       "boardid-records: postgress://station:***@db.plant/boards: no database boardid-records knows"
       " (postgresql://... or postgres://... for PostgreSQL; an SQLite file of such a name as ./NAME)\n"},
      {__LINE__, "sqlite://boards.sqlite",
       "boardid-records: sqlite://boards.sqlite: no database boardid-records knows"
       " (postgresql://... or postgres://... for PostgreSQL; an SQLite file of such a name as ./NAME)\n"},
      {__LINE__, "PostgreSQL://db.plant/boards",
       "boardid-records: PostgreSQL://db.plant/boards: no database boardid-records knows"
       " (postgresql://... or postgres://... for PostgreSQL; an SQLite file of such a name as ./NAME)\n"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const RunResult Done = Records({"--db", R.Database, "import", Sticks}, Dir.Path());
    EXPECT_EQ(Done.ExitCode, 2);
    EXPECT_EQ(Done.Out, "");
    EXPECT_EQ(Done.Err, R.Err);
  }
  // Nothing was made where the tool ran.
  std::vector<std::string> Left;
  for (const fs::directory_entry &Entry : fs::directory_iterator(Dir.Path())) {
    Left.push_back(Entry.path().filename().string());
  }
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"a.tsv", "not.sqlite"}));
}

// The import's last line names the database it wrote, a server's without its password.
TEST(RecordsDatabaseTest, TheImportNamesTheDatabaseItWrote) {
  support::TempDir Dir{"boardid-records-into"};
  Dir.Write("a.tsv", RecordText({A1, A2}));
  TestDatabase Server{Backend::Postgres};
  // postgresql:///NAME?host=DIR&user=boardid: the cluster trusts its user, whatever password it gives.
  const std::string Url = Server.Url(), Name = Url.substr(14, Url.find('?') - 14),
                    Host = Url.substr(Url.find('?') + 1, Url.find('&') - Url.find('?') - 1);
  const std::string File = (Dir.Path() / "boards.sqlite").string();
  struct Row {
    int Line;
    std::string Database, Shown;
    unsigned New;
  } Rows[] = {
      {__LINE__, File, File, 2},
      {__LINE__, "postgresql://boardid:secret@/" + Name + "?" + Host, "postgresql://boardid:***@/" + Name + "?" + Host,
       2},
      {__LINE__, Url + "&password=secret&application_name=station3", Url + "&password=***&application_name=station3",
       0},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const RunResult Done = Records({"--db", R.Database, "import", "a.tsv"}, Dir.Path());
    EXPECT_EQ(Done.ExitCode, 0) << Done.Err;
    EXPECT_EQ(Done.Out, "a.tsv: 2 lines, " + std::to_string(R.New) + " new, 0 torn\n" + std::to_string(R.New) +
                            " new lines into " + R.Shown + "\n");
  }
}

// A stick image whose FAT volume the tools cannot read (its boot sector says 0 sectors per
// cluster) is refused with what went wrong, and nothing of the import is added.
TEST(RecordsDatabaseTest, AnImageWhoseVolumeCannotBeReadStopsTheImport) {
  support::TempDir Dir{"boardid-records-volume"};
  TestDatabase Db{Backend::Sqlite};
  Dir.Write("a.tsv", RecordText({A1}));
  const fs::path Image = Dir.Path() / "broken.img";
  MakeStickImage(Image, {{"BOARDS.TSV", RecordText({A2})}});
  std::string Bytes = support::ReadFile(Image).value_or("");
  ASSERT_GT(Bytes.size(), 2048u * 512 + 13);
  Bytes[2048 * 512 + 13] = 0; // the partition's boot sector: sectors per cluster
  support::WriteFile(Image, Bytes);
  const RunResult Done = Records({"--db", Db.Url(), "import", (Dir.Path() / "a.tsv").string(), Image.string()});
  EXPECT_EQ(Done.ExitCode, 2);
  EXPECT_EQ(Done.Out, "");
  const std::string Start = "boardid-records: " + Image.string() + ": its FAT volume cannot be read: mdir";
  EXPECT_EQ(Done.Err.substr(0, Start.size()), Start);
  EXPECT_EQ(Done.Err.substr(Done.Err.size() - 19), "; nothing imported\n");
  EXPECT_EQ(std::count(Done.Err.begin(), Done.Err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(Db.Url()));
}

// Two stations import overlapping sticks into one server at the same moment, several times
// over: every line is there once, and the stations' "new" counts add up to the lines.
TEST(RecordsDatabaseTest, ConcurrentImportsIntoPostgresLoseAndDoubleNothing) {
  support::TempDir Dir{"boardid-records-concurrent"};
  constexpr unsigned Boards = 3000, Shared = 1000;
  std::vector<std::string> First, Second;
  for (unsigned Index = 0; Index < Boards; ++Index) {
    char Serial[32];
    std::snprintf(Serial, sizeof Serial, "SN-%06u", Index);
    const std::string Board = Line("2026-12-15T09:41:07", "PASS", "Rev 1.02", Serial, UsableUuid(Index), "ok");
    // Board numbers below Shared are on both sticks, in opposite orders.
    if (Index < Shared || Index % 2 == 0) {
      First.push_back(Board);
    }
    if (Index < Shared || Index % 2 == 1) {
      Second.insert(Second.begin(), Board);
    }
  }
  Dir.Write("first.tsv", RecordText(First));
  Dir.Write("second.tsv", RecordText(Second));
  auto NewOf = [](const RunResult &Done) {
    const size_t Comma = Done.Out.find(" lines, ");
    std::string Digits;
    for (size_t At = Comma + 8; Comma != std::string::npos && At < Done.Out.size() && Done.Out[At] != ' '; ++At) {
      if (Done.Out[At] != ',') {
        Digits += Done.Out[At];
      }
    }
    return Digits.empty() ? -1L : std::stol(Digits);
  };
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    TestDatabase Db{Backend::Postgres};
    RunResult One, Two;
    std::thread Station([&] { One = Records({"--db", Db.Url(), "import", (Dir.Path() / "first.tsv").string()}); });
    Two = Records({"--db", Db.Url(), "import", (Dir.Path() / "second.tsv").string()});
    Station.join();
    ASSERT_EQ(One.ExitCode, 0) << One.Err;
    ASSERT_EQ(Two.ExitCode, 0) << Two.Err;
    EXPECT_EQ(NewOf(One) + NewOf(Two), (long)Boards);
    EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM records"), std::to_string(Boards));
    EXPECT_EQ(Db.Scalar("SELECT COUNT(DISTINCT line) FROM records"), std::to_string(Boards));
    EXPECT_EQ(Db.Scalar("SELECT SUM(new_lines) FROM imports"), std::to_string(Boards));
  }
}

} // namespace
