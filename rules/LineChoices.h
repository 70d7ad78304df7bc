// The line's choices, BOARDID.CFG: its grammar and limits, the one parser the board and the line server share.
//
//   # BoardId's choices for this line
//   countdown = 5      # seconds before the power-off, 0 to 60; 0 powers off at once
//   require = both     # which strings must be programmed: version, serial, both or none
//   uuid = note        # an unusable System UUID: note it, or fail the board
//   placeholder = Board SN Here   # one more value that means "not programmed" (any number of lines)
//   serial = SN-2026-??????       # the shape of this line's serials: ?, * and [0-9]
//   record-url = http://10.0.2.2:8080/boards   # the line server that keeps the record as well
//   token = ...        # the line's token for that server: never shown on a console
//   label = serial     # the operator scans the board's label, compared with its Serial Number (or version; none)
//   label-seconds = 120   # how long the board waits for that scan, 1 to 600
//   fail-seconds = 600 # how long a FAIL stays on the screen for a key before the power-off, 0 to 3600
//   address = 192.168.40.23/24   # a stick's own IPv4 address and prefix, set at once instead of DHCP
//   gateway = 192.168.40.1       # its gateway (within its subnet), for a server on another subnet
//
// Keys and values are taken without regard to case (a placeholder and a pattern keep theirs);
// blank lines, CR LF line ends and a UTF-8 byte order mark (an editor's) are fine. A `#` starts a
// comment at the start of a line or after a blank, so `token = ab#cd` keeps its `#`. Anything
// else fails the run before it writes a thing: a line that is not understood is never skipped.
//
// Freestanding: compiled into the board's image and into the host's records tool alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum REQUIRED_STRINGS : uint8_t { RequireNone = 0, RequireVersion = 1, RequireSerial = 2, RequireBoth = 3 };

// Which string of the board its scanned label is compared with (label =): none asks for no scan.
enum LABEL_CHOICE : uint8_t { LabelNone = 0, LabelSerial = 1, LabelVersion = 2 };
constexpr size_t LABEL_SECONDS_DEFAULT = 120, LABEL_SECONDS_MAX = 600;

// The longest record URL, token, placeholder and serial pattern, their NUL included.
constexpr size_t RECORD_URL_BYTES = 256;
constexpr size_t LINE_TOKEN_BYTES = 128;
constexpr size_t LINE_PLACEHOLDER_BYTES = 80;
constexpr size_t LINE_PATTERN_BYTES = 80;
// The most placeholder lines a file may add.
constexpr size_t LINE_PLACEHOLDERS_MAX = 16;

struct LINE_CHOICES {
  size_t Countdown;                 // seconds before the power-off, 0 to COUNTDOWN_MAX
  uint8_t Required;                 // REQUIRED_STRINGS: which strings must be programmed
  bool UuidFails;                   // an unusable UUID fails the board
  char RecordUrl[RECORD_URL_BYTES]; // the line server's record URL ("http://..."), empty for none
  char Token[LINE_TOKEN_BYTES];     // the line's token for it, empty for none; never shown
  size_t Placeholders;              // how many of Placeholder the line added
  char Placeholder[LINE_PLACEHOLDERS_MAX][LINE_PLACEHOLDER_BYTES];
  char SerialPattern[LINE_PATTERN_BYTES]; // the shape of the line's serials, empty for any
  uint8_t Label;                          // LABEL_CHOICE: the string the board's scanned label must be
  size_t LabelSeconds;                    // how long the board waits for the scan, 1 to LABEL_SECONDS_MAX
  size_t FailSeconds;                     // how long a FAIL's screen waits for a key, 0 to FAIL_SECONDS_MAX
  // A stick's own IPv4 address and its prefix length (0: none, DHCP), its gateway (0.0.0.0: none).
  uint8_t Address[4], Prefix, Gateway[4];
};

constexpr size_t COUNTDOWN_MAX = 60;
constexpr size_t FAIL_SECONDS_MAX = 3600;
constexpr LINE_CHOICES DEFAULT_LINE_CHOICES = {5,         RequireBoth,           false, {}, {}, 0, {}, {},
                                               LabelNone, LABEL_SECONDS_DEFAULT, 600,   {}, 0,  {}};

// BOARDID.CFG's name, and the longest file it may be.
constexpr char16_t LINE_CHOICES_NAME[] = u"BOARDID.CFG";
constexpr size_t LINE_CHOICES_MAX_BYTES = 4096;

// Where a file of choices went wrong: the 1-based line and what is wrong there.
struct LINE_CHOICES_FAULT {
  size_t Line;
  const char16_t *Why; // "unknown key", ...
  const char *Text;    // the offending key or value (not NUL-terminated), or null; never a secret
  size_t TextLength;
  size_t EarlierLine; // for a key set twice, where it was set first
};

// Parses Size bytes of `key = value` lines into Choices (which starts from the defaults).
// FALSE, with Fault filled, at the first line that is not understood: no line is ever ignored.
bool ParseLineChoices(const char *Text, size_t Size, LINE_CHOICES *Choices, LINE_CHOICES_FAULT *Fault);

// One line of a file of choices as the parser splits it: where the whole line lies (its line end
// excluded, a UTF-8 byte order mark before the first one excluded), and its key, lower-case as
// the parser compares it, when it has one (KeyLength 0 for a blank or comment line).
struct LINE_CHOICES_LINE {
  size_t Start, Length;
  const char *Key;
  size_t KeyLength;
};

// The line at *At (0 to begin), moving *At past it; FALSE at the end of the text.
bool NextLineChoicesLine(const char *Text, size_t Size, size_t *At, LINE_CHOICES_LINE *Line);

// Why a record URL cannot be posted to, or null when it can: http:// then a host (an IPv4
// address or a name), an optional port of 1 to 65535, and a path. No user information, no IPv6
// literal: the board's HTTP driver is given an IPv4 address or a name.
const char16_t *RecordUrlProblem(const char *Url, size_t Length);
