// Tests of the built-in collation: case folding, the case-insensitive compare and the wildcard match.
#include <random>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "Library/Str.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// ChecksSince compares this with the File of each recorded check, so it has to equal the reported
// path exactly, directory included.
constexpr char StrFile[] = "Library/Str.cpp";
constexpr char16_t Esc = PATTERN_ESCAPE_CHAR;

class CollationTest : public SimTest {
protected:
  // The base SetUp is called explicitly because this override replaces it. Checks recorded during
  // start-up do not disturb the tests, since each one takes its own Mark just before the call it
  // examines.
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary(); // no firmware collation: the built-in one stays current
  }
};

// The match as a plain recursive reading of the rules, trying every extent of every '*'.
// Exponential on many stars, so it only sees short patterns.
char16_t RefUpper(char16_t C) { return C >= u'a' && C <= u'z' ? (char16_t)(C - 32) : C; }

// S and P advance together, one pattern element per turn of the loop, and the function calls
// itself only for a star. It succeeds only when both strings end at the same time. Neither pointer
// is tested for null, so callers must pass real, terminated strings.
bool RefMatch(const char16_t *S, const char16_t *P) {
  for (;;) {
    char16_t C = *P;
    bool Escaped = false;
    // P moves onto the character after the escape, so the later ++P steps over that character
    // alone. The Escaped flag keeps '*', '?' and '[' from acting as wildcards below, which leaves
    // them to the literal compare at the end.
    if (C == Esc) {
      C = *++P;
      Escaped = true;
    }
    // Tested before anything else and without regard to Escaped, so P can never run past its
    // terminator. With the pattern "a" plus a lone escape, the string "a" is used up here and
    // matches.
    if (C == 0) {
      return *S == 0;
    }
    if (!Escaped && C == u'*') {
      ++P;
      // The star is given zero characters first, then one more per turn. For "abc" against "a*c",
      // the rest "c" is tried on "bc" and fails, then on "c" and succeeds.
      for (; *S != 0; ++S) {
        if (RefMatch(S, P)) {
          return true;
        }
      }
      // The last try, with the star covering all that is left of S. It is also the only try when S
      // is already empty, and makes "" match "**" through two nested calls.
      return RefMatch(S, P);
    }
    if (!Escaped && C == u'?') {
      if (*S == 0) {
        return false;
      }
      ++S;
      ++P;
      continue;
    }
    if (!Escaped && C == u'[') {
      // A set needs one character to consume. Returning before the search for ']' is also right
      // for an unclosed '[', because a literal '[' cannot match an empty string either.
      if (*S == 0) {
        return false;
      }
      // The escaped flag is kept per member because an escaped '-' in the middle is a plain
      // member, while an unescaped one makes a range.
      std::vector<std::pair<char16_t, bool>> Items; // member, escaped
      const char16_t *Q = P + 1;
      bool Closed = false;
      while (*Q != 0) {
        if (*Q == Esc) {
          // An escape right before the terminator leaves Closed false, so the '[' becomes a
          // literal. Stopping here also keeps Q from being moved beyond the end of the pattern.
          if (*++Q == 0) {
            break;
          }
          Items.push_back({*Q++, true});
        } else if (*Q == u']') {
          Closed = true;
          break;
        } else {
          Items.push_back({*Q++, false});
        }
      }
      // Only the '[' itself is consumed. What was gathered in Items is dropped and the pattern is
      // read again from the next character, so a '*' or '?' after an unclosed '[' still works as a
      // wildcard.
      if (!Closed) {
        if (*S != u'[') {
          return false;
        }
        ++S;
        ++P;
        continue;
      }
      const char16_t U = RefUpper(*S);
      bool Hit = false;
      // A range is exactly three members with an unescaped '-' between them; "[a-b-]" has four and
      // is a plain list. Both ends are folded before comparing, so "[A-z]" becomes 'A' to 'Z' and
      // leaves out '_' (0x5F), while "[c-a]" is an empty range.
      if (Items.size() == 3 && Items[1].first == u'-' && !Items[1].second) {
        Hit = RefUpper(Items[0].first) <= U && U <= RefUpper(Items[2].first);
      } else {
        // With no members the loop does not run and Hit stays false, so "[]" matches no character,
        // not even ']'.
        for (const auto &Item : Items) {
          Hit = Hit || RefUpper(Item.first) == U;
        }
      }
      if (!Hit) {
        return false;
      }
      ++S;
      // Q still stands on the closing ']', so the next element begins one after it.
      P = Q + 1;
      continue;
    }
    // This also handles the end of S: its terminator folds to 0 while C is not 0 here, so the
    // match fails before S could move past the end. A ']' outside a set arrives here as an
    // ordinary character.
    if (RefUpper(*S) != RefUpper(C)) {
      return false;
    }
    ++S;
    ++P;
  }
}

// Reduces a compare result to -1, 0 or 1, so the rows state only the order and not the size of the
// difference.
int Sign(INTN Value) { return Value < 0 ? -1 : Value > 0 ? 1 : 0; }

// The rows take both ends of each letter range and their direct neighbours: 0x60 and 0x7B around
// 'a' to 'z', 0x40 and 0x5B around 'A' to 'Z'. U+0161 has the low byte of 'a', so a fold that
// looked at only 8 bits would change it and fail.
TEST_F(CollationTest, CharToUpperAndLowerFoldOnlyAsciiLetters) {
  struct Row {
    int Line;
    CHAR16 Char, Upper, Lower;
  } Rows[] = {
      {__LINE__, u'a', u'A', u'a'},
      {__LINE__, u'z', u'Z', u'z'},
      {__LINE__, u'A', u'A', u'a'},
      {__LINE__, u'Z', u'Z', u'z'},
      {__LINE__, u'`', u'`', u'`'},
      {__LINE__, u'{', u'{', u'{'},
      {__LINE__, u'@', u'@', u'@'},
      {__LINE__, u'[', u'[', u'['},
      {__LINE__, u'\u00e9', u'\u00e9', u'\u00e9'},
      {__LINE__, u'\u00c9', u'\u00c9', u'\u00c9'},
      {__LINE__, u'\uff41', u'\uff41', u'\uff41'},
      {__LINE__, u'\u0161', u'\u0161', u'\u0161'},
  };
  for (const auto &Row : Rows) {
    // Rows share one loop, so the trace names the source line of the row that failed.
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(CharToUpper(Row.Char), Row.Upper);
    EXPECT_EQ(CharToLower(Row.Char), Row.Lower);
  }
}

// A null argument must give 0 and record a check, and two nulls must record both checks, s1 first.
// If characters were compared as signed 16-bit values, U+FFFF would be -1 and sort before 'a',
// which the last two rows rule out.
TEST_F(CollationTest, StriColl) {
  struct Row {
    int Line;
    const CHAR16 *s1, *s2;
    int Sign;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, u"a", 0, {"s1 != ((void *) 0)"}},
      {__LINE__, u"a", nullptr, 0, {"s2 != ((void *) 0)"}},
      {__LINE__, nullptr, nullptr, 0, {"s1 != ((void *) 0)", "s2 != ((void *) 0)"}},
      {__LINE__, u"abc", u"ABD", -1, {}},
      {__LINE__, u"ABC", u"abc", 0, {}},
      {__LINE__, u"ab", u"abc", -1, {}},
      {__LINE__, u"abc", u"ab", 1, {}},
      {__LINE__, u"", u"", 0, {}},
      {__LINE__, u"", u"a", -1, {}},
      {__LINE__, u"b", u"A", 1, {}},
      // No folding beyond ASCII: 0xE9 sorts after 0xC9; and characters are unsigned 16-bit.
      {__LINE__, u"\u00e9", u"\u00c9", 1, {}},
      {__LINE__, u"\uffff", u"a", 1, {}},
      {__LINE__, u"a", u"\uffff", -1, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Taken right before the call, so only the checks this row provokes are compared with its
    // list.
    const size_t Mark = Fw.FailedChecks().size();
    const INTN Result = LibCollation->StriColl(LibCollation, (CHAR16 *)Row.s1, (CHAR16 *)Row.s2);
    EXPECT_EQ(Sign(Result), Row.Sign) << Result;
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
  }
}

TEST_F(CollationTest, StrUprAndStrLwrChangeOnlyAsciiLetters) {
  struct Row {
    int Line;
    bool Null;
    std::u16string Text, Upper, Lower;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, true, u"", u"", u"", {"Str != ((void *) 0)"}},
      {__LINE__, false, u"", u"", u"", {}},
      {__LINE__, false, u"Hello.TXT", u"HELLO.TXT", u"hello.txt", {}},
      {__LINE__, false, u"@AZ[`az{09", u"@AZ[`AZ{09", u"@az[`az{09", {}},
      {__LINE__,
       false,
       u"\u00e9\u00c9\u0101\uff41\uffff",
       u"\u00e9\u00c9\u0101\uff41\uffff",
       u"\u00e9\u00c9\u0101\uff41\uffff",
       {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // The conversion works in place, so each of the two calls gets a fresh copy of the row's text.
    // In the null row Text is not passed at all and simply stays empty.
    std::u16string Text = Row.Text;
    size_t Mark = Fw.FailedChecks().size();
    LibCollation->StrUpr(LibCollation, Row.Null ? nullptr : Text.data());
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
    EXPECT_EQ(Text, Row.Upper);

    Text = Row.Text;
    Mark = Fw.FailedChecks().size();
    LibCollation->StrLwr(LibCollation, Row.Null ? nullptr : Text.data());
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
    EXPECT_EQ(Text, Row.Lower);
  }
}

TEST_F(CollationTest, MatchPattern) {
  // The escape as a string, so that it can be joined with literals on either side in the rows.
  const std::u16string E(1, Esc);
  struct Row {
    int Line;
    const CHAR16 *String;
    std::u16string Pattern;
    // A std::u16string cannot hold a null pointer, so this flag asks for one and the row's Pattern
    // text is then ignored.
    bool NullPattern;
    bool Matches;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, u"*", false, false, {"String != ((void *) 0)"}},
      {__LINE__, u"a", u"", true, false, {"Pattern != ((void *) 0)"}},
      {__LINE__, nullptr, u"", true, false, {"String != ((void *) 0)", "Pattern != ((void *) 0)"}},
      // Literals, case-insensitive for ASCII only.
      {__LINE__, u"", u"", false, true, {}},
      {__LINE__, u"a", u"", false, false, {}},
      {__LINE__, u"", u"a", false, false, {}},
      {__LINE__, u"ABC", u"abc", false, true, {}},
      {__LINE__, u"abcd", u"abc", false, false, {}},
      {__LINE__, u"\u00e9", u"\u00c9", false, false, {}},
      // '?'
      {__LINE__, u"a", u"?", false, true, {}},
      {__LINE__, u"", u"?", false, false, {}},
      {__LINE__, u"ab", u"?", false, false, {}},
      // '*'
      {__LINE__, u"Hello.TXT", u"*.txt", false, true, {}},
      {__LINE__, u"a.b.txt", u"*.txt", false, true, {}},
      {__LINE__, u"a.txt.bak", u"*.txt", false, false, {}},
      {__LINE__, u"", u"*", false, true, {}},
      {__LINE__, u"", u"**", false, true, {}},
      {__LINE__, u"abc", u"a*c", false, true, {}},
      {__LINE__, u"abc", u"a*b", false, false, {}},
      {__LINE__, u"ab", u"*?*?*", false, true, {}},
      {__LINE__, u"a", u"*?*?*", false, false, {}},
      {__LINE__, u"mississippi", u"*ss*ss*pi", false, true, {}},
      {__LINE__, u"mississippi", u"*ss*ss*ss*", false, false, {}},
      // Sets and ranges.
      {__LINE__, u"b", u"[a-c]", false, true, {}},
      {__LINE__, u"B", u"[a-c]", false, true, {}},
      {__LINE__, u"b", u"[A-C]", false, true, {}},
      {__LINE__, u"d", u"[a-c]", false, false, {}},
      {__LINE__, u"", u"[a-c]", false, false, {}},
      {__LINE__, u"b", u"[c-a]", false, false, {}},
      {__LINE__, u"_", u"[A-z]", false, false, {}},          // ends upper-cased: 'A'..'Z'
      {__LINE__, u"\u00e9", u"[a-\uffff]", false, true, {}}, // unsigned 16-bit compare
      {__LINE__, u"B", u"[abc]", false, true, {}},
      {__LINE__, u"d", u"[abc]", false, false, {}},
      {__LINE__, u"\u00c9", u"[\u00e9]", false, false, {}},
      {__LINE__, u"c", u"[ab-]", false, false, {}}, // middle is no '-': members a, b, -
      {__LINE__, u"-", u"[a-b-]", false, true, {}}, // four members, no range
      {__LINE__, u"", u"[]", false, false, {}},
      {__LINE__, u"]", u"[]", false, false, {}},
      {__LINE__, u"x", u"[]", false, false, {}},
      {__LINE__, u"ab", u"[a-c][a-c]", false, true, {}},
      // The escape character.
      {__LINE__, u"-", u"[a" + E + u"-c]", false, true, {}},
      {__LINE__, u"c", u"[a" + E + u"-c]", false, true, {}},
      {__LINE__, u"b", u"[a" + E + u"-c]", false, false, {}},
      {__LINE__, u"b", u"[" + E + u"a-c]", false, true, {}}, // only the middle must be unescaped
      {__LINE__, u"]", u"[" + E + u"]]", false, true, {}},
      {__LINE__, u"*", E + u"*", false, true, {}},
      {__LINE__, u"x", E + u"*", false, false, {}},
      {__LINE__, u"", E + u"*", false, false, {}},
      {__LINE__, u"?", E + u"?", false, true, {}},
      {__LINE__, u"a", E + u"?", false, false, {}},
      {__LINE__, u"[", E + u"[a]", false, false, {}},
      {__LINE__, u"[a]", E + u"[a]", false, true, {}},
      {__LINE__, u"a", u"a" + E, false, true, {}}, // an escaped terminator still ends the pattern
      // A '[' never closed is an ordinary '['.
      {__LINE__, u"[abc", u"[abc", false, true, {}},
      {__LINE__, u"[ABC", u"[abc", false, true, {}},
      {__LINE__, u"x", u"[abc", false, false, {}},
      {__LINE__, u"", u"[abc", false, false, {}},
      {__LINE__, u"x[ab", u"*[ab", false, true, {}},
      {__LINE__, u"[a", u"[a" + E, false, true, {}},
      {__LINE__, u"[a]", u"[a" + E + u"]", false, true, {}}, // the escaped ']' closes nothing
      {__LINE__, u"a", u"[a" + E + u"]", false, false, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const CHAR16 *Pattern = Row.NullPattern ? nullptr : Row.Pattern.c_str();
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(MatchPattern(Row.String, Pattern), Row.Matches ? TRUE : FALSE);
    EXPECT_EQ(ChecksSince(Fw, Mark, StrFile), Row.Checks);
    // RefMatch reads both strings without a null test, so the null rows stop before it. For the
    // others, the reference, MatchPattern and the collation's MetaiMatch must all give the row's
    // answer.
    if (Row.String != nullptr && Pattern != nullptr) {
      EXPECT_EQ(RefMatch(Row.String, Pattern), Row.Matches) << "reference disagrees with the row";
      EXPECT_EQ(LibCollation->MetaiMatch(LibCollation, (CHAR16 *)Row.String, (CHAR16 *)Pattern),
                Row.Matches ? TRUE : FALSE);
    }
  }
}

// The loop with one backtrack point answers as the recursive reading does, over every kind of
// element the generator can put together from a small alphabet. Half of the strings are written
// after their pattern (a star becomes a short run, '?' any character, the rest stays), so that
// matches are as common as failures.
TEST_F(CollationTest, MatchPatternAgreesWithRecursiveReading) {
  // The explicit std::u16string is needed: adding a char16_t to a bare literal would move a
  // pointer instead of appending the character.
  const std::u16string PatternAlphabet = std::u16string(u"aAb*?[]-") + Esc;
  const std::u16string StringAlphabet = u"abB[]-*";
  // A fixed seed, with plain remainders instead of a library distribution, gives the same pairs on
  // each run, so a failure can be repeated.
  std::mt19937 Random(20240611);
  auto Pick = [&Random](const std::u16string &From) { return From[Random() % From.size()]; };
  size_t Matches = 0;
  const int Pairs = 5000;
  for (int Pair = 0; Pair < Pairs; ++Pair) {
    std::u16string Pattern, String;
    // The length, 0 to 8 here, is drawn once in the initializer and then counted down.
    for (size_t Length = Random() % 9; Length > 0; --Length) {
      Pattern += Pick(PatternAlphabet);
    }
    if (Pair % 2 == 0) {
      for (size_t Length = Random() % 8; Length > 0; --Length) {
        String += Pick(StringAlphabet);
      }
    } else {
      // This follows the pattern character by character and ignores what escapes and brackets
      // mean: "[a]" yields the string "[a]", which the set does not match. A derived string is
      // therefore only likely to match, and the expected answer still comes from RefMatch.
      for (char16_t C : Pattern) {
        if (C == u'*') {
          for (size_t Length = Random() % 3; Length > 0; --Length) {
            String += Pick(StringAlphabet);
          }
        } else if (C == u'?') {
          String += Pick(StringAlphabet);
        } else if (C != Esc) {
          String += C;
        }
      }
    }
    const bool Expected = RefMatch(String.c_str(), Pattern.c_str());
    Matches += Expected;
    // Stops at the first disagreement and prints that pair, instead of reporting thousands of
    // related failures.
    ASSERT_EQ(MatchPattern(String.c_str(), Pattern.c_str()), Expected ? TRUE : FALSE)
        << "string '" << Utf8(String) << "' pattern '" << Utf8(Pattern) << "' (the escape is U+0003)";
  }
  // Both answers must be common, or the comparison says little.
  EXPECT_GT(Matches, Pairs / 5u);
  // For 5000 pairs the limits are 1000 and 4000, both excluded.
  EXPECT_LT(Matches, Pairs - Pairs / 5u);
}

// Trying every extent of each of 200 stars would not finish; the single backtrack point does.
TEST_F(CollationTest, MatchPatternManyStars) {
  // The text has 300 characters and no 'b', so patterns needing one must fail after all retries.
  // 100 plus 200 question marks fit exactly, with the stars taking nothing; 201 would need a 301st
  // character. RefMatch is left out here because of its exponential cost.
  const std::u16string Stars(200, u'*');
  const std::u16string Text(300, u'a');
  struct Row {
    int Line;
    std::u16string Pattern;
    bool Matches;
  } Rows[] = {
      {__LINE__, Stars + u"b", false},
      {__LINE__, Stars + u"a", true},
      {__LINE__, Stars + u"a" + Stars + u"b" + Stars, false},
      {__LINE__, std::u16string(100, u'?') + Stars + std::u16string(200, u'?'), true},
      {__LINE__, std::u16string(100, u'?') + Stars + std::u16string(201, u'?'), false},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(MatchPattern(Text.c_str(), Row.Pattern.c_str()), Row.Matches ? TRUE : FALSE);
  }
}

TEST_F(CollationTest, BuiltinCollationOffersNoFatConversionOrLanguages) {
  // Confirms that the tests calling through LibCollation reach the built-in functions after the
  // fixture's start-up.
  EXPECT_EQ(LibCollation, &BuiltinCollation);
  EXPECT_EQ(BuiltinCollation.FatToStr, nullptr);
  EXPECT_EQ(BuiltinCollation.StrToFat, nullptr);
  EXPECT_EQ(BuiltinCollation.SupportedLanguages, nullptr);
}

} // namespace
