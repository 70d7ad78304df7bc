// The record step's stages, each alone: finding the record over every file of ours, the verdict, composing a line,
// appending it, and sealing it in place.
#include <optional>
#include <string>
#include <vector>

#include "tests/station/RecordFixture.h"

namespace {

class RecordStagesTest : public RecordStepTest {
protected:
  // What the judge stage hands on for a board whose files hold Version and Serial as meant and
  // that nothing failed so far.
  static RECORD_JUDGEMENT Judged(const std::string &Version, const std::string &Serial,
                                 const std::string &Uuid = GOOD_UUID) {
    RECORD_JUDGEMENT J = {};
    J.Failed = RECORD_CHECK_COUNT;
    J.FilesHold = TRUE;
    const auto Set = [](RECORD_FIELD_TEXT &Field, const std::string &Text) {
      Field.Length = Text.copy(Field.Text, sizeof Field.Text);
    };
    for (const auto &[File, Text] : {std::pair{&J.Files[0], &Version}, std::pair{&J.Files[1], &Serial}}) {
      File->Size = Text->copy(File->Bytes, sizeof File->Bytes);
    }
    Set(J.Time, TIME);
    Set(J.Version, Version);
    Set(J.Serial, Serial);
    Set(J.Uuid, Uuid);
    return J;
  }

  void RemoveRecords() {
    std::filesystem::remove(Root / "BOARDS.TSV");
    for (int N = 1; N <= 9; ++N) {
      std::filesystem::remove(Root / ("BOARDS" + std::to_string(N) + ".TSV"));
    }
  }

  static std::string Name(UINTN Alternate) {
    return Alternate == 0 ? "BOARDS.TSV" : "BOARDS" + std::to_string(Alternate) + ".TSV";
  }
};

const std::string OTHER_UUID = "11111111-2222-3333-4444-555555555555";
const std::string OLDER = "time\tresult\tstatus\tversion\tserial\n";

std::string Earlier(const std::string &Result, const std::string &Uuid, const std::string &Check = "ok") {
  return Sealed("2026-12-01T07:00:00\t" + Result + "\t0x0\t1.0\tS123\t" + Uuid + "\t" + Check);
}

// Every BOARDS*.TSV of ours counts for this identity, wherever the line goes: the first file
// that is ours or new takes it, and only its torn lines are named.
TEST_F(RecordStagesTest, FindsThisIdentityInEveryRecordOfOurs) {
  const std::string Torn = "2026-12-14T17:02:11\tPASS\t0x0\t1.0\tS1";
  struct Row {
    int Line;
    std::vector<std::pair<UINTN, std::string>> Files; // BOARDSn.TSV and what it holds
    UINTN Takes;
    bool Clone, Repeat;
    std::string Said;
  } Rows[] = {
      {__LINE__, {}, 0, false, false, ""},
      // BOARDS.TSV was foreign when this board was recorded in BOARDS1.TSV; it is ours again now.
      {__LINE__,
       {{0, HEADER}, {1, HEADER + Earlier("PASS", OTHER_UUID)}},
       0,
       true,
       false,
       "A clone: Version '1.0' and Serial Number 'S123' were recorded at 2026-12-01T07:00:00 for a board with System "
       "UUID " +
           OTHER_UUID + "\n"},
      {__LINE__,
       {{0, HEADER}, {1, HEADER + Earlier("PASS", GOOD_UUID)}},
       0,
       false,
       true,
       "A repeat: this Version and Serial Number were recorded at 2026-12-01T07:00:00 for this board's System UUID\n"},
      // Past a gap, and past a file that takes the line.
      {__LINE__,
       {{0, OLDER}, {1, HEADER}, {5, HEADER + Earlier("PASS", OTHER_UUID)}},
       1,
       true,
       false,
       "fs0:\\BOARDS.TSV has another header: this board's record goes to fs0:\\BOARDS1.TSV\nA clone: Version '1.0' and "
       "Serial Number 'S123' were recorded at 2026-12-01T07:00:00 for a board with System UUID " +
           OTHER_UUID + "\n"},
      // A file with another header holds no board of ours; FAIL lines, unconfirmed ones too, are no
      // earlier board; a torn line elsewhere is not named.
      {__LINE__, {{0, HEADER}, {2, OLDER + Earlier("PASS", OTHER_UUID)}}, 0, false, false, ""},
      {__LINE__, {{0, HEADER}, {3, HEADER + Earlier("FAIL", OTHER_UUID, "unconfirmed")}}, 0, false, false, ""},
      {__LINE__,
       {{0, HEADER + Torn}, {1, HEADER + Torn + "\n"}},
       0,
       false,
       false,
       "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"},
      {__LINE__,
       {{0, OLDER}, {1, HEADER + Torn}, {2, HEADER + Torn}},
       1,
       false,
       false,
       "fs0:\\BOARDS.TSV has another header: this board's record goes to fs0:\\BOARDS1.TSV\nfs0:\\BOARDS1.TSV line 2 "
       "is torn or edited: not taken for a board\n"},
  };
  const RECORD_JUDGEMENT Judgement = Judged("1.0", "S123");
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    RemoveRecords();
    for (const auto &[Alternate, Text] : Row.Files) {
      WriteFile(Name(Alternate), Text);
    }
    Fw.ConOut().Clear();
    RECORD_PLACE Place;
    StationFindRecord(&Judgement, &DEFAULT_LINE_CHOICES, &Place);
    EXPECT_EQ(Place.State, RecordPlaceFound);
    EXPECT_EQ(Place.Alternate, Row.Takes);
    EXPECT_EQ(sim::ToUtf8(Place.Path), "fs0:\\" + Name(Row.Takes));
    EXPECT_EQ((bool)Place.Earlier.Clone, Row.Clone);
    EXPECT_EQ((bool)Place.Earlier.Repeat, Row.Repeat);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said));
    StationReleaseRecordPlace(&Place);
  }
  RemoveRecords();
}

// A file of ours that cannot be read leaves this identity unsearched: no line goes anywhere.
TEST_F(RecordStagesTest, AnUnreadableRecordOfOursIsNamed) {
  WriteFile("BOARDS.TSV", HEADER);
  std::filesystem::create_directory(Root / "BOARDS4.TSV");
  const RECORD_JUDGEMENT Judgement = Judged("1.0", "S123");
  RECORD_PLACE Place;
  StationFindRecord(&Judgement, &DEFAULT_LINE_CHOICES, &Place);
  EXPECT_EQ(Place.State, RecordUnreadable);
  EXPECT_EQ(Place.Alternate, 4u);
  EXPECT_EQ(Fw.ConOut().Utf8(), CrLf("Failed to read the record fs0:\\BOARDS4.TSV (Unsupported)\n"));
  StationReleaseRecordPlace(&Place);
  std::filesystem::remove_all(Root / "BOARDS4.TSV");
}

// The verdict a board earns on its own, and the line composed of it.
TEST_F(RecordStagesTest, ComposesTheLineOfTheVerdict) {
  struct Row {
    int Line;
    RECORD_CHECK Failed;
    bool Anonymous, UuidUnusable, Repeat, Clone;
    std::string Line_; // result and check
  } Rows[] = {
      {__LINE__, RECORD_CHECK_COUNT, false, false, false, false, "PASS\tok"},
      {__LINE__, RECORD_CHECK_COUNT, false, true, false, false, "PASS\tuuid"},
      {__LINE__, RECORD_CHECK_COUNT, false, true, true, false, "PASS\trepeat"},
      {__LINE__, RECORD_CHECK_COUNT, true, true, false, false, "PASS\tanonymous"},
      {__LINE__, RECORD_CHECK_COUNT, false, false, true, true, "FAIL\tclone"},
      {__LINE__, CheckPlaceholder, false, false, false, true, "FAIL\tplaceholder"},
      {__LINE__, CheckUuid, false, true, false, true, "FAIL\tclone"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    RECORD_JUDGEMENT Judgement = Judged("Rev\t1", "S-1");
    Judgement.Failed = Row.Failed;
    Judgement.Anonymous = Row.Anonymous;
    Judgement.UuidUnusable = Row.UuidUnusable;
    RECORD_PLACE Place = {};
    Place.Earlier.Repeat = Row.Repeat;
    Place.Earlier.Clone = Row.Clone;
    const RECORD_VERDICT Verdict = StationJudgedVerdict(&Judgement, &Place);
    RECORD_LINE Line;
    StationComposeLine(&Judgement, Verdict, &Line);
    const std::string Result = Row.Line_.substr(0, 4), Check = Row.Line_.substr(5);
    EXPECT_EQ((bool)Verdict.Pass, Result == "PASS");
    EXPECT_EQ(std::string(Line.Bytes, Line.Length),
              Sealed(TIME + "\t" + Result + "\t0x0\tRev\t1\tS-1\t" + GOOD_UUID + "\t" + Check));
  }
}

// Where the line lands: after the header of a new file, or the line feed that ends a torn last
// line; and a whole line that could be neither kept nor undone stands as the FAIL it is.
TEST_F(RecordStagesTest, AppendsTheLineAndSaysWhereItIs) {
  const std::string Line = Sealed(TIME + "\tFAIL\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tunconfirmed");
  const std::string Before = Earlier("FAIL", GOOD_UUID, "unconfirmed");
  struct Row {
    int Line;
    std::optional<std::string> Text;
    sim::FileFaults Faults;
    UINT64 LineAt;
    UINTN Number;
    std::string After, Said;
  } Rows[] = {
      {__LINE__, std::nullopt, {}, HEADER.size(), 2, HEADER + Line, ""},
      {__LINE__, HEADER + Before, {}, HEADER.size() + Before.size(), 3, HEADER + Before + Line, ""},
      {__LINE__,
       HEADER + "torn",
       {},
       HEADER.size() + 5,
       3,
       HEADER + "torn\n" + Line,
       "fs0:\\BOARDS.TSV line 2 is torn or edited: not taken for a board\n"},
      {__LINE__, HEADER, FaultsWith([](auto &F) { F.FailFlushNumber = 1, F.FailSetInfoNumber = 1; }), HEADER.size(), 2,
       HEADER + Line, "Failed to write the record fs0:\\BOARDS.TSV (Device Error): the line stands as FAIL\n"},
  };
  const RECORD_JUDGEMENT Judgement = Judged("1.0", "S123");
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    RemoveRecords();
    if (Row.Text) {
      WriteFile("BOARDS.TSV", *Row.Text);
    }
    Fw.ConOut().Clear();
    RECORD_PLACE Place;
    StationFindRecord(&Judgement, &DEFAULT_LINE_CHOICES, &Place);
    RECORD_LINE Composed;
    StationComposeLine(&Judgement, {FALSE, CheckUnconfirmed}, &Composed);
    Fw.Faults(u"fs0:") = Row.Faults;
    RECORD_APPENDED Appended;
    StationAppendLine(&Place, &Composed, &Appended);
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    EXPECT_EQ(Appended.LineAt, Row.LineAt);
    EXPECT_EQ(Appended.LineNumber, Row.Number);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), Row.After);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said));
    StationReleaseRecordPlace(&Place);
  }
  RemoveRecords();
}

// The seal under each fault of its steps, and pairs of them: the final line read back in place,
// else the provisional line as it was, else nothing of the line. Never the final line behind a
// failed seal.
TEST_F(RecordStagesTest, SealsInPlaceOrPutsTheProvisionalLineBack) {
  const std::string Before = HEADER + Earlier("PASS", GOOD_UUID);
  const std::string Provisional = Sealed(TIME + "\tFAIL\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tunconfirmed");
  const std::string Final = Sealed(TIME + "\tPASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok");
  struct Row {
    int Line;
    sim::FileFaults Faults;
    RECORD_SEAL_STATE State;
    std::string After; // after Before
  } Rows[] = {
      {__LINE__, {}, RecordSealed, Final},
      // Before its write: nothing changed.
      {__LINE__, FaultsWith([](auto &F) { F.FailOpenNumber = 1; }), RecordUntouched, Provisional},
      // After it: the write itself, short or failed, the cut to its end, the flush, the close, the
      // read-back's open.
      {__LINE__, FaultsWith([](auto &F) { F.FailWriteNumber = 1; }), RecordRestored, Provisional},
      {__LINE__, FaultsWith([](auto &F) { F.FailWriteNumber = 1, F.Status = EFI_SUCCESS, F.WriteKeeps = 10; }),
       RecordRestored, Provisional},
      {__LINE__, FaultsWith([](auto &F) { F.FailSetInfoNumber = 1; }), RecordRestored, Provisional},
      {__LINE__, FaultsWith([](auto &F) { F.FailFlushNumber = 1; }), RecordRestored, Provisional},
      // (An open by shell path closes the volume's root first: the file's own close is the second.)
      {__LINE__, FaultsWith([](auto &F) { F.FailCloseNumber = 2; }), RecordRestored, Provisional},
      {__LINE__, FaultsWith([](auto &F) { F.FailOpenNumber = 2; }), RecordRestored, Provisional},
      // The restore fails too: the file is cut back to the line's start.
      {__LINE__, FaultsWith([](auto &F) { F.FailSetInfoNumber = 1, F.FailWriteNumber = 2; }), RecordCutBack, ""},
      {__LINE__, FaultsWith([](auto &F) { F.FailFlushNumber = 1, F.FailOpenNumber = 2; }), RecordCutBack, ""},
      {__LINE__, FaultsWith([](auto &F) { F.FailCloseNumber = 2, F.FailSetInfoNumber = 2; }), RecordCutBack, ""},
      // And the cut-back as well: the line is left as the seal wrote it, and said so.
      {__LINE__, FaultsWith([](auto &F) { F.FailFlushNumber = 1, F.FailOpenNumber = 2, F.FailOpenCalls = 2; }),
       RecordLeftAsIs, Final},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    WriteFile("BOARDS.TSV", Before + Provisional);
    RECORD_LINE P = {}, F = {};
    P.Length = Provisional.copy(P.Bytes, sizeof P.Bytes);
    F.Length = Final.copy(F.Bytes, sizeof F.Bytes);
    Fw.Faults(u"fs0:") = Row.Faults;
    RECORD_SEALED Sealed;
    StationSealLine(u"fs0:\\BOARDS.TSV", Before.size(), &P, &F, &Sealed);
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    EXPECT_EQ(Sealed.State, Row.State);
    EXPECT_EQ(Sealed.Status == EFI_SUCCESS, Row.State == RecordSealed);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), Before + Row.After);
  }
}

} // namespace
