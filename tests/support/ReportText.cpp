// The report as the application prints it, for the tests that compare consoles and output.
#include "tests/support/ReportText.h"

#include <cstdio>

namespace support {

// Builds expected console text bottom up: rules form the banners, and a banner, number lines and a
// closing rule form a board's block. CrLf must be applied only once, since it puts a CR before
// each LF without looking for one already there: CR LF would become CR CR LF. WithoutScreen works
// from the other side, cutting a console's recorded events down to the text to compare.
std::string CrLf(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (C == '\n') {
      Out += '\r';
    }
    Out += C;
  }
  return Out;
}

std::string StarRule() { return std::string(77, '*'); }

std::string ReportRule() { return std::string(77, '#') + "\n"; }

std::string BoardBanner() {
  return StarRule() + "\n*                  Dump Serial Number and Part Number                       *\n" + StarRule() +
         "\n";
}

std::string BoardEndRule() { return StarRule() + "\n\n"; }

std::string NotFoundBanner() {
  return StarRule() + "\n*         Type 2 - Base Board (or Module) Information - NOT Found           *\n" + StarRule() +
         "\n";
}

namespace {

// String numbers print through the library's '0x%02x', whose hex digits are upper-case: 0x0A.
std::string Hex2(unsigned Value) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%02X", Value);
  return Text;
}

} // namespace

std::string BoardText(unsigned Version, const std::optional<std::string> &VersionString, unsigned SerialNumber,
                      const std::optional<std::string> &SerialString) {
  std::string Text = BoardBanner() + "\n";
  Text += "    Version .............................................. " + Hex2(Version) + "\n";
  // Only an absent string drops its line; an empty one still prints as ''.
  if (VersionString) {
    Text += "      Version string ..................................... '" + *VersionString + "'\n";
  }
  Text += "    Serial Number ........................................ " + Hex2(SerialNumber) + "\n";
  if (SerialString) {
    Text += "      Serial Number string ............................... '" + *SerialString + "'\n";
  }
  // The end rule brings two line ends and the print adds a third, so two blank lines follow the
  // stars.
  return Text + BoardEndRule() + "\n";
}

std::string OpenFailedText(const std::string &Path) { return "Failed to open the configuration file " + Path + "\n"; }

std::string WithoutScreen(const sim::Console &Console) {
  std::u16string Text;
  bool Screen = false;
  for (const sim::ConsoleEvent &Event : Console.Events()) {
    if (Event.What == sim::ConsoleEvent::ClearScreen) {
      Screen = true;
    } else if (Event.What == sim::ConsoleEvent::Output) {
      // Matches only at the start of an output event. The flag falls before the test below, so the
      // result line itself is kept, as is later output until another ClearScreen.
      Screen = Screen && Event.Text.rfind(u"BOARDID RESULT ", 0) != 0;
      if (!Screen) {
        Text += Event.Text;
      }
    }
  }
  return sim::ToUtf8(Text);
}

} // namespace support
