// The bridge library: today's firmware adapted to the application, shared by the images.
//
// Two adaptations, each undone after the run:
//   - the legacy shell interfaces on an image handle, backed by the UEFI Shell 2.x protocol or
//     by the volume the image was loaded from;
//   - a 2.x SMBIOS entry point for a table that the firmware publishes only through a 3.x one.
// And, for a line that runs boards without anyone at them, the run's record and verdict.
#pragma once

#include "efi/Uefi.h"
#include "Library/IO.h"
#include "Library/Init.h"

// ---- Messages ------------------------------------------------------------------------------

// One line on the error console (StdErr, else ConOut), as the library's own messages go.
VOID BridgeErrorV(const CHAR16 *Format, FORMAT_ARGS Args);

template <class... T> VOID BridgeError(const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  BridgeErrorV(Format, Pack.Args());
}

// ---- Legacy shell interfaces ----------------------------------------------------------------
//
// The application binds to the legacy shell application and shell services interfaces. The
// bridge installs them on an image handle and answers their services from a backing: the
// UEFI Shell 2.x protocol when a shell started the image, or, with no shell anywhere, the
// volume the image was loaded from.

// What the services ask of a backing. Each answer is the backing's own: the interfaces copy a
// current directory and keep a device path until the run ends.
struct LEGACY_SHELL_BACKING {
  // The current directory of a device (null: the current device), e.g. "FS0:\" or
  // "FS0:\tools"; null when there is none.
  const CHAR16 *(*CurrentDir)(const CHAR16 *DeviceName);
  // A new pool device path for a shell path, also for a file that does not exist yet; null
  // when the path names nothing the backing serves.
  EFI_DEVICE_PATH_PROTOCOL *(*NameToDevicePath)(const CHAR16 *Name);
  // The name of a protocol, or null.
  const CHAR16 *(*ProtocolName)(const EFI_GUID *Protocol);
  // Forgets what the backing found; called when the interfaces are taken away.
  VOID (*Forget)();
};

// The UEFI Shell 2.x backing. BridgeFindUefiShell finds the shell protocol and the shell
// parameters on Image (the shell puts them on every image it starts); EFI_NOT_FOUND when either
// is missing.
extern const LEGACY_SHELL_BACKING UefiShellBacking;
EFI_STATUS BridgeFindUefiShell(EFI_HANDLE Image, EFI_SHELL_PARAMETERS_PROTOCOL **Parameters);
// The shell found by BridgeFindUefiShell; null before it and after BridgeRemoveLegacyShell.
EFI_SHELL_PROTOCOL *BridgeUefiShell();

// The boot-volume backing, for an image that the boot manager started: the volume the image
// was loaded from is `FS0:`, its root the current directory. BridgeFindBootVolume finds it
// through the image's loaded-image interface and gives the image's own name (the file path it
// was loaded from) as the only argument; EFI_NOT_FOUND when the image came from no volume.
extern const LEGACY_SHELL_BACKING BootVolumeBacking;
EFI_STATUS BridgeFindBootVolume(EFI_HANDLE Image, CHAR16 ***Argv, UINTN *Argc);

// A marker on the handle of an image that this bridge gives the legacy interfaces: the bridge
// has seen to the SMBIOS tables for the run (adapted them, or said why not), so an image that
// carries the bridge itself (BoardIdStick started through ShellBridge) leaves them alone.
// A fixed contract between the images built on this library; the interface is null.
constexpr EFI_GUID BRIDGE_SMBIOS_SEEN_TO_GUID = {
    0x08991C66, 0xEE9D, 0x43AF, {0x9B, 0x77, 0x36, 0xFF, 0x23, 0xE1, 0x37, 0xD4}};

// Installs SHELL_APP_PROTOCOL and SHELL_SERVICES_PROTOCOL on Target, answered by Backing, the
// application interface holding Info and the arguments, and the marker above. Either all are
// installed or none.
EFI_STATUS BridgeInstallLegacyShell(EFI_HANDLE Target, const LEGACY_SHELL_BACKING *Backing,
                                    EFI_LOADED_IMAGE_PROTOCOL *Info, CHAR16 **Argv, UINTN Argc);

// Takes the interfaces off Target again, releases the device paths handed out meanwhile and
// has the backing forget what it found. Harmless when nothing was installed.
VOID BridgeRemoveLegacyShell(EFI_HANDLE Target);

// TRUE when an application started on Image would bind to the legacy shell: the application
// interface is on Image and an acceptable shell services interface is on Image or on any handle.
BOOLEAN BridgeLegacyShellBindable(EFI_HANDLE Image);

// ---- A 2.x SMBIOS entry point for a 3.x-only table -----------------------------------------

enum SMBIOS3_VERDICT : UINT8 {
  Smbios3Whole,         // the table up to its End-of-Table structure, described in full
  Smbios3Malformed,     // a fault before the End-of-Table structure, described so the application meets it
  Smbios3BadEntryPoint, // anchor, length, checksum or address of the 3.x entry point unusable
  Smbios3Above4G,       // the table does not lie wholly below 4 GiB
  Smbios3NoEndOfTable,  // well-formed structures fill the maximum size without End-of-Table
  Smbios3TooLarge,      // more than 65535 bytes or structures for a 2.x entry point
};

// Walks the table of a 3.x entry point without reading past its maximum size and, for the
// verdicts Smbios3Whole and Smbios3Malformed, fills Entry with a 2.x entry point for it (every
// other verdict leaves Entry alone). Malformed tables are described only as far as the
// application's own walk will find the fault: Structure Table Length is the maximum size (at
// most 65535) and the number of structures counts those before the fault.
SMBIOS3_VERDICT BuildSmbios2EntryPoint(const SMBIOS3_ENTRY_POINT *Entry3, SMBIOS_ENTRY_POINT *Entry);

// For the length of a run: when the configuration table holds a 3.x entry point and no 2.x
// one, publishes a 2.x entry point for its table, or prints one line saying why it cannot.
// Returns TRUE when it published one; BridgeRestoreSmbios then takes it away again.
BOOLEAN BridgeAdaptSmbios();
VOID BridgeRestoreSmbios();

// Runs Run(Context) with the SMBIOS tables adapted as BridgeAdaptSmbios does, and put back
// before it returns Run's status. Run must come back: a run that may end its image through
// Exit is started as an image of its own (StartImage), which always comes back.
EFI_STATUS BridgeRunAdapted(EFI_STATUS (*Run)(VOID *Context), VOID *Context);

// ---- The board's identity --------------------------------------------------------------------

// The longest string the application captures into its files (its buffers hold 80 bytes with
// the NUL); a longer one leaves a file without it.
constexpr UINTN IDENTITY_STRING_BYTES = 79;

enum IDENTITY_STRING_STATE : UINT8 {
  IdentityString,   // a string the application captures: Bytes holds it
  IdentityNoString, // string number 0, or a number past the structure's strings
  IdentityTooLong,  // longer than IDENTITY_STRING_BYTES: Length says how long
};

struct IDENTITY_STRING {
  IDENTITY_STRING_STATE State;
  UINTN Length;
  CHAR8 Bytes[IDENTITY_STRING_BYTES];
};

struct BASE_BOARD_STRINGS {
  IDENTITY_STRING Version, Serial;
};

// What the table says of the board whose strings the files hold.
struct BOARD_IDENTITY {
  BOOLEAN TableFound;
  UINTN BoardCount;         // Base Board (Type 2) structures in the table
  UINTN Matched;            // 1-based: the last structure whose captured pair the files hold; 0 when none
  BASE_BOARD_STRINGS Board; // that structure's strings
  BOOLEAN HasUuid;          // the first System (Type 1) structure carries a UUID
  UINT8 Uuid[16];           // as stored in the table
};

// Reads the SMBIOS table (the 2.x entry point, else the 3.x one) without the pool and finds the
// Base Board structure whose strings, as the application captures them, are the files' Version
// and Serial; the System UUID beside it.
VOID BridgeReadIdentity(const CHAR8 *Version, UINTN VersionLength, const CHAR8 *Serial, UINTN SerialLength,
                        BOARD_IDENTITY *Identity);

// A string as programmed or not. One character five times or more ("00000", "XXXXXXXX") is a
// fill pattern, not a serial.
constexpr UINTN REPEATED_CHARACTER_LIMIT = 5;
enum STRING_JUDGEMENT : UINT8 {
  StringProgrammed,
  StringMissing,     // no string
  StringTooLong,     // more than the application captures
  StringBlank,       // empty, or spaces only
  StringRepeated,    // one character repeated
  StringPlaceholder, // a known placeholder, "To Be Filled By O.E.M."
};
STRING_JUDGEMENT JudgeIdentityString(const IDENTITY_STRING *String);

// ---- The line's choices: BOARDID.CFG --------------------------------------------------------

enum REQUIRED_STRINGS : UINT8 { RequireNone = 0, RequireVersion = 1, RequireSerial = 2, RequireBoth = 3 };

struct LINE_CHOICES {
  UINTN Countdown;   // seconds before the power-off, 0 to COUNTDOWN_MAX
  UINT8 Required;    // REQUIRED_STRINGS: which strings must be programmed
  BOOLEAN UuidFails; // an unusable UUID fails the board
};

constexpr UINTN COUNTDOWN_MAX = 60;
constexpr LINE_CHOICES DEFAULT_LINE_CHOICES = {5, RequireBoth, FALSE};

// BOARDID.CFG's name, and the longest file it may be.
constexpr CHAR16 LINE_CHOICES_NAME[] = u"BOARDID.CFG";
constexpr UINTN LINE_CHOICES_MAX_BYTES = 4096;

// Where a file of choices went wrong: the 1-based line and what is wrong there.
struct LINE_CHOICES_FAULT {
  UINTN Line;
  const CHAR16 *Why; // "unknown key", ...
  const CHAR8 *Text; // the offending key or value (not NUL-terminated), or null
  UINTN TextLength;
  UINTN EarlierLine; // for a key set twice, where it was set first
};

// Parses Size bytes of `key = value` lines into Choices (which starts from the defaults).
// FALSE, with Fault filled, at the first line that is not understood: no line is ever ignored.
BOOLEAN ParseLineChoices(const CHAR8 *Text, UINTN Size, LINE_CHOICES *Choices, LINE_CHOICES_FAULT *Fault);

// Reads BOARDID.CFG in the current directory of the shell interfaces on Image into Choices: the
// defaults when there is none. An unreadable file or a line not understood is named on the
// console and gives an error; Choices then holds the defaults.
EFI_STATUS BridgeReadLineChoices(EFI_HANDLE Image, LINE_CHOICES *Choices);

// ---- The run's record ------------------------------------------------------------------------

// One file the application wrote: its name in the current directory, the string it meant to
// write there, and whether every step of writing it succeeded.
struct RECORD_FILE {
  const CHAR16 *Name;
  const CHAR8 *Meant;
  BOOLEAN Written;
};

// What the record step is told of a run: the application's status and its two files, the
// Version file first.
struct RUN_OUTCOME {
  EFI_STATUS Status;
  RECORD_FILE Files[2];
};

// The status of a FAIL whose run returned success (a file not written or not read back).
constexpr EFI_STATUS RECORD_FAILED_STATUS = EFI_ABORTED;

// The current directory's path of a file, as the application builds its paths: "FS0:" and
// "SN.txt" give "FS0:\SN.txt". A pool string; null without a current directory or pool.
CHAR16 *BridgePathInCurrentDir(const CHAR16 *Name);

// The record step: reads both files back from the current directory, judges the board's
// identity (programmed strings, one Base Board's pair, a usable UUID, this identity's earlier
// lines in the record), appends one whole line to BOARDS.TSV there (created with its header
// line when missing; BOARDS1.TSV and on when BOARDS.TSV has another header), reads it back,
// names on the console whatever failed, and prints the result line "BOARDID RESULT PASS 0x0" (or
// FAIL and the run's status). PASS is the run's status 0, both files written and read back as
// meant, nothing judged failing, and the record line read back whole. Returns EFI_SUCCESS for
// PASS; for FAIL the run's status when it is an error, else RECORD_FAILED_STATUS.
EFI_STATUS BridgeRecordRun(const RUN_OUTCOME *Outcome, const LINE_CHOICES *Choices);

// The result line alone, for a run that ended before its record step could run.
VOID BridgeShowResult(BOOLEAN Pass, EFI_STATUS Status);

// ---- Power-off -------------------------------------------------------------------------------

// Counts Seconds down on the console (none for 0), then powers the board off (a shutdown; a
// cold reset when the firmware cannot shut down). Status goes to ResetSystem. A key pressed
// during the countdown keeps the board in its firmware: it restarts into the firmware's setup
// where the firmware offers that, and otherwise holds until a key or HOLD_SECONDS, then powers
// off. Returns, after saying so, only when the firmware can neither shut down nor reset.
constexpr UINTN HOLD_SECONDS = 600;
VOID BridgeCountdownAndPowerOff(UINTN Seconds, EFI_STATUS Status);
