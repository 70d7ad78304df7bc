// Tests of the format engine's first two stages on their own: parse (format text to a directive
// record) and convert (record and argument slots to the item). The write stage is tested
// through whole formats in FormatTest.cpp.
#include <string>
#include <vector>

#include "Library/IO.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char IoFile[] = "Library/IO.cpp";
constexpr UINTN NotGiven = FORMAT_NOT_GIVEN;

UINT64 Ptr(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

// The parse of Text (the characters after "%"), wide or as CHAR8; Position tells where it
// stopped reading.
struct Parsed {
  FORMAT_DIRECTIVE Directive;
  FORMAT_STOP Stop;
  UINTN Position;
};

Parsed Parse(const std::u16string &Text, bool Ascii) {
  std::string Narrow(Text.begin(), Text.end());
  TEXT_CURSOR Cursor = {Ascii ? (BOOLEAN)TRUE : (BOOLEAN)FALSE, 0, nullptr};
  Cursor.Text = Ascii ? (const VOID *)Narrow.c_str() : (const VOID *)Text.c_str();
  Parsed Result = {};
  ResetDirective(&Result.Directive);
  Result.Stop = ParseDirective(&Cursor, &Result.Directive);
  Result.Position = Cursor.Position;
  return Result;
}

// The characters of an item text from its cursor's start.
std::u16string ItemText(const TEXT_CURSOR &Text) {
  std::u16string Result;
  for (UINTN At = 0;; At++) {
    const CHAR16 Char = Text.IsAscii ? (CHAR16)(UINT8) static_cast<const CHAR8 *>(Text.Text)[At]
                                     : static_cast<const CHAR16 *>(Text.Text)[At];
    if (Char == 0) {
      return Result;
    }
    Result += Char;
  }
}

using FormatStagesTest = SimTest;

// ---- Parse ----------------------------------------------------------------------------------

TEST_F(FormatStagesTest, ParseReadsOneDirectiveIntoItsRecord) {
  struct Row {
    int Line;
    std::u16string Text;
    FORMAT_STOP Stop;
    CHAR16 Letter;
    UINTN ArgSlots;
    UINTN Position; // characters read
    UINTN MinWidth, FieldSize, MinWidthStar, FieldSizeStar, Stars, WidthStars;
    CHAR16 PadChar;
    bool LeftAlign, Grouping, LongValue, AfterDot;
  } Rows[] = {
      {__LINE__, u"d", FORMAT_STOP_ITEM, u'd', 1, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      {__LINE__, u"%", FORMAT_STOP_ITEM, u'%', 0, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      // Any other character is an item of its own that takes no slot; after '% ' the 'd' is text.
      {__LINE__, u"q", FORMAT_STOP_ITEM, u'q', 0, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      {__LINE__, u" d", FORMAT_STOP_ITEM, u' ', 0, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      {__LINE__, u"\u00E9", FORMAT_STOP_ITEM, u'\u00E9', 0, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false,
       false},
      {__LINE__, u"-08.*ld", FORMAT_STOP_ITEM, u'd', 2, 7, 8, NotGiven, 0, 1, 1, 0, u'0', true, false, true, true},
      {__LINE__, u"*.*s", FORMAT_STOP_ITEM, u's', 3, 4, 0, NotGiven, 1, 2, 2, 1, u' ', false, false, false, true},
      // The last word on a width wins: digits after a "*" replace it, a "*" after digits too;
      // the "*" still takes its slot.
      {__LINE__, u"*5d", FORMAT_STOP_ITEM, u'd', 2, 3, 5, NotGiven, 0, 0, 1, 1, u' ', false, false, false, false},
      {__LINE__, u"5*d", FORMAT_STOP_ITEM, u'd', 2, 3, 5, NotGiven, 1, 0, 1, 1, u' ', false, false, false, false},
      {__LINE__, u"12.34x", FORMAT_STOP_ITEM, u'x', 1, 6, 12, 34, 0, 0, 0, 0, u' ', false, false, false, true},
      // "0" is always the pad flag: '.0s' leaves FieldSize not given.
      {__LINE__, u".0s", FORMAT_STOP_ITEM, u's', 1, 3, 0, NotGiven, 0, 0, 0, 0, u'0', false, false, false, true},
      {__LINE__, u"10d", FORMAT_STOP_ITEM, u'd', 1, 3, 10, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      {__LINE__, u",d", FORMAT_STOP_ITEM, u'd', 1, 2, 0, NotGiven, 0, 0, 0, 0, u' ', false, true, false, false},
      {__LINE__, u"H", FORMAT_STOP_ATTRIBUTE, u'H', 0, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      {__LINE__, u"*V", FORMAT_STOP_ATTRIBUTE, u'V', 1, 2, 0, NotGiven, 1, 0, 1, 1, u' ', false, false, false, false},
      {__LINE__, u"4hx", FORMAT_STOP_SWITCH, u'h', 0, 2, 4, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      // The terminator ends the directive wherever it comes, also inside a number.
      {__LINE__, u"", FORMAT_STOP_END, 0, 0, 1, 0, NotGiven, 0, 0, 0, 0, u' ', false, false, false, false},
      {__LINE__, u"-5", FORMAT_STOP_END, 0, 0, 3, 5, NotGiven, 0, 0, 0, 0, u' ', true, false, false, false},
  };
  for (const auto &Row : Rows) {
    for (bool Ascii : {false, true}) {
      if (Ascii && Row.Text.find_first_of(u"\u00E9") != std::u16string::npos) {
        continue; // not a CHAR8 text of the same characters
      }
      SCOPED_TRACE(testing::Message() << "line " << Row.Line << (Ascii ? " (CHAR8)" : " (CHAR16)"));
      const Parsed P = Parse(Row.Text, Ascii);
      const FORMAT_DIRECTIVE &D = P.Directive;
      EXPECT_EQ(P.Stop, Row.Stop);
      EXPECT_EQ(D.Stop, Row.Stop);
      EXPECT_EQ(D.Letter, Row.Letter);
      EXPECT_EQ(D.ArgSlots, Row.ArgSlots);
      EXPECT_EQ(P.Position, Row.Position);
      EXPECT_EQ(D.MinWidth, Row.MinWidth);
      EXPECT_EQ(D.FieldSize, Row.FieldSize);
      EXPECT_EQ(D.MinWidthStar, Row.MinWidthStar);
      EXPECT_EQ(D.FieldSizeStar, Row.FieldSizeStar);
      EXPECT_EQ(D.Stars, Row.Stars);
      EXPECT_EQ(D.WidthStars, Row.WidthStars);
      EXPECT_EQ(D.PadChar, Row.PadChar);
      EXPECT_EQ(D.LeftAlign != FALSE, Row.LeftAlign);
      EXPECT_EQ(D.Grouping != FALSE, Row.Grouping);
      EXPECT_EQ(D.LongValue != FALSE, Row.LongValue);
      EXPECT_EQ(D.AfterDot != FALSE, Row.AfterDot);
    }
  }
}

// After an attribute letter the caller goes on with the same record: '%4hx' is one directive
// whose width survives the switch, and its slots count from its start.
TEST_F(FormatStagesTest, ParseGoesOnAfterAnAttributeLetter) {
  const std::u16string Text = u"*hB.2x|";
  TEXT_CURSOR Cursor = {FALSE, 0, Text.c_str()};
  FORMAT_DIRECTIVE D;
  ResetDirective(&D);
  struct Step {
    FORMAT_STOP Stop;
    CHAR16 Letter;
    UINTN ArgSlots;
  } Steps[] = {{FORMAT_STOP_SWITCH, u'h', 1}, {FORMAT_STOP_ATTRIBUTE, u'B', 1}, {FORMAT_STOP_ITEM, u'x', 2}};
  for (const auto &Expected : Steps) {
    SCOPED_TRACE(testing::Message() << "stop at " << (char)Expected.Letter);
    EXPECT_EQ(ParseDirective(&Cursor, &D), Expected.Stop);
    EXPECT_EQ(D.Letter, Expected.Letter);
    EXPECT_EQ(D.ArgSlots, Expected.ArgSlots);
  }
  EXPECT_EQ(D.MinWidthStar, 1u);
  EXPECT_EQ(D.FieldSize, 2u);
  EXPECT_EQ(Cursor.Position, 6u) << "the '|' after the directive is not read";
}

TEST_F(FormatStagesTest, StagesReportNullArguments) {
  Fw.InstallCheckReporter();
  StartLibrary();
  FORMAT_DIRECTIVE D;
  TEXT_CURSOR Cursor = {FALSE, 0, u"d"};
  FORMAT_ARGS Args = {nullptr, 0, 0};
  FORMAT_ITEM Item = {};

  const size_t Mark = Fw.FailedChecks().size();
  ResetDirective(nullptr);
  ResetDirective(&D);
  EXPECT_EQ(ParseDirective(nullptr, &D), FORMAT_STOP_END);
  EXPECT_EQ(D.Stop, FORMAT_STOP_END);
  EXPECT_EQ(ParseDirective(&Cursor, nullptr), FORMAT_STOP_END);
  EXPECT_EQ(Cursor.Position, 0u) << "nothing is read without a record";
  ConvertItem(nullptr, &Args, &Item);
  ConvertItem(&D, nullptr, &Item);
  ConvertItem(&D, &Args, nullptr);
  EXPECT_EQ(ChecksSince(Fw, Mark, IoFile),
            (Expressions{"Directive != ((void *) 0)", "Format != ((void *) 0)", "Directive != ((void *) 0)",
                         "Directive != ((void *) 0)", "Args != ((void *) 0)", "Item != ((void *) 0)"}));
  EXPECT_EQ(Item.ItemText.Text, nullptr);
}

// ---- Convert --------------------------------------------------------------------------------

class ConvertTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    StartLibrary(); // the status texts and GUID names go through the library
  }
};

TEST_F(ConvertTest, ARecordAndItsSlotsGiveTheItem) {
  const EFI_GUID Smbios = SMBIOS_TABLE_GUID;
  struct Row {
    int Line;
    std::u16string Text; // the directive after "%"
    std::vector<UINT64> Slots;
    std::u16string Item;
    bool Ascii;
    UINTN MinWidth, FieldSize;
    CHAR16 PadChar;
    bool SpacesFirst;
    UINTN Taken;
  } Rows[] = {
      {__LINE__, u"d", {42}, u"42", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u",d", {(UINT64)-1234567}, u"-1,234,567", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"d", {0x8000000000000000}, u"-9223372036854775808", false, 0, NotGiven, u' ', true, 1},
      // "X" sets its own width and pad over any given: the write stage pads to 8 or 16.
      {__LINE__, u"X", {255}, u"FF", false, 8, NotGiven, u'0', true, 1},
      {__LINE__, u"4lX", {255}, u"FF", false, 16, NotGiven, u'0', true, 1},
      {__LINE__, u"x", {0}, u"0", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"-05x", {0xABC}, u"ABC", false, 5, NotGiven, u'0', false, 1},
      // "*" slots come first, in order; the item text is whole (the write stage cuts it).
      {__LINE__, u"*d", {5, 42}, u"42", false, 5, NotGiven, u' ', true, 2},
      {__LINE__, u"*.*s", {6, 2, Ptr(u"abc")}, u"abc", false, 6, 2, u' ', false, 3},
      {__LINE__, u"a", {Ptr("ab\xE9")}, u"ab\u00E9", true, 0, NotGiven, u' ', false, 1},
      {__LINE__, u"s", {0}, u"(null)", false, 0, NotGiven, u' ', false, 1},
      {__LINE__, u"g", {0}, u"(null)", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"t", {0}, u"(null)", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"g", {Ptr(&Smbios)}, u"EB9D2D31-2D88-11D3-9A16-0090273FC14D", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"r", {EFI_NOT_FOUND}, u"Not Found", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"c", {0x10041}, u"A", false, 0, NotGiven, u' ', true, 1},
      {__LINE__, u"5%", {}, u"%", false, 5, NotGiven, u' ', true, 0},
      {__LINE__, u"q", {7}, u"?", false, 0, NotGiven, u' ', true, 0},
      // No slot left: the value reads as 0 and nothing more is taken.
      {__LINE__, u"*d", {}, u"0", false, 0, NotGiven, u' ', true, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const Parsed P = Parse(Row.Text, false);
    ASSERT_EQ(P.Stop, FORMAT_STOP_ITEM);
    CHAR16 Scratch[FORMAT_SCRATCH_CHARS] = {};
    FORMAT_ITEM Item = {};
    Item.ScratchBlock = Scratch;
    FORMAT_ARGS Args = {Row.Slots.data(), (UINT32)Row.Slots.size(), 0};
    ConvertItem(&P.Directive, &Args, &Item);
    ASSERT_NE(Item.ItemText.Text, nullptr);
    EXPECT_EQ(ItemText(Item.ItemText), Row.Item);
    EXPECT_EQ(Item.ItemText.IsAscii != FALSE, Row.Ascii);
    EXPECT_EQ(Item.ItemText.Position, 0u);
    EXPECT_EQ(Item.MinWidth, Row.MinWidth);
    EXPECT_EQ(Item.FieldSize, Row.FieldSize);
    EXPECT_EQ(Item.PadChar, Row.PadChar);
    EXPECT_EQ(Item.SpacesFirst != FALSE, Row.SpacesFirst);
    EXPECT_EQ(Args.Next, Row.Taken);
  }
}

// A directive that stopped at an attribute letter takes its "*" slots and forms no item, so
// the next directive reads the slot after them.
TEST_F(ConvertTest, AnAttributeDirectiveTakesItsStarSlotsOnly) {
  const Parsed P = Parse(u"**H", false);
  ASSERT_EQ(P.Stop, FORMAT_STOP_ATTRIBUTE);
  const std::vector<UINT64> Slots = {3, 4, 5};
  FORMAT_ARGS Args = {Slots.data(), (UINT32)Slots.size(), 0};
  CHAR16 Scratch[FORMAT_SCRATCH_CHARS] = {};
  FORMAT_ITEM Item = {};
  Item.ScratchBlock = Scratch;
  ConvertItem(&P.Directive, &Args, &Item);
  EXPECT_EQ(Item.ItemText.Text, nullptr);
  EXPECT_EQ(Args.Next, 2u);
  EXPECT_EQ(Scratch[0], 0) << "the scratch block is not written";
}

} // namespace
