// The board's label scanned at the station: the question, the keys up to Enter within label-seconds, the comparison
// with the string read back, and its place among the checks.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/station/RecordFixture.h"

namespace {

constexpr UINT64 SECOND = 10000000;
constexpr UINT64 HALF_SECOND = SECOND / 2;

const std::string ASK_SERIAL = "Scan the board's label (its Serial Number), then Enter: ";
const std::string ASK_VERSION = "Scan the board's label (its Version), then Enter: ";

// Keys, each text typed at once at its time from the stage's start.
using TYPED = std::vector<std::pair<UINT64, std::u16string>>;

LINE_CHOICES LabelChoices(UINT8 Label, UINTN Seconds) {
  LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
  Choices.Label = Label;
  Choices.LabelSeconds = Seconds;
  return Choices;
}

class LabelTest : public RecordStepTest {
protected:
  void Type(const TYPED &Keys, UINT64 Start) {
    for (const auto &[At, Text] : Keys) {
      for (char16_t Char : Text) {
        Fw.QueueKey(EFI_INPUT_KEY{0, Char}, Start + At);
      }
    }
  }

  // The judge stage on the board's files as the application left them, then the label stage alone.
  RECORD_JUDGEMENT JudgeThenLabel(const std::string &Version, const std::string &Serial, const LINE_CHOICES &Choices) {
    Board({{Version.c_str(), Serial.c_str()}});
    WriteFile("SN.txt", Version);
    WriteFile("PN.txt", Serial);
    const RUN_OUTCOME Outcome = {EFI_SUCCESS, {{u"SN.txt", Version.c_str(), true}, {u"PN.txt", Serial.c_str(), true}}};
    RECORD_JUDGEMENT Judgement = {};
    StationJudgeRun(&Outcome, &Choices, &Judgement);
    Fw.ConOut().Clear();
    StationJudgeLabel(&Choices, &Judgement);
    return Judgement;
  }

  // Keys a row typed and the board never read are gone before the next row.
  void ForgetKeys() {
    Fw.SystemTable()->BootServices->Stall(1000000);
    Fw.SystemTable()->ConIn->Reset(Fw.SystemTable()->ConIn, FALSE);
  }
};

// The text up to Enter, trimmed, is the string read back, or the board fails "label" with both
// texts one above the other; no Enter within label-seconds fails it too. The record keeps the
// text as scanned. A board failed already, or a line without a label, is asked nothing.
TEST_F(LabelTest, TheScannedLabelIsTheBoardsString) {
  const std::string Long = "SN-0123456789abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789xy";
  const std::u16string Long16(Long.begin(), Long.end());
  ASSERT_EQ(Long.size(), LABEL_BYTES);
  struct Row {
    int Line;
    UINT8 Label;
    UINTN Seconds;
    std::string Serial; // the board's, whose Version is 1.0
    TYPED Keys;
    bool Fails;
    std::string Recorded; // the judgement's Label field
    std::string Out;
    UINT64 Waited; // on the simulated clock
  } Rows[] = {
      {__LINE__,
       LabelSerial,
       120,
       "S123",
       {{HALF_SECOND, u"S123\r"}},
       false,
       "S123",
       ASK_SERIAL + "S123\n",
       HALF_SECOND},
      {__LINE__,
       LabelVersion,
       120,
       "S123",
       {{HALF_SECOND, u"1.0\r"}},
       false,
       "1.0",
       ASK_VERSION + "1.0\n",
       HALF_SECOND},
      // Trimmed on both sides, as every string rule trims; an LF ends the text as CR does.
      {__LINE__,
       LabelSerial,
       120,
       "S123 ",
       {{HALF_SECOND, u" S123\t\n"}},
       false,
       " S123",
       ASK_SERIAL + " S123\n",
       HALF_SECOND},
      // A person's typing: Backspace takes the last character back, on the screen too.
      {__LINE__,
       LabelSerial,
       120,
       "S123",
       {{HALF_SECOND, u"S12x\b3\r"}},
       false,
       "S123",
       ASK_SERIAL + "S12x\b \b3\n",
       HALF_SECOND},
      // Keys that are no printable ASCII are passed over; keys typed before the question are no
      // answer to it.
      {__LINE__,
       LabelSerial,
       120,
       "S123",
       {{0, u"S999\r"},
        {HALF_SECOND, u"S1\x7f"
                      u"2\u00e93\x1b\r"}},
       false,
       "S123",
       ASK_SERIAL + "S123\n",
       HALF_SECOND},
      {__LINE__,
       LabelSerial,
       120,
       "S123",
       {{HALF_SECOND, u"S124\r"}},
       true,
       "S124",
       ASK_SERIAL + "S124\nThe label scanned is not this board's Serial Number:\nLabel    'S124'\nSerial   'S123'\n",
       HALF_SECOND},
      {__LINE__,
       LabelVersion,
       120,
       "S123",
       {{HALF_SECOND, u"S123\r"}},
       true,
       "S123",
       ASK_VERSION + "S123\nThe label scanned is not this board's Version:\nLabel    'S123'\nVersion  '1.0'\n",
       HALF_SECOND},
      // A lone "-" is recorded as the record writes it, never as "no value".
      {__LINE__,
       LabelSerial,
       120,
       "S123",
       {{HALF_SECOND, u"-\r"}},
       true,
       "\\x2D",
       ASK_SERIAL + "-\nThe label scanned is not this board's Serial Number:\nLabel    '\\x2D'\nSerial   'S123'\n",
       HALF_SECOND},
      // At most the field's length is taken: a longer text is never cut into a match.
      {__LINE__,
       LabelSerial,
       120,
       Long,
       {{HALF_SECOND, Long16 + u"Z\r"}},
       true,
       Long,
       ASK_SERIAL + Long + "\nThe label scanned is not this board's Serial Number:\nLabel    '" + Long +
           "' cut from a text of 80 characters, longer than any string recorded\nSerial   '" + Long + "'\n",
       HALF_SECOND},
      {__LINE__,
       LabelSerial,
       120,
       Long,
       {{HALF_SECOND, Long16 + u"Z\b\r"}},
       false,
       Long,
       ASK_SERIAL + Long + "\n",
       HALF_SECOND},
      // No Enter in time: a scanner without its Enter suffix leaves its text on the screen.
      {__LINE__,
       LabelSerial,
       2,
       "S123",
       {},
       true,
       "-",
       ASK_SERIAL + "\nNo label scanned within 2 seconds\n",
       2 * SECOND},
      {__LINE__,
       LabelSerial,
       1,
       "S123",
       {{HALF_SECOND, u"S123\t"}},
       true,
       "-",
       ASK_SERIAL + "S123\nNo label scanned within 1 second: 'S123' came without an Enter\n",
       SECOND},
      // Nothing asked.
      {__LINE__, LabelNone, 120, "S123", {}, false, "-", "", 0},
      {__LINE__, LabelSerial, 120, "To Be Filled By O.E.M.", {}, true, "-", "", 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const UINT64 Start = Fw.Now();
    Type(Row.Keys, Start);
    const RECORD_JUDGEMENT Judgement = JudgeThenLabel("1.0", Row.Serial, LabelChoices(Row.Label, Row.Seconds));
    EXPECT_EQ(Judgement.Failed != RECORD_CHECK_COUNT, Row.Fails);
    if (Row.Fails && !Row.Out.empty()) {
      EXPECT_EQ(Judgement.Failed, CheckLabel);
    }
    EXPECT_EQ(std::string(Judgement.Label.Text, Judgement.Label.Length), Row.Recorded);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Out));
    EXPECT_EQ(Fw.Now() - Start, Row.Waited);
    ForgetKeys();
  }
}

// A keyboard that cannot be read, or a wait that could not be bounded, fails the board "label"
// with the reason, and leaves no event behind (the fixture's end-of-test check).
TEST_F(LabelTest, AKeyboardThatCannotBeReadFailsTheLabel) {
  struct Row {
    int Line;
    std::optional<sim::Service> Failing;
    size_t Call; // 1-based, of that service from the stage's start
    bool NoKeyboard;
    std::string Out;
  } Rows[] = {
      {__LINE__, sim::Service::SetTimer, 1, false,
       "The board's label could not be read from the keyboard (Device Error)\n"},
      // The first read drops what waits before the question; the second reads the answer.
      {__LINE__, sim::Service::ReadKeyStroke, 2, false,
       ASK_SERIAL + "\nThe board's label could not be read from the keyboard (Device Error)\n"},
      {__LINE__, std::nullopt, 0, true, "The board's label could not be read from the keyboard (Not Found)\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Type({{HALF_SECOND, u"S123\r"}}, Fw.Now());
    if (Row.Failing) {
      Fw.FailServiceCall(*Row.Failing, Row.Call, EFI_DEVICE_ERROR);
    }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *const In = Fw.SystemTable()->ConIn;
    if (Row.NoKeyboard) {
      Fw.SystemTable()->ConIn = nullptr;
    }
    const RECORD_JUDGEMENT Judgement = JudgeThenLabel("1.0", "S123", LabelChoices(LabelSerial, 120));
    Fw.SystemTable()->ConIn = In;
    EXPECT_EQ(Judgement.Failed, CheckLabel);
    EXPECT_EQ(std::string(Judgement.Label.Text, Judgement.Label.Length), "-");
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Out));
    ForgetKeys();
  }
}

// In the record step the label comes after the string checks and before the clone check: a
// board failed by its strings is asked nothing, a wrong label fails a board before it could be
// taken for a clone, and the line carries "label".
TEST_F(LabelTest, TheLabelIsJudgedAfterTheStringsAndBeforeTheClone) {
  const std::string Earlier =
      Sealed("2026-12-01T07:00:00\tPASS\t0x0\t1.0\tS123\t11111111-2222-3333-4444-555555555555\tok");
  struct Row {
    int Line;
    std::string Serial;
    bool EarlierClone; // the record holds S123 with another UUID
    std::u16string Typed;
    std::string Fields; // the line's result and check
    std::string Said;   // a line the console shows
  } Rows[] = {
      {__LINE__, "S123", false, u"S123\r", "PASS\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tok", "BOARDID RESULT PASS 0x0"},
      {__LINE__, "S123", false, u"S321\r", "FAIL\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tlabel", "Label    'S321'"},
      {__LINE__, "S123", true, u"S123\r", "FAIL\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tclone", "A clone: Version '1.0'"},
      {__LINE__, "S123", true, u"S321\r", "FAIL\t0x0\t1.0\tS123\t" + GOOD_UUID + "\tlabel", "Serial   'S123'"},
      {__LINE__, "00000", false, u"00000\r", "FAIL\t0x0\t1.0\t00000\t" + GOOD_UUID + "\tunprogrammed",
       "Serial Number is not programmed: '00000'"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    if (Row.EarlierClone) {
      WriteFile("BOARDS.TSV", HEADER + Earlier);
    }
    Board({{"1.0", Row.Serial.c_str()}});
    Type({{HALF_SECOND, Row.Typed}}, Fw.Now());
    WriteFile("SN.txt", "1.0");
    WriteFile("PN.txt", Row.Serial);
    const EFI_STATUS Status =
        Record(EFI_SUCCESS, "1.0", Row.Serial.c_str(), true, true, LabelChoices(LabelSerial, LABEL_SECONDS_DEFAULT));
    EXPECT_EQ(Status, Row.Fields.rfind("PASS", 0) == 0 ? EFI_SUCCESS : RECORD_FAILED_STATUS);
    const std::vector<std::string> Lines = RecordLines();
    ASSERT_FALSE(Lines.empty());
    EXPECT_EQ(Lines.back(), TIME + "\t" + Row.Fields);
    const std::string Out = Fw.ConOut().Utf8();
    EXPECT_NE(Out.find(Row.Said), std::string::npos) << Out;
    EXPECT_EQ(Out.find("Scan the board's label") != std::string::npos, Row.Serial == "S123") << Out;
    ForgetKeys();
  }
}

} // namespace
