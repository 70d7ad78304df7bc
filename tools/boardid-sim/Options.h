// Command line of the host runner: what the user asked for, checked before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runner {

enum class ColorWhen { Never, Always, Auto };

struct RunnerOptions {
  std::optional<std::string> DumpFile;     // --dump: a `dmidecode --dump-bin` file
  std::optional<std::string> SysfsDir;     // --sysfs: a directory holding smbios_entry_point and DMI
  std::string Root = ".";                  // --root: the host directory served as fs0:
  std::string Cwd = "fs0:\\";              // --cwd: the shell's current directory
  std::optional<uint64_t> DebugMask;       // --efidebug: the "EFIDebug" variable
  std::optional<std::string> PlatformLang; // --platform-lang: the "PlatformLang" variable
  std::optional<std::string> Lang;         // --lang: the "Lang" variable
  bool NoShell = false;                    // --no-shell: start the image without the shell interfaces
  bool Shell2 = false;                     // --shell2: BoardIdStick under a UEFI Shell 2.x
  bool Boot = false;                       // --boot: BoardIdStick started by the boot manager, no shell
  bool Stay = false;                       // --stay: a key during --boot's countdown
  std::optional<std::string> Type;         // --type: text and Enter typed when the board asks for its label
  ColorWhen Color = ColorWhen::Auto;       // --color
  bool Help = false;                       // --help: print the usage and run nothing
};

// Parses the arguments after the program name. Returns the problem as one line of text, or
// nothing when the command line is good (Options then holds it).
std::optional<std::string> ParseCommandLine(const std::vector<std::string> &Args, RunnerOptions &Options);

// Parses a 64-bit unsigned number: decimal, or hexadecimal after "0x"/"0X". A leading zero
// does not mean octal ("010" is ten), since a debug mask is written either as a plain number or in hex.
std::optional<uint64_t> ParseNumber(const std::string &Text);

// The text that --help prints.
const char *UsageText();

} // namespace runner
