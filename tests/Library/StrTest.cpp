// Tests of the CHAR16 and CHAR8 string primitives.
#include <string>

#include "Library/Init.h"
#include "Library/Str.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// Checks the string primitives row by row, comparing both the result and the library checks that
// failed during the call. Each test notes the number of failed checks first, so only the reports
// of its own row count. Null arguments are ordinary rows: they must be reported and must leave the
// destination alone or give 0. Routines that write get a fresh local buffer for each row, so no
// row depends on the one before.
constexpr char StrFile[] = "Library/Str.cpp";

class StrTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }
};

TEST_F(StrTest, WideStrCopy) {
  struct Row {
    int Line;
    bool NullDest;
    bool NullSrc;
    std::u16string Src;
    std::u16string After; // the whole 6-unit destination, terminator shown as '0'
    // When both pointers are null, both conditions are expected, destination first, so the routine
    // must not return after the first failed check.
    Expressions Checks;
  } Rows[] = {
      {__LINE__, true, false, u"ab", u"xxxxxx", {"Dest != ((void *) 0)"}},
      {__LINE__, false, true, u"", u"xxxxxx", {"Src != ((void *) 0)"}},
      {__LINE__, true, true, u"", u"xxxxxx", {"Dest != ((void *) 0)", "Src != ((void *) 0)"}},
      {__LINE__, false, false, u"", u"0xxxxx", {}},
      {__LINE__, false, false, u"abc", u"abc0xx", {}},
      {__LINE__, false, false, u"\u00e9\u4e2d\uffff", u"\u00e9\u4e2d\uffff0xx", {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // The filler shows writes beyond the terminator, and an untouched buffer when an argument is
    // null.
    CHAR16 Dest[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
    const size_t Mark = Fw.FailedChecks().size();
    WideStrCopy(Row.NullDest ? nullptr : Dest, Row.NullSrc ? nullptr : Row.Src.c_str());
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
    // The explicit length keeps the units after the terminator, which a conversion from a plain
    // pointer would drop.
    std::u16string After(Dest, 6);
    for (auto &Unit : After) {
      // Makes the terminator visible in the comparison: copying "abc" over the filler reads as
      // "abc0xx".
      Unit = Unit == 0 ? u'0' : Unit;
    }
    EXPECT_EQ(After, Row.After);
  }
}

TEST_F(StrTest, WideStrLength) {
  struct Row {
    int Line;
    const CHAR16 *Str;
    // Counts CHAR16 units without the terminator. The escaped backslash is one unit, so the path
    // row gives 10, and 0xFFFF counts like any other unit. Null gives 0, the same as an empty
    // string, but with a report.
    UINTN Length;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, 0, {"Str != ((void *) 0)"}},
      {__LINE__, u"", 0, {}},
      {__LINE__, u"a", 1, {}},
      {__LINE__, u"fs0:\\tools", 10, {}},
      {__LINE__, u"\u00e9\uffff", 2, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(WideStrLength(Row.Str), Row.Length);
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
  }
}

TEST_F(StrTest, WideStrTrimRemovesOnlyLeadingAndTrailingChars) {
  struct Row {
    int Line;
    bool NullStr;
    std::u16string Before;
    // The unit to strip from both ends; inner ones stay, so trimming 'x' from "xxaxbxx" gives
    // "axb". A string made only of this unit becomes empty.
    CHAR16 Char;
    std::u16string After;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, true, u"", u' ', u"", {"str != ((void *) 0)"}},
      {__LINE__, false, u"  a b  ", u' ', u"a b", {}},
      {__LINE__, false, u"   ", u' ', u"", {}},
      {__LINE__, false, u" ", u' ', u"", {}},
      {__LINE__, false, u"", u' ', u"", {}},
      {__LINE__, false, u"abc", u' ', u"abc", {}},
      {__LINE__, false, u"  abc", u' ', u"abc", {}},
      {__LINE__, false, u"abc  ", u' ', u"abc", {}},
      {__LINE__, false, u"xxaxbxx", u'x', u"axb", {}},
      {__LINE__, false, u"  a b  ", u'x', u"  a b  ", {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // The trim works in place, so it gets a writable copy.
    std::u16string Text = Row.Before;
    const size_t Mark = Fw.FailedChecks().size();
    WideStrTrim(Row.NullStr ? nullptr : Text.data(), Row.Char);
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
    // Reading up to the terminator is necessary: the string object keeps its old size after the
    // trim, so comparing Text itself would include leftover units.
    EXPECT_EQ(std::u16string(Text.c_str()), Row.After);
  }
}

TEST_F(StrTest, AsciiStrLength) {
  struct Row {
    int Line;
    const CHAR8 *Str;
    // Bytes above 0x7F count as characters, so "\xff\x80" has length 2.
    UINTN Length;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, 0, {"s1 != ((void *) 0)"}},
      {__LINE__, "", 0, {}},
      {__LINE__, "en-US", 5, {}},
      {__LINE__, "\xff\x80", 2, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(AsciiStrLength(Row.Str), Row.Length);
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
  }
}

TEST_F(StrTest, AsciiStrCompareN) {
  struct Row {
    int Line;
    const CHAR8 *s1;
    const CHAR8 *s2;
    UINTN Count;
    // The difference of the first unequal bytes, taken as unsigned: 0xFF against 0x01 gives 254,
    // not a negative number. A string that ends first contributes its terminator, so "ab" against
    // "abc" gives 0 - 'c' = -99. Differences at or beyond Count are ignored, so "abc" and "abd"
    // are equal for a Count of 2.
    INTN Result;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, "abc", 3, 0, {"s1 != ((void *) 0)"}},
      {__LINE__, "abc", nullptr, 3, 0, {"s2 != ((void *) 0)"}},
      {__LINE__, nullptr, nullptr, 3, 0, {"s1 != ((void *) 0)", "s2 != ((void *) 0)"}},
      {__LINE__, "abc", "abd", 2, 0, {}},
      {__LINE__, "abc", "abd", 3, -1, {}},
      {__LINE__, "abd", "abc", 3, 1, {}},
      {__LINE__, "ab", "abc", 5, -99, {}},
      {__LINE__, "abc", "ab", 5, 99, {}},
      {__LINE__, "abc", "abc", 5, 0, {}},
      {__LINE__, "\xff", "\x01", 1, 254, {}},
      {__LINE__, "\x01", "\xff", 1, -254, {}},
      {__LINE__, "abc", "xyz", 0, 0, {}},
      {__LINE__, "eng", "ENG", 3, 'e' - 'E', {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    // A null argument returns 0, just as equal strings do, so only the failed check tells the two
    // apart.
    EXPECT_EQ(AsciiStrCompareN(Row.s1, Row.s2, Row.Count), Row.Result);
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
  }
}

} // namespace
