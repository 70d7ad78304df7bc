// One table of board pairs through every side that judges them: the board at the stick, the host's import and
// duplicates, and the line server's answer to a post. On every row they give the second board one verdict.
#include <optional>
#include <string>
#include <vector>

#include "tests/station/RecordFixture.h"
#include "tools/records/Queries.h"
#include "tools/records/RecordFile.h"
#include "tools/records/Store.h"

namespace {

const std::string UUID_A = "4C4C4544-0033-1010-8044-B4C04F4E3332", UUID_B = "4C4C4544-0033-1010-8044-B4C04F4E3333";
const std::string UUID_ZERO = "00000000-0000-0000-0000-000000000000";

struct BoardOf {
  const char *Version, *Serial;
  std::optional<std::string> Uuid;
};

struct PairRow {
  int Line;
  std::string Choices; // the line's BOARDID.CFG
  BoardOf First, Second;
  std::string Verdict; // the second board's result and check, on every side
};

const PairRow PAIRS[] = {
    {__LINE__, "", {"1.0", "SN-1", UUID_A}, {"1.0", "SN-2", UUID_B}, "PASS ok"},
    {__LINE__, "", {"1.0", "SN-1", UUID_A}, {"1.0", "SN-1", UUID_A}, "PASS repeat"},
    {__LINE__, "", {"1.0", "SN-1", UUID_A}, {"1.0", "SN-1", UUID_B}, "FAIL clone"},
    {__LINE__, "", {"1.0", "SN-1", UUID_ZERO}, {"1.0", "SN-1", UUID_B}, "PASS repeat"},
    {__LINE__, "", {"1.0", "SN-1", std::nullopt}, {"1.0", "SN-1", UUID_B}, "PASS repeat"},
    {__LINE__, "", {"1.0", "SN-1 ", UUID_A}, {"1.0", "SN-1", UUID_B}, "FAIL clone"},
    {__LINE__, "", {"Rev A", "SN-1", UUID_A}, {"Rev B", "SN-1", UUID_B}, "PASS ok"},
    {__LINE__, "", {"1.0", "Default string", UUID_A}, {"1.0", "Default string", UUID_B}, "FAIL placeholder"},
    // Strings that speak for no identity never make a clone, whatever require says.
    {__LINE__, "require = none\n", {nullptr, nullptr, UUID_A}, {nullptr, nullptr, UUID_B}, "PASS anonymous"},
    {__LINE__,
     "require = none\n",
     {"1.0", "Default string", UUID_A},
     {"1.0", "Default string", UUID_B},
     "PASS anonymous"},
    {__LINE__, "require = version\n", {"1.0", "0", UUID_A}, {"1.0", "0", UUID_B}, "PASS anonymous"},
    {__LINE__, "require = version\n", {"1.0", "SN-1", UUID_A}, {"1.0", "SN-1", UUID_B}, "FAIL clone"},
    // The line's own placeholders and serial shape, on the board and at the server alike.
    {__LINE__, "placeholder = Line SN\n", {"1.0", "Line SN", UUID_A}, {"1.0", "line  sn", UUID_B}, "FAIL placeholder"},
    {__LINE__,
     "require = none\nplaceholder = Line SN\n",
     {"1.0", "Line SN", UUID_A},
     {"1.0", "Line SN", UUID_B},
     "PASS anonymous"},
    {__LINE__, "serial = SN-?\n", {"1.0", "SN-1", UUID_A}, {"1.0", "XY-1", UUID_B}, "FAIL pattern"},
    {__LINE__, "serial = SN-?\n", {"1.0", "SN-1", UUID_A}, {"1.0", "SN-1", UUID_B}, "FAIL clone"},
};

// The record step's fixture: each board of a row placed in the table and recorded in turn.
class SharedVerdictTest : public RecordStepTest {
protected:
  // One board's run on the stick with the line's choices; the line it recorded.
  std::string RunBoard(const BoardOf &Board, const LINE_CHOICES &Choices) {
    Fw.SetClock(BoardTime(2026, 12, 15, 9, 41, (UINT8)Second++)); // each board's line is its own
    if (Board.Version == nullptr) {
      PlaceBoard(Fw, {{nullptr, nullptr}}, Board.Uuid);
    } else {
      PlaceBoard(Fw, {{Board.Version, Board.Serial}}, Board.Uuid);
    }
    const std::string Version = Board.Version ? Board.Version : "", Serial = Board.Serial ? Board.Serial : "";
    WriteFile("SN.txt", Version);
    WriteFile("PN.txt", Serial);
    Record(EFI_SUCCESS, Version.c_str(), Serial.c_str(), true, true, Choices);
    const std::string Record = ReadFile("BOARDS.TSV").value_or("");
    const size_t Start = Record.size() < 2 ? 0 : Record.rfind('\n', Record.size() - 2) + 1;
    return Record.substr(Start, Record.size() - Start - 1);
  }

  // The result and check of a record line.
  static std::string VerdictOf(const std::string &Line) {
    std::vector<std::string> Fields(1);
    for (const char Char : Line) {
      if (Char == '\t') {
        Fields.emplace_back();
      } else {
        Fields.back() += Char;
      }
    }
    return Fields.size() > RecordCheck ? Fields[RecordResult] + " " + Fields[RecordCheck] : Line;
  }

  unsigned Second = 0;

  std::unique_ptr<records::Store> FreshStore(const std::string &Name) {
    const std::filesystem::path Path = Root / (Name + ".sqlite");
    std::filesystem::remove(Path);
    std::unique_ptr<records::Store> Db = records::OpenStore(Path.string(), records::OpenFor::Import);
    records::EnsureSchema(*Db);
    return Db;
  }
};

TEST_F(SharedVerdictTest, TheBoardTheImportAndTheServerGiveOneVerdict) {
  for (const PairRow &Row : PAIRS) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    ASSERT_TRUE(ParseLineChoices(Row.Choices.data(), Row.Choices.size(), &Choices, &Fault));

    // The board: both boards on one stick, the second judged against the first's line.
    std::filesystem::remove(Root / "BOARDS.TSV");
    const std::string FirstLine = RunBoard(Row.First, Choices);
    const std::string SecondLine = RunBoard(Row.Second, Choices);
    EXPECT_EQ(VerdictOf(SecondLine), Row.Verdict) << "the board";
    const std::string Stick = ReadFile("BOARDS.TSV").value_or("");

    // The second board alone on a stick of its own: the line it would post to the server.
    std::filesystem::remove(Root / "BOARDS.TSV");
    const std::string AloneLine = RunBoard(Row.Second, Choices);

    // The host: the stick imported; duplicates lists the identity exactly when the board said clone.
    std::string Why;
    const std::optional<records::RecordFile> File = records::ReadRecordFile(Stick, Why);
    ASSERT_TRUE(File) << Why;
    std::unique_ptr<records::Store> Imported = FreshStore("imported");
    records::ImportRecords(*Imported, {{"stick", {{"BOARDS.TSV", *File}}}}, [](uint64_t) {});
    const bool Clone = Row.Verdict == "FAIL clone";
    EXPECT_EQ(!records::Clones(*Imported).Rows.empty(), Clone) << "duplicates";

    // The server: the first board's line, then the second's as it would post it.
    std::unique_ptr<records::Store> Posted = FreshStore("posted");
    records::PostVerdict Verdict;
    for (const std::string *Line : {&FirstLine, &AloneLine}) {
      const std::optional<records::RecordFile> One =
          records::ReadRecordFile(std::string(RECORD_HEADER) + *Line + "\n", Why);
      ASSERT_TRUE(One && One->Rows.size() == 1) << Why;
      Verdict = records::PostRecord(*Posted, One->Rows[0], "10.0.2.15",
                                    std::chrono::steady_clock::now() + std::chrono::minutes(1), &Choices);
    }
    EXPECT_EQ(Verdict.Result + " " + Verdict.Check, Row.Verdict) << "the server: " << Verdict.Answer;
  }
}

// A board that judged without the line's choices (a stick with an older BOARDID.CFG) still meets
// them at the server, which judges by the BOARDID.CFG it serves.
TEST_F(SharedVerdictTest, TheServerJudgesByTheChoicesItServes) {
  const struct {
    int Line;
    std::string Served;
    std::string Verdict;
  } Rows[] = {
      {__LINE__, "", "PASS ok"},
      {__LINE__, "placeholder = Line SN\n", "FAIL placeholder"},
      {__LINE__, "serial = SN-*\n", "FAIL pattern"},
      {__LINE__, "require = version\nserial = SN-*\n", "PASS anonymous"},
  };
  const BoardOf Board = {"1.0", "Line SN", UUID_A};
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LINE_CHOICES Served = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    ASSERT_TRUE(ParseLineChoices(Row.Served.data(), Row.Served.size(), &Served, &Fault));
    std::filesystem::remove(Root / "BOARDS.TSV");
    const std::string Line = RunBoard(Board, DEFAULT_LINE_CHOICES);
    std::string Why;
    const std::optional<records::RecordFile> One =
        records::ReadRecordFile(std::string(RECORD_HEADER) + Line + "\n", Why);
    ASSERT_TRUE(One && One->Rows.size() == 1) << Why;
    std::unique_ptr<records::Store> Posted = FreshStore("served");
    const records::PostVerdict Verdict = records::PostRecord(
        *Posted, One->Rows[0], "10.0.2.15", std::chrono::steady_clock::now() + std::chrono::minutes(1), &Served);
    EXPECT_EQ(Verdict.Result + " " + Verdict.Check, Row.Verdict) << Verdict.Answer;
  }
}

} // namespace
