// Command line of the host runner: --option VALUE or --option=VALUE, nothing positional.
#include "tools/boardid-sim/Options.h"

#include <string_view>

namespace runner {
namespace {

// Options that take a value, and where the value goes.
enum class ValueOption { Dump, Sysfs, Root, Cwd, EfiDebug, PlatformLang, Lang, Type };

// Name is the whole spelling, dashes included, so an argument matches only in full and
// abbreviations are refused. It views a string literal, which outlives every use.
struct ValueOptionName {
  std::string_view Name;
  ValueOption Which;
};

// A new option with a value needs an enumerator, a row here and a case in StoreValue; without the
// row, ParseCommandLine reports it as unknown.
constexpr ValueOptionName ValueOptions[] = {
    {"--dump", ValueOption::Dump},         {"--sysfs", ValueOption::Sysfs},
    {"--root", ValueOption::Root},         {"--cwd", ValueOption::Cwd},
    {"--efidebug", ValueOption::EfiDebug}, {"--platform-lang", ValueOption::PlatformLang},
    {"--lang", ValueOption::Lang},         {"--type", ValueOption::Type},
};

// Name is used only to word a problem. Apart from the table sources, a repeated option overwrites
// the earlier value, so the last one wins.
std::optional<std::string> StoreValue(ValueOption Which, const std::string &Name, const std::string &Value,
                                      RunnerOptions &Options) {
  switch (Which) {
    case ValueOption::Dump:
    case ValueOption::Sysfs:
      // One source of tables only: a second --dump is as ambiguous as --dump with --sysfs.
      if (Options.DumpFile || Options.SysfsDir) {
        return "only one of --dump and --sysfs may be given, once";
      }
      (Which == ValueOption::Dump ? Options.DumpFile : Options.SysfsDir) = Value;
      return std::nullopt;
    case ValueOption::Root:
      Options.Root = Value;
      return std::nullopt;
    case ValueOption::Cwd:
      Options.Cwd = Value;
      return std::nullopt;
    case ValueOption::EfiDebug:
      // The optional tells "not a number" from zero: --efidebug 0 stores a mask of 0 and passes
      // the test below, which asks whether there is a value and not whether it is nonzero.
      Options.DebugMask = ParseNumber(Value);
      if (!Options.DebugMask) {
        return Name + " needs a number (decimal or 0x hex) below 2^64, not '" + Value + "'";
      }
      return std::nullopt;
    case ValueOption::PlatformLang:
    case ValueOption::Lang:
      // Firmware stores these variables as ASCII; anything else cannot be a language code.
      for (unsigned char C : Value) {
        // A UTF-8 é arrives as the bytes 0xC3 0xA9, both above 0x7E, and is refused before
        // anything is stored. An empty value has no byte to refuse and is stored as an empty
        // string.
        if (C < 0x20 || C > 0x7E) {
          return Name + " needs a printable ASCII language code";
        }
      }
      (Which == ValueOption::Lang ? Options.Lang : Options.PlatformLang) = Value;
      return std::nullopt;
    case ValueOption::Type:
      // Any text: the board takes printable ASCII and passes over the rest, as it does a keyboard's.
      Options.Type = Value;
      return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

// Digits are taken from left to right, each step multiplying by the base: "0x1F" gives 1, then 1 *
// 16 + 15 = 31. Signs, spaces and suffixes end in nothing, as there is no partial result.
std::optional<uint64_t> ParseNumber(const std::string &Text) {
  unsigned Base = 10;
  size_t Start = 0;
  // The size test keeps Text[1] in range and leaves a lone "0" to be read as decimal zero.
  if (Text.size() > 1 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Start = 2;
  }
  if (Start == Text.size()) {
    return std::nullopt; // "" or a bare "0x"
  }
  uint64_t Value = 0;
  for (size_t I = Start; I < Text.size(); I++) {
    char C = Text[I];
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = C - '0';
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = C - 'a' + 10;
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = C - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 gives exactly 2^64 - 1 and passes; for a final 6
    // the limit drops to 1844674407370955160 and the number is refused.
    if (Value > (UINT64_MAX - Digit) / Base) {
      return std::nullopt; // would pass 2^64 - 1
    }
    Value = Value * Base + Digit;
  }
  return Value;
}

// Options is filled while the arguments are read, so after a problem it may hold part of the
// command line and must not be used.
std::optional<std::string> ParseCommandLine(const std::vector<std::string> &Args, RunnerOptions &Options) {
  for (size_t I = 0; I < Args.size(); I++) {
    const std::string &Arg = Args[I];
    size_t Equals = Arg.find('=');
    std::string Name = Arg.substr(0, Equals);
    // Only the first '=' splits, so "--root=a=b" gives the value "a=b". An argument without the
    // two leading dashes stays whole: "-h=x" is an unknown option, not a request for help.
    bool HasInlineValue = Arg.rfind("--", 0) == 0 && Equals != std::string::npos;
    if (!HasInlineValue) {
      Name = Arg;
    }

    // Returning here also skips the checks after the loop, so "--stay --help" prints the help. A
    // problem in an earlier argument is still reported first.
    if (Name == "--help" || Name == "-h") {
      if (HasInlineValue) {
        return "option '" + Name + "' takes no value";
      }
      Options.Help = true;
      return std::nullopt; // --help wins over whatever follows
    }
    if (Name == "--no-shell" || Name == "--shell2" || Name == "--boot" || Name == "--stay") {
      if (HasInlineValue) {
        return "option '" + Name + "' takes no value";
      }
      (Name == "--no-shell" ? Options.NoShell
       : Name == "--shell2" ? Options.Shell2
       : Name == "--boot"   ? Options.Boot
                            : Options.Stay) = true;
      // Each flag counts as 0 or 1, so repeating one of them is harmless: "--boot --boot" still
      // adds up to 1.
      if (Options.NoShell + Options.Shell2 + Options.Boot > 1) {
        return "--no-shell, --shell2 and --boot each choose how the image starts; give one of them";
      }
      continue;
    }
    // The next argument is never taken as the value: in "--color never", the word "never" is then
    // refused as an unexpected argument.
    if (Name == "--color") {
      // GNU style: a bare --color means always; the value is given only with '='.
      std::string When = HasInlineValue ? Arg.substr(Equals + 1) : "always";
      if (When == "always") {
        Options.Color = ColorWhen::Always;
      } else if (When == "never") {
        Options.Color = ColorWhen::Never;
      } else if (When == "auto") {
        Options.Color = ColorWhen::Auto;
      } else {
        return "--color needs always, never or auto, not '" + When + "'";
      }
      continue;
    }

    const ValueOptionName *Found = nullptr;
    for (const ValueOptionName &Option : ValueOptions) {
      if (Name == Option.Name) {
        Found = &Option;
      }
    }
    if (!Found) {
      if (Arg.rfind("-", 0) == 0) {
        return "unknown option '" + Name + "' (see --help)";
      }
      return "unexpected argument '" + Arg + "' (see --help)";
    }
    std::string Value;
    if (HasInlineValue) {
      Value = Arg.substr(Equals + 1);
    } else {
      if (I + 1 == Args.size()) {
        return "option '" + Name + "' needs a value";
      }
      Value = Args[++I];
    }
    if (auto Problem = StoreValue(Found->Which, Name, Value, Options)) {
      return Problem;
    }
  }
  // These checks wait until all arguments are read, so that "--stay --boot" is as good as "--boot
  // --stay".
  if (Options.Stay && !Options.Boot) {
    return "--stay presses a key during the countdown of --boot; it needs --boot";
  }
  if (Options.Type && !Options.Boot) {
    return "--type answers the board's question for its label under --boot; it needs --boot";
  }
  // This compares text with the default of RunnerOptions::Cwd, and the two must change together,
  // or --boot alone would be refused. Giving the default explicitly passes; another spelling of
  // the root, such as "fs0:/", does not.
  if (Options.Boot && Options.Cwd != "fs0:\\") {
    return "--boot runs in the root of the stick; it cannot go with --cwd";
  }
  return std::nullopt;
}

// Kept by hand beside the parser, so a changed option or default must be changed here too. The
// caller prints it with fputs, which adds no newline; the text brings its own.
const char *UsageText() {
  return "usage: boardid-sim [--dump FILE | --sysfs DIR] [--root DIR] [--cwd PATH]\n"
         "                  [--efidebug MASK] [--platform-lang TAG] [--lang CODE]\n"
         "                  [--no-shell | --shell2 | --boot [--stay] [--type TEXT]]\n"
         "                  [--color[=always|never|auto]] [--help]\n"
         "\n"
         "Runs BoardId on a simulated firmware that publishes a machine's SMBIOS tables.\n"
         "\n"
         "  --dump FILE          SMBIOS tables as written by 'dmidecode --dump-bin'\n"
         "  --sysfs DIR          a directory holding smbios_entry_point and DMI, such as\n"
         "                       /sys/firmware/dmi/tables\n"
         "                       (with neither, the firmware publishes no SMBIOS table)\n"
         "  --root DIR           host directory served as volume fs0: (default: .)\n"
         "  --cwd PATH           the shell's current directory on fs0:, such as fs0:\\out\n"
         "                       or out/run1; it must exist under the root (default: fs0:\\)\n"
         "  --efidebug MASK      the EFIDebug variable (decimal or 0x hex)\n"
         "  --platform-lang TAG  the PlatformLang variable, such as en-US\n"
         "  --lang CODE          the Lang variable, such as eng\n"
         "  --no-shell           start the image without the shell interfaces\n"
         "  --shell2             run BoardIdStick under a UEFI Shell 2.x instead of BoardId\n"
         "                       under a legacy shell (it also adapts a 3.x-only table)\n"
         "  --boot               start BoardIdStick as a board's boot manager does, with no\n"
         "                       shell: the root is the stick; the run is recorded in\n"
         "                       BOARDS.TSV there and ends with the result and a power-off\n"
         "  --stay               with --boot: a key is pressed during the countdown\n"
         "  --type TEXT          with --boot: TEXT and Enter are typed on the board's\n"
         "                       keyboard when it asks for its label (label = in BOARDID.CFG)\n"
         "  --color[=WHEN]       console colours as ANSI escapes: always, never, or auto\n"
         "                       (the default: only on a terminal, unless NO_COLOR is set)\n"
         "  --help               print this text\n"
         "\n"
         "Standard output shows the console, standard error the error console. The exit\n"
         "status is 0 when BoardId returns EFI_SUCCESS (with --boot: the result is PASS),\n"
         "1 for any other status (printed on standard error), 2 for a bad command line or\n"
         "an unusable dump.\n";
}

} // namespace runner
