// The verdict's screen: the banner in the graphics output or in the console's own characters, the identity and its QR
// code, and a FAIL's cause in one sentence, for the boards the record step judges.
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <string>

#include "station/QrCode.h"
#include "tests/station/QrReader.h"
#include "tests/station/RecordFixture.h"

namespace {

class ScreenTest : public RecordStepTest {
protected:
  void SetUp() override {
    RecordStepTest::SetUp();
    StationUseScreen(TRUE);
  }
  void TearDown() override {
    StationUseScreen(FALSE);
    RecordStepTest::TearDown();
  }

  // The screen's text: what the console received from its ClearScreen to the result line.
  std::string ScreenText() {
    std::u16string Text;
    bool Cleared = false;
    for (const sim::ConsoleEvent &Event : Fw.ConOut().Events()) {
      Cleared = Cleared || Event.What == sim::ConsoleEvent::ClearScreen;
      if (Cleared && Event.What == sim::ConsoleEvent::Output) {
        Text += Event.Text;
      }
    }
    std::string Out = sim::ToUtf8(Text);
    std::erase(Out, '\r');
    return Out;
  }

  // The text zbarimg reads off the screen, saved as a PGM.
  std::string Decoded(const sim::Graphics &Screen) {
    const std::string Path = testing::TempDir() + "screen-test.pgm";
    {
      std::ofstream Image(Path, std::ios::binary);
      Image << "P5 " << Screen.Width() << " " << Screen.Height() << " 255\n";
      for (UINT32 Y = 0; Y < Screen.Height(); ++Y) {
        for (UINT32 X = 0; X < Screen.Width(); ++X) {
          const UINT32 Pixel = Screen.Pixel(X, Y);
          Image.put((char)(((Pixel >> 16 & 0xFF) + (Pixel >> 8 & 0xFF) + (Pixel & 0xFF)) / 3));
        }
      }
    }
    return ReadQrCode(Path);
  }
};

const std::string IDENTITY = "  Serial Number  S123\n  Version        1.0\n  System UUID    " + GOOD_UUID + "\n";

// Each board's screen in text: the banner's word in block letters and its border, the identity
// as judged, and a FAIL's one sentence, never a bare status of 0x0.
TEST_F(ScreenTest, TellsTheIdentityAndOneCause) {
  LINE_CHOICES Shape = DEFAULT_LINE_CHOICES, UuidFails = DEFAULT_LINE_CHOICES;
  std::snprintf(Shape.SerialPattern, sizeof Shape.SerialPattern, "SN-????");
  UuidFails.UuidFails = true;
  struct Row {
    int Line;
    BaseBoards Boards;
    std::optional<std::string> Uuid;
    LINE_CHOICES Choices;
    bool Pass;
    std::string Below; // under the banner
  } Rows[] = {
      {__LINE__, {{"1.0", "S123"}}, GOOD_UUID, DEFAULT_LINE_CHOICES, true, IDENTITY},
      {__LINE__,
       {{"1.0", "To Be Filled By O.E.M."}},
       GOOD_UUID,
       DEFAULT_LINE_CHOICES,
       false,
       "  Serial Number  To Be Filled By O.E.M.\n  Version        1.0\n  System UUID    " + GOOD_UUID +
           "\n  Why            Not programmed: Serial Number 'To Be Filled By O.E.M.'\n"},
      {__LINE__,
       {{"1.0", "00000"}},
       GOOD_UUID,
       DEFAULT_LINE_CHOICES,
       false,
       "  Serial Number  00000\n  Version        1.0\n  System UUID    " + GOOD_UUID +
           "\n  Why            Not programmed: Serial Number '00000'\n"},
      {__LINE__,
       {{"1.0", "S123"}},
       GOOD_UUID,
       Shape,
       false,
       IDENTITY + "  Why            Not of this line's shape: Serial Number 'S123'\n"},
      {__LINE__,
       {{"1.0", "S123"}},
       std::nullopt,
       UuidFails,
       false,
       "  Serial Number  S123\n  Version        1.0\n  System UUID    -\n  Why            System UUID is not usable: "
       "-\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    Board(Row.Boards, Row.Uuid);
    const char *Version = Row.Boards[0].first, *Serial = Row.Boards[0].second;
    WriteFile("SN.txt", Version);
    WriteFile("PN.txt", Serial);
    EXPECT_EQ(Record(EFI_SUCCESS, Version, Serial, true, true, Row.Choices) == EFI_SUCCESS, Row.Pass);
    const std::string Text = ScreenText();
    const std::string Result = Row.Pass ? "BOARDID RESULT PASS 0x0\n" : "BOARDID RESULT FAIL 0x0\n";
    ASSERT_GE(Text.size(), Row.Below.size() + Result.size());
    EXPECT_EQ(Text.substr(Text.size() - Row.Below.size() - Result.size()), Row.Below + Result);
    // The banner: nine lines in the field's colour, the word's letters in '#', the border solid
    // for a PASS and broken for a FAIL.
    const std::string Banner = Text.substr(0, Text.size() - Row.Below.size() - Result.size());
    EXPECT_EQ(std::count(Banner.begin(), Banner.end(), '\n'), 9) << Banner;
    EXPECT_NE(Banner.find(Row.Pass ? "====" : "/\\/\\"), std::string::npos) << Banner;
    const UINTN Field = EFI_WHITE | (Row.Pass ? EFI_BACKGROUND_GREEN : EFI_BACKGROUND_RED);
    const std::u16string All = Fw.ConOut().Text();
    const std::vector<UINTN> Attributes = Fw.ConOut().Attributes();
    size_t Marks = 0;
    for (size_t At = 0; At < All.size(); ++At) {
      if (All[At] == u'#') {
        ++Marks;
        EXPECT_EQ(Attributes[At], Field);
      }
    }
    EXPECT_GT(Marks, 100u);
  }
}

// The graphics output: the screen cleared, the band green or red, and the QR code reads back as
// the board's identity.
TEST_F(ScreenTest, DrawsTheBannerAndTheQrCodeOnTheGraphicsOutput) {
  struct Row {
    int Line;
    UINT32 Width, Height;
    const char *Serial;
    bool Pass;
  } Rows[] = {
      {__LINE__, 800, 600, "S123", true},
      {__LINE__, 1024, 768, "To Be Filled By O.E.M.", false},
      {__LINE__, 640, 480, "SN-2026-000417", true},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    Board({{"1.0", Row.Serial}});
    WriteFile("SN.txt", "1.0");
    WriteFile("PN.txt", Row.Serial);
    sim::Graphics &Screen = Fw.AddGraphics(Row.Width, Row.Height);
    EXPECT_EQ(Record(EFI_SUCCESS, "1.0", Row.Serial) == EFI_SUCCESS, Row.Pass);
    const auto &Events = Fw.ConOut().Events();
    EXPECT_EQ(
        std::count_if(Events.begin(), Events.end(),
                      [](const sim::ConsoleEvent &Event) { return Event.What == sim::ConsoleEvent::ClearScreen; }),
        1);
    EXPECT_EQ(ScreenText().find('#'), std::string::npos) << "no text banner beside the drawn one";
    // Inside the border, left of the letters: the field.
    const UINT32 Field = Screen.Pixel(Row.Width / 60, Row.Height / 5);
    EXPECT_EQ(Field, Row.Pass ? 0x20A020u : 0xC82020u);
    EXPECT_EQ(Screen.Pixel(Row.Width / 2, Row.Height - 2), 0u) << "the rest of the screen is cleared to black";
    EXPECT_EQ(Decoded(Screen), "SN=" + std::string(Row.Serial) + ";VER=1.0;UUID=" + GOOD_UUID);
  }
}

} // namespace
