// UTF-16 and UTF-8 text as the simulator, the runner and the tests convert it.
#include <gtest/gtest.h>

#include "sim/Sim.h"

namespace {

TEST(Text, SurrogatePairsAreOneCharacterAndALoneSurrogateIsReplaced) {
  struct Row {
    int Line;
    std::u16string Utf16;
    std::string Utf8;
    bool RoundTrip; // FromUtf8 gives Utf16 back
  };
  const Row Rows[] = {
      {__LINE__, u"", "", true},
      {__LINE__, u"SN.txt", "SN.txt", true},
      {__LINE__, u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF", true},          // two-byte forms, the last one
      {__LINE__, u"\u0800\uFFFD", "\xE0\xA0\x80\xEF\xBF\xBD", true},  // three-byte forms
      {__LINE__, u"A\xD83D\xDE00", "A\xF0\x9F\x98\x80", true},        // U+1F600, one four-byte character
      {__LINE__, u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last there is
      {__LINE__, u"\xD800\xDC00z", "\xF0\x90\x80\x80z", true},        // U+10000, the first
      {__LINE__, u"a\xD83D", "a\xEF\xBF\xBD", false},                 // high surrogate at the end
      {__LINE__, u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", false}, // the pair's halves swapped
      {__LINE__, u"\xD83Dx", "\xEF\xBF\xBDx", false},                 // high surrogate before a plain character
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EXPECT_EQ(sim::ToUtf8(R.Utf16), R.Utf8);
    if (R.RoundTrip) {
      EXPECT_EQ(sim::FromUtf8(R.Utf8), R.Utf16);
    }
  }
}

} // namespace
