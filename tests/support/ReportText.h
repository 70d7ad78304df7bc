// The report as the application prints it, for the tests that compare consoles and output.
#pragma once

#include <optional>
#include <string>

#include "sim/Sim.h"

namespace support {

// The texts use LF line ends; the console receives CR LF (CrLf), and boardid-sim passes that on.
std::string CrLf(const std::string &Text);

// The messages the report prints, each as one print (the report adds a line break after each).
std::string StarRule();       // 77 stars, no line end
std::string ReportRule();     // the rule of hashes that opens the report
std::string BoardBanner();    // the three lines heading every Base Board's block
std::string BoardEndRule();   // the rule and blank line closing a Base Board's block
std::string NotFoundBanner(); // the three lines printed when the table has no Base Board

// Whole texts as the console shows them.
inline std::string ReportStartText() { return ReportRule() + "\n"; }
inline std::string NotFoundText() { return NotFoundBanner() + "\n"; }
// One Base Board's block; a string line appears only for a string that resolved.
std::string BoardText(unsigned Version, const std::optional<std::string> &VersionString, unsigned SerialNumber,
                      const std::optional<std::string> &SerialString);
// The line the report prints when a file cannot be opened ("fs0:\SN.txt").
std::string OpenFailedText(const std::string &Path);

// What a console received without the verdict's screen (from its ClearScreen up to the result
// line), as UTF-8: for the tests of a boot's words, which the screen's own tests leave to them.
std::string WithoutScreen(const sim::Console &Console);

} // namespace support
