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

// Writes every Output event of a console to a host stream. With Color, an attribute change
// becomes an SGR escape, and Finish puts the terminal back to its defaults. A Live stream (a
// terminal) is flushed at every event, so a watcher sees each line as the application prints
// it; any other keeps the text in its stdio buffer until the run ends (one write instead of one
// per line). The text of the two streams of a run still reaches the host in the order it was
// printed: a stream flushes its Partner before it writes.
class ConsoleStream {
public:
  ConsoleStream(std::FILE *Stream, bool Color, bool Live) : Stream(Stream), Color(Color), Live(Live) {}
  void Write(const sim::ConsoleEvent &Event);
  void Finish();
  ConsoleStream *Partner = nullptr;

private:
  std::FILE *Stream;
  bool Color;
  bool Live;
  UINTN Current = DefaultAttribute; // the attribute the terminal shows now
};

} // namespace runner
