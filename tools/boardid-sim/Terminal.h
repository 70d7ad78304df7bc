// Streaming a simulated console to a host stream, with its text attributes as ANSI colours.
#pragma once

#include <cstdio>
#include <string>

#include "sim/Sim.h"

namespace runner {

// The console's attribute at power-on: light gray on black.
constexpr UINTN DefaultAttribute = 0x07;

// The ANSI SGR escape that puts a terminal into the colours of an EFI text attribute
// (foreground in bits 0-3, background in bits 4-6).
std::string AnsiSgr(UINTN Attribute);

// Writes every Output event of a console to a host stream as it arrives. With Color, an
// attribute change becomes an SGR escape, and Finish puts the terminal back to its defaults.
class ConsoleStream {
public:
  ConsoleStream(std::FILE *Stream, bool Color) : Stream(Stream), Color(Color) {}
  void Write(const sim::ConsoleEvent &Event);
  void Finish();

private:
  std::FILE *Stream;
  bool Color;
  UINTN Current = DefaultAttribute; // the attribute the terminal shows now
};

} // namespace runner
