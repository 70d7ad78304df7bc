// The line's rules as the field shows their need: trimmed strings, fills, bytes that are not text, placeholders.
#include <gtest/gtest.h>

#include <string>

#include "rules/LineRules.h"

namespace {

// Checks the rules that judge a board's strings and compare them with an earlier record, as plain
// functions over a pointer and a length, with no firmware involved. Settings text goes through
// ParseLineChoices into a LINE_CHOICES, which JudgeIdentityText then takes as an optional extra
// set of placeholders and a serial pattern. The tests walk tables of input and expected verdict,
// where neighbouring rows often differ in one detail to pin down a limit. This helper serves the
// tests that need settings known to be valid.
LINE_CHOICES ChoicesOf(const std::string &Text) {
  LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
  LINE_CHOICES_FAULT Fault = {};
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns one. On a refusal the line number of the fault is printed.
  EXPECT_TRUE(ParseLineChoices(Text.data(), Text.size(), &Choices, &Fault)) << Fault.Line;
  return Choices;
}

TEST(LineRulesTest, JudgesStringsAsTheFieldShowsThem) {
  const LINE_CHOICES Line = ChoicesOf("placeholder = Board SN Here\nplaceholder = TBD\nserial = SN-\?\?\?\?-[0-9]*\n");
  const struct {
    int Line;
    // The same text can be judged differently by field: "0000" is a fill as a serial but a
    // programmed version, and "-" is a fill in both.
    IDENTITY_FIELD Field;
    // Blanks are trimmed at the ends before the bytes are judged: a tab after the serial is
    // accepted, while the tab inside "SN\t1" makes it not text. Placeholders must match as a
    // whole, so "To Be Filled By O.E.M. 2" counts as programmed.
    std::string Text;
    // Null means the line has set nothing of its own; the built-in placeholders still apply.
    // "board sn here" is a placeholder only in the row that passes the line's choices.
    const LINE_CHOICES *Choices;
    STRING_JUDGEMENT Expected;
  } Rows[] = {
      {__LINE__, FieldSerial, "SN-2026-000417", nullptr, StringProgrammed},
      {__LINE__, FieldSerial, "  SN-2026-000417\t", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "Rev 1.02", nullptr, StringProgrammed},
      // Blank: nothing but spaces and tabs.
      {__LINE__, FieldSerial, "", nullptr, StringBlank},
      {__LINE__, FieldSerial, " \t ", nullptr, StringBlank},
      {__LINE__, FieldVersion, "   ", nullptr, StringBlank},
      // Fill patterns, padded or not; for a serial, fills of zeros and separators at any length.
      {__LINE__, FieldSerial, "00000000    ", nullptr, StringFill},
      {__LINE__, FieldSerial, " 00000000", nullptr, StringFill},
      {__LINE__, FieldSerial, "XXXXXXXX ", nullptr, StringFill},
      {__LINE__, FieldSerial, "0", nullptr, StringFill},
      {__LINE__, FieldSerial, "00", nullptr, StringFill},
      {__LINE__, FieldSerial, "0000", nullptr, StringFill},
      {__LINE__, FieldSerial, "-", nullptr, StringFill},
      {__LINE__, FieldSerial, ".", nullptr, StringFill},
      {__LINE__, FieldSerial, "/       /              /", nullptr, StringFill},
      {__LINE__, FieldSerial, "00-000", nullptr, StringFill},
      {__LINE__, FieldVersion, "xxxxx", nullptr, StringFill},
      {__LINE__, FieldVersion, "-", nullptr, StringFill},
      {__LINE__, FieldVersion, ".", nullptr, StringFill},
      // Short real strings stay: a serial of one letter or digit other than zero, short versions.
      {__LINE__, FieldSerial, "7", nullptr, StringProgrammed},
      {__LINE__, FieldSerial, "A", nullptr, StringProgrammed},
      {__LINE__, FieldSerial, "XXXX", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "1", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "A", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "0", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "1.0", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "0000", nullptr, StringProgrammed},
      {__LINE__, FieldSerial, ".HNJTC81.CN486435796519.", nullptr, StringProgrammed}, // a server vendor's framed tag
      // Bytes that no serial is written in: erased flash, control bytes; a version's UTF-8 stays.
      {__LINE__, FieldSerial, "\xFF\xFF\xFF\xFF", nullptr, StringNotText},
      {__LINE__, FieldSerial, "SN\x01", nullptr, StringNotText},
      {__LINE__, FieldSerial, "SN\t1", nullptr, StringNotText},
      {__LINE__, FieldSerial, "SN\x7F", nullptr, StringNotText},
      {__LINE__, FieldSerial, "S\xC3\xA9", nullptr, StringNotText},
      {__LINE__, FieldSerial, "SN~", nullptr, StringProgrammed},
      {__LINE__, FieldVersion, "\xFF\xFF", nullptr, StringNotText},
      {__LINE__, FieldVersion, "R\xC3\xA9v 2", nullptr, StringProgrammed},
      // Placeholders, folded by case, dots and runs of blanks.
      {__LINE__, FieldSerial, "To Be Filled By O.E.M.", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, "To be filled by O.E.M", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, "To  Be Filled  By OEM", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, "TO BE FILLED BY OEM.", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, "OEM.", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, " Default string ", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, "BSN12345678901234567", nullptr, StringPlaceholder},
      {__LINE__, FieldVersion, "x.x", nullptr, StringPlaceholder},
      {__LINE__, FieldVersion, "Type2 - Board Version", nullptr, StringPlaceholder},
      {__LINE__, FieldSerial, "To Be Filled By O.E.M. 2", nullptr, StringProgrammed},
      // The line's own placeholders and shape.
      {__LINE__, FieldSerial, "board sn here", &Line, StringPlaceholder},
      {__LINE__, FieldVersion, "T.B.D.", &Line, StringPlaceholder},
      {__LINE__, FieldSerial, "board sn here", nullptr, StringProgrammed},
      {__LINE__, FieldSerial, "SN-2026-000417", &Line, StringProgrammed},
      {__LINE__, FieldSerial, " sn-2026-0 ", &Line, StringProgrammed},
      {__LINE__, FieldSerial, "SN-26-000417", &Line, StringOtherShape},
      {__LINE__, FieldSerial, "XY-2026-000417", &Line, StringOtherShape},
      {__LINE__, FieldVersion, "XY-2026-000417", &Line, StringProgrammed}, // the shape is the serial's
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(JudgeIdentityText(Row.Field, Row.Text.data(), Row.Text.size(), Row.Choices), Row.Expected);
  }
}

// Ties the yes-or-no answer to the judgements above: "0" is a fill, "Default string" a placeholder
// and "   " blank, and none of them may speak for a board. A trailing space does not silence a
// real serial.
TEST(LineRulesTest, OnlyAProgrammedSerialSpeaksForAnIdentity) {
  const struct {
    int Line;
    std::string Serial;
    bool Speaks;
  } Rows[] = {
      {__LINE__, "SN-1", true}, {__LINE__, "SN-1 ", true},           {__LINE__, "", false},
      {__LINE__, "0", false},   {__LINE__, "Default string", false}, {__LINE__, "   ", false},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(IdentitySpeaks(Row.Serial.data(), Row.Serial.size(), nullptr), Row.Speaks);
  }
}

TEST(LineRulesTest, AnEarlierLineMakesACloneOrARepeat) {
  // The two ids differ in their last digit alone, 2 against 3, so the whole text has to be
  // compared to tell them apart.
  const std::string A = "4C4C4544-0033-1010-8044-B4C04F4E3332", B = "4C4C4544-0033-1010-8044-B4C04F4E3333";
  const std::string Zero = "00000000-0000-0000-0000-000000000000", None = "-";
  const struct {
    int Line;
    std::string Mine, Theirs;
    // A clone needs two usable ids that differ. When they are equal, or when either side is Zero
    // or None, nothing proves a second board and the answer is a repeat.
    RECORD_CHECK Expected;
  } Rows[] = {
      {__LINE__, A, B, CheckClone},     {__LINE__, A, A, CheckRepeat},       {__LINE__, A, Zero, CheckRepeat},
      {__LINE__, Zero, B, CheckRepeat}, {__LINE__, None, None, CheckRepeat}, {__LINE__, A, None, CheckRepeat},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(CloneOrRepeat(Row.Mine.data(), Row.Mine.size(), Row.Theirs.data(), Row.Theirs.size()), Row.Expected);
  }
  // Lengths are passed explicitly and count the trailing space, which the comparison must ignore:
  // 5 against 4 is still the same serial.
  EXPECT_TRUE(SameIdentityText("SN-1 ", 5, "SN-1", 4));
  // A common beginning is not enough; comparing only the first 4 characters would wrongly match
  // SN-1 with SN-10.
  EXPECT_FALSE(SameIdentityText("SN-1", 4, "SN-10", 5));
}

TEST(LineRulesTest, PlaceholderAndShapeKeysOfTheLine) {
  const struct {
    int Line;
    std::string Text;
    // When this is false the two fields after it are not compared, so their values in such rows
    // mean nothing.
    bool Taken;
    // The number of placeholder lines taken, not of words: "B B" is one placeholder with a blank
    // inside, which gives 2 for the first row. The key may be repeated, whereas a second serial
    // key refuses the text. The rows of 79 and 80 letters mark the longest value accepted.
    size_t Placeholders;
    std::string Pattern;
  } Rows[] = {
      {__LINE__, "placeholder = A\nplaceholder = B B\n", true, 2, ""},
      {__LINE__, "serial = SN-*\n", true, 0, "SN-*"},
      {__LINE__, "serial = SN-*\nserial = X\n", false, 0, ""},
      {__LINE__, "placeholder =\n", false, 0, ""},
      {__LINE__, "placeholder = " + std::string(80, 'P') + "\n", false, 0, ""},
      {__LINE__, "placeholder = " + std::string(79, 'P') + "\n", true, 1, ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // A new set for every row, since placeholders add up: the 2 taken by the first row would
    // otherwise spoil the count of 1 expected by the last.
    LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    // ASSERT ends the test here, because after a wrong verdict the count and pattern below would
    // say nothing useful.
    ASSERT_EQ(ParseLineChoices(Row.Text.data(), Row.Text.size(), &Choices, &Fault), Row.Taken);
    if (Row.Taken) {
      EXPECT_EQ(Choices.Placeholders, Row.Placeholders);
      // Wrapped in a string so that the characters are compared; with a plain char pointer
      // EXPECT_EQ would compare addresses.
      EXPECT_EQ(std::string(Choices.SerialPattern), Row.Pattern);
    }
  }
  std::string Seventeen;
  // Gives P0 to P16, all different and short, so that their number is the only reason to refuse
  // the text.
  for (int Index = 0; Index < 17; ++Index) {
    Seventeen += "placeholder = P" + std::to_string(Index) + "\n";
  }
  LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
  LINE_CHOICES_FAULT Fault = {};
  EXPECT_FALSE(ParseLineChoices(Seventeen.data(), Seventeen.size(), &Choices, &Fault));
  EXPECT_EQ(Fault.Line, 17u);
}

} // namespace
