// Streaming a simulated console to a host stream, with its text attributes as ANSI colours.
#include "tools/boardid-sim/Terminal.h"

namespace runner {
namespace {

// EFI numbers its eight base colours black, blue, green, cyan, red, magenta, brown, light gray;
// ANSI numbers them black, red, green, yellow, blue, magenta, cyan, white.
constexpr unsigned AnsiColorOfEfi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

} // namespace

// The console's own default, light gray on black, is the terminal's default: a plain reset keeps
// the user's theme (a light terminal stays light). Any other attribute sets its foreground
// explicitly, the bright half (8-15) as 90-97; a black background is left at the terminal's
// default background, any other background is set as 40-47.
// Examples: 0x07 -> ESC[0m, 0x0E (yellow) -> ESC[0;93m, 0x0C (light red) -> ESC[0;91m,
// 0x1F (white on blue) -> ESC[0;97;44m, 0x70 (black on light gray) -> ESC[0;30;47m.
std::string AnsiSgr(UINTN Attribute) {
  Attribute &= 0x7F;
  if (Attribute == DefaultAttribute) {
    return "\x1b[0m";
  }
  unsigned Foreground = Attribute & 0x0F, Background = (Attribute >> 4) & 0x07;
  unsigned ForegroundCode = (Foreground < 8 ? 30 : 90) + AnsiColorOfEfi[Foreground & 7];
  std::string Sgr = "\x1b[0;" + std::to_string(ForegroundCode);
  if (Background != 0) {
    Sgr += ";" + std::to_string(40 + AnsiColorOfEfi[Background]);
  }
  return Sgr + "m";
}

void ConsoleStream::Write(const sim::ConsoleEvent &Event) {
  // Only text reaches the stream: an attribute matters once text is shown in it, and cursor
  // positioning has no meaning in a stream (the application never positions the cursor).
  if (Event.What != sim::ConsoleEvent::Output) {
    return;
  }
  if (Partner) {
    std::fflush(Partner->Stream);
  }
  if (Color && (Event.Attribute & 0x7F) != (Current & 0x7F)) {
    std::fputs(AnsiSgr(Event.Attribute).c_str(), Stream);
    Current = Event.Attribute;
  }
  std::string Text = sim::ToUtf8(Event.Text);
  std::fwrite(Text.data(), 1, Text.size(), Stream);
  if (Live) {
    std::fflush(Stream);
  }
}

void ConsoleStream::Finish() {
  if (Color && (Current & 0x7F) != DefaultAttribute) {
    std::fputs(AnsiSgr(DefaultAttribute).c_str(), Stream);
    Current = DefaultAttribute;
  }
  std::fflush(Stream);
}

} // namespace runner
