// The QR encoder: the smallest version for each length, symbols that a reader decodes back to their text, and the
// penalty rules on symbols whose penalty is worked out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "station/QrCode.h"
#include "tests/station/QrReader.h"

namespace {

// What zbarimg reads off the symbol drawn 4 pixels a module with its quiet zone.
std::string Decoded(const QR_CODE &Code) {
  const std::string Path = testing::TempDir() + "qr-test.pgm";
  const size_t Side = (Code.Size + 8) * 4;
  {
    std::ofstream Image(Path, std::ios::binary);
    Image << "P5 " << Side << " " << Side << " 255\n";
    for (size_t Y = 0; Y < Side; ++Y) {
      for (size_t X = 0; X < Side; ++X) {
        const size_t Row = Y / 4, Column = X / 4;
        const bool Dark =
            Row >= 4 && Column >= 4 && Row < Code.Size + 4 && Column < Code.Size + 4 && Code.Dark[Row - 4][Column - 4];
        Image.put(Dark ? '\0' : '\xFF');
      }
    }
  }
  return ReadQrCode(Path);
}

std::string Text(size_t Length, char First = '!') {
  std::string Out;
  for (size_t At = 0; At < Length; ++At) {
    Out += (char)(First + At % 90);
  }
  return Out;
}

// Byte mode at level M holds 14, 26, 42, 62, 84, 106, 122, 152, 180 and 213 bytes in versions 1
// to 10: each length at a version's edge takes that version, one more the next.
TEST(QrCodeTest, TakesTheSmallestVersionAndReadsBack) {
  struct Row {
    int Line;
    std::string Text;
    int Version; // 0: refused
  } Rows[] = {
      {__LINE__, "A", 1},
      {__LINE__, Text(14), 1},
      {__LINE__, Text(15), 2},
      {__LINE__, Text(42), 3},
      {__LINE__, Text(62), 4},
      {__LINE__, Text(63), 5},
      {__LINE__, "SN=SN-2026-000417;VER=Rev 1.02;UUID=4C4C4544-0033-1010-8044-B4C04F4E3332", 5},
      {__LINE__, Text(106), 6},
      {__LINE__, Text(107), 7}, // the first with version information
      {__LINE__, Text(152), 8},
      {__LINE__, Text(180), 9},
      {__LINE__, Text(181), 10}, // 16 bits of count
      {__LINE__, Text(213), 10},
      {__LINE__, Text(214), 0},
  };
  static QR_CODE Code;
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    ASSERT_EQ(QrEncode(Row.Text.data(), Row.Text.size(), &Code), Row.Version != 0);
    if (Row.Version == 0) {
      continue;
    }
    EXPECT_EQ(Code.Version, Row.Version);
    EXPECT_EQ(Code.Size, 17u + 4u * Row.Version);
    EXPECT_EQ(Decoded(Code), Row.Text);
  }
}

// The four rules on symbols of 21 modules a side: all light (runs, blocks, the dark share),
// a checkerboard (none at all), and one row that holds the finder-like pattern.
TEST(QrCodeTest, ScoresThePenaltyRules) {
  static QR_CODE Code;
  struct Row {
    int Line;
    int Pattern; // 0: all light; 1: a checkerboard; 2: a checkerboard whose row 0 is 10111010000 then light
    unsigned Penalty;
  } Rows[] = {
      // 42 lines of one run of 21: 3 + 16 each; 400 blocks of 2x2 at 3; none dark: 10 x 10.
      {__LINE__, 0, 42 * 19 + 400 * 3 + 100},
      {__LINE__, 1, 0},
      // Row 0: 10111010000 and ten light modules: the pattern once (40), a light run of 14 (3 + 9);
      // the light modules under the checkerboard's dark ones of row 1 make no block of one colour.
      // The dark share, 215 of 441, lies within 5% of half.
      {__LINE__, 2, 40 + 12},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Code.Size = 21;
    for (size_t R = 0; R < 21; ++R) {
      for (size_t C = 0; C < 21; ++C) {
        Code.Dark[R][C] = Row.Pattern != 0 && (R + C) % 2 == 0;
      }
    }
    if (Row.Pattern == 2) {
      const char *Top = "101110100000000000000";
      for (size_t C = 0; C < 21; ++C) {
        Code.Dark[0][C] = Top[C] == '1';
      }
    }
    EXPECT_EQ(QrPenalty(&Code), Row.Penalty);
  }
}

} // namespace
