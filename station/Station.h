// The station: the board at the line. Its identity judged, the line's choices, the record, the
// post to the line server, and the power-off.
//
// A run at the line reads as stages: the identity is judged, the board's label scanned and
// compared, the record is found, the line is composed, appended and confirmed, the verdict
// shown, and the board powered off.
#pragma once

#include "bridge/Bridge.h"
#include "efi/Network.h"
#include "efi/Uefi.h"
#include "Library/IO.h"
#include "rules/LineChoices.h"
#include "rules/LineRules.h"
#include "rules/VerdictContract.h"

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
VOID StationReadIdentity(const CHAR8 *Version, UINTN VersionLength, const CHAR8 *Serial, UINTN SerialLength,
                         BOARD_IDENTITY *Identity);

// A string of the board judged by the line's rules (rules/LineRules.h) with the line's choices.
STRING_JUDGEMENT JudgeIdentityString(const IDENTITY_STRING *String, IDENTITY_FIELD Field, const LINE_CHOICES *Choices);

// ---- The line's choices: BOARDID.CFG --------------------------------------------------------
//
// The grammar is the line's (rules/LineChoices.h), shared with the line server.

// Reads BOARDID.CFG in the current directory of the shell interfaces on Image into Choices: the
// defaults when there is none. An unreadable file or a line not understood is named on the
// console and gives an error; Choices then holds the defaults.
EFI_STATUS StationReadLineChoices(EFI_HANDLE Image, LINE_CHOICES *Choices);

// ---- The network line: a volume in memory and the line server --------------------------------
//
// A board booted from the network (PXE or HTTP boot) has no volume: the application works on a
// volume in memory (FS0:, its files still written and read back), and the record line goes to the
// line server, whose answer is the verdict's. A stick board whose BOARDID.CFG names a record URL
// posts its line as well.

// The largest file the volume in memory holds (BOARDID.CFG with its one byte too many, a record).
constexpr UINTN MEMORY_FILE_BYTES = 4608;
static_assert(MEMORY_FILE_BYTES > LINE_CHOICES_MAX_BYTES);

// Installs the volume, empty, on a new handle with a device path of its own; Remove takes it
// away again. Put stores a whole file there (BOARDID.CFG fetched from the network).
EFI_STATUS StationInstallMemoryVolume(EFI_HANDLE *Volume);
VOID StationRemoveMemoryVolume();
EFI_STATUS StationPutMemoryFile(const CHAR16 *Name, const VOID *Bytes, UINTN Size);
UINTN StationOpenMemoryHandles(); // file handles open on it now

// The boot-volume backing served by the volume in memory: like BridgeFindBootVolume.
EFI_STATUS StationFindMemoryVolume(EFI_HANDLE Image, EFI_HANDLE Volume, CHAR16 ***Argv, UINTN *Argc);

enum NETWORK_BOOT_KIND : UINT8 { NetworkBootPxe = 1, NetworkBootHttp };

// What a network boot tells: the image's device, the board's IPv4 address (the PXE base code's
// mode data or the IPv4 node of the image's device path; 0.0.0.0 when neither gives one), the
// boot server (PXE) and boot file, or the image's own URL (HTTP boot).
struct NETWORK_BOOT {
  NETWORK_BOOT_KIND Kind;
  BOOLEAN Ipv6; // the device path has an IPv6 node
  EFI_HANDLE Device;
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe; // null without one
  EFI_IPv4_ADDRESS Station, SubnetMask, Server;
  CHAR8 BootFile[128];
  CHAR8 ImageUrl[RECORD_URL_BYTES];
};

// TRUE, with Boot filled, when Image was loaded from the network: its device's path holds a MAC,
// IPv4, IPv6 or URI node and the device has no file system.
BOOLEAN StationFindNetworkBoot(EFI_HANDLE Image, NETWORK_BOOT *Boot);

// Where the record goes without a record-url: the image's own scheme and authority with
// "/boards" (HTTP boot), http://SERVER:LINE_SERVER_PXE_PORT/boards (PXE). Url gets
// RECORD_URL_BYTES at most; EFI_NOT_FOUND when the boot tells no server.
constexpr UINTN LINE_SERVER_PXE_PORT = 8080;
EFI_STATUS StationDefaultRecordUrl(const NETWORK_BOOT *Boot, CHAR8 *Url);

// BOARDID.CFG beside the image (HTTP GET of the image's directory, or TFTP from the boot
// server beside the boot file), up to Capacity bytes; EFI_NOT_FOUND when the server has none.
EFI_STATUS StationFetchLineChoices(const NETWORK_BOOT *Boot, CHAR8 *Bytes, UINTN Capacity, UINTN *Size);

// The bounds of talking to the line server are the verdict contract's (rules/VerdictContract.h):
// each answer within LINE_SERVER_ANSWER_MS, attempts LINE_SERVER_RETRY_PAUSE_MS apart while there
// is no answer or a 5xx one, all within LINE_SERVER_TOTAL_MS (and LINE_SERVER_ATTEMPTS). A stick
// board's DHCP within LINE_SERVER_DHCP_MS.
constexpr UINTN LINE_SERVER_DHCP_MS = 15000;
constexpr UINTN LINE_SERVER_ADDRESS_POLL_MS = 50;
constexpr UINTN LINE_SERVER_POLL_MICROSECONDS = 1000;
// The most of an answer's body that is read, and shown.
constexpr UINTN LINE_SERVER_ANSWER_BYTES = 512;
constexpr UINTN LINE_SERVER_SHOWN_BYTES = 200;

// Posts one record line (its LF included) to the record URL of Choices, else the boot's default,
// with the line's token, and shows the server's answer ("The line server answered 201: PASS ok")
// or "The line server did not answer: URL (why)". Boot null: a stick board, which brings its NIC
// up first. TRUE only for the server's own PASS: a 201 or 200 whose body, whole as its
// Content-Length announced and without a NUL, starts with PASS and a blank, an LF or its end.
// Check gets the check word after the verdict when it fits it (FAIL clone: CheckClone), else
// CheckUnconfirmed.
BOOLEAN StationPostRecord(const NETWORK_BOOT *Boot, const LINE_CHOICES *Choices, const CHAR8 *Line, UINTN Length,
                          RECORD_CHECK *Check);
// The body of the line server's last answer as it was shown ("FAIL clone: ..."); empty before
// one, and after a post that got none.
const CHAR8 *StationServerAnswer();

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
CHAR16 *StationPathInCurrentDir(const CHAR16 *Name);
// Reads the file at Path (null: EFI_NOT_FOUND) into Bytes, up to Capacity bytes: a larger file
// reads as Capacity bytes, so a caller gives one byte more than it takes, to tell one.
EFI_STATUS StationReadFile(const CHAR16 *Path, CHAR8 *Bytes, UINTN Capacity, UINTN *Size);

// The record step: reads both files back from the current directory, judges the board's
// identity (programmed strings, one Base Board's pair, a usable UUID, this identity's earlier
// lines in the record), appends one whole line to BOARDS.TSV there (created with its header
// line when missing; BOARDS1.TSV and on when BOARDS.TSV has another header), reads it back,
// names on the console whatever failed, and prints the result line "BOARDID RESULT PASS 0x0" (or
// FAIL and the run's status). PASS is the run's status 0, both files written and read back as
// meant, nothing judged failing, and the record line sealed as PASS and read back whole. Returns
// EFI_SUCCESS for PASS; for FAIL the run's status when it is an error, else RECORD_FAILED_STATUS.
//
// A board judged PASS gets its line appended as FAIL unconfirmed first, and only then sealed as
// PASS in place: whatever fails on the way leaves a FAIL line, or none, never a PASS that the
// screen does not show.
//
// Keeper, when given, is the record's second keeper (the line server): it is handed the line once
// it is written and read back, and PASS then needs its confirmation too. Keep returns TRUE for a
// confirmed PASS; Check gets the check word of the keeper's verdict: its own for a PASS or a FAIL
// it names (clone), CheckUnconfirmed for no answer or one that is not a verdict.
struct RECORD_KEEPER {
  BOOLEAN (*Keep)(VOID *Context, const LINE_CHOICES *Choices, const CHAR8 *Line, UINTN Length, RECORD_CHECK *Check);
  VOID *Context;
};
EFI_STATUS StationRecordRun(const RUN_OUTCOME *Outcome, const LINE_CHOICES *Choices,
                            const RECORD_KEEPER *Keeper = nullptr);

// ---- The record step, stage by stage ---------------------------------------------------------
//
// StationRecordRun is these stages in turn: judge, the label, find the record, compose, append,
// confirm, show. Each says on the console what went wrong in it and hands the next a plain result.

// More than any string the application writes (IDENTITY_STRING_BYTES): a longer file is not
// what it wrote.
constexpr UINTN RECORD_READ_BACK_BYTES = RECORD_FIELD_BYTES;
static_assert(RECORD_READ_BACK_BYTES > IDENTITY_STRING_BYTES);

// One file as read back: EFI_SUCCESS and its bytes, EFI_BUFFER_TOO_SMALL for a file longer than
// RECORD_READ_BACK_BYTES, or the error that kept it from being read.
struct RECORD_READ_BACK {
  EFI_STATUS Status;
  UINTN Size;
  CHAR8 Bytes[RECORD_READ_BACK_BYTES + 1];
};

// One field of a line as it is written: escaped, or "-".
struct RECORD_FIELD_TEXT {
  CHAR8 Text[RECORD_FIELD_BYTES * RECORD_ESCAPE_MAX];
  UINTN Length;
};

// Judge: the run's status, both files read back, the identity judged against the table and the
// line's choices. The fields of this board's line (the clock read once, so that every line of
// this board carries one time), the first failing check in RECORD_CHECK order
// (RECORD_CHECK_COUNT while none), and what a passing board notes.
struct RECORD_JUDGEMENT {
  EFI_STATUS Status;
  RECORD_READ_BACK Files[2];
  BOOLEAN FilesHold; // both files read back as meant
  RECORD_FIELD_TEXT Time, Version, Serial, Uuid;
  RECORD_FIELD_TEXT Label; // the board's label as scanned (StationJudgeLabel), "-" for none
  RECORD_CHECK Failed;
  BOOLEAN Anonymous, UuidUnusable;
  // The string whose rules made Failed, when one did: which, and how it failed.
  BOOLEAN StringFailed;
  IDENTITY_FIELD FailedField;
  STRING_JUDGEMENT FailedString;
};
VOID StationJudgeRun(const RUN_OUTCOME *Outcome, const LINE_CHOICES *Choices, RECORD_JUDGEMENT *Judgement);

// The label: with `label = serial` (or version) a board that nothing failed so far asks the
// operator to scan its label, and the text scanned, trimmed as every string rule trims, must be
// that string as read back. Judgement's Label gets the text; a label of another text, none
// within the line's label-seconds, or a keyboard that cannot be read fails it with CheckLabel.
VOID StationJudgeLabel(const LINE_CHOICES *Choices, RECORD_JUDGEMENT *Judgement);

// The label as the keyboard gave it. A barcode scanner is a keyboard that types the label and
// Enter (CR; an LF ends it too); a person may type it, Backspace taking back the last character.
// Printable ASCII is taken, up to LABEL_BYTES; other keys are passed over, and characters past
// LABEL_BYTES are counted in Over (a Backspace takes one of those back first).
constexpr UINTN LABEL_BYTES = IDENTITY_STRING_BYTES;
enum LABEL_STATE : UINT8 {
  LabelEntered,  // Enter ended the text
  LabelTimedOut, // no Enter within the time: Bytes holds what came before it
  LabelUnread,   // no keyboard, no timer, or the keyboard failed: Status says why
};
struct LABEL_TEXT {
  LABEL_STATE State;
  EFI_STATUS Status;
  UINTN Length, Over;
  CHAR8 Bytes[LABEL_BYTES];
};

// Shows Prompt and reads the label, echoing it, for at most Seconds: keys already waiting (typed
// at the firmware's menu) are no answer and are dropped first. The wait is the firmware's
// WaitForKey raced by one timer for the whole time, the timer first so that a key event that
// stays signalled cannot outlast it.
VOID StationReadLabel(const CHAR16 *Prompt, UINTN Seconds, LABEL_TEXT *Label);

// Where the record goes when BOARDS.TSV holds something else: BOARDS1.TSV to BOARDS9.TSV.
constexpr UINTN RECORD_ALTERNATES = 9;

enum RECORD_PLACE_STATE : UINT8 {
  RecordPlaceFound, // Path is where the line goes
  RecordNoDirectory,
  RecordAllForeign, // BOARDS.TSV and every alternate have another header
  RecordUnreadable, // Path (of a file of ours, or one that may be) could not be read: Status says why
};

// This identity's earliest PASS lines over every record file of ours: a clone's, else a repeat's.
struct RECORD_EARLIER {
  BOOLEAN Repeat, Clone;
  RECORD_FIELD_TEXT Time, Uuid;
};

// Find the record: the line goes to the first of BOARDS.TSV, BOARDS1.TSV ... BOARDS9.TSV whose
// header is ours or that is new, and every one of them that is ours is read for this identity's
// earlier lines; the torn lines of the file the line goes to are named. First and Path are pool
// strings (null when none could be made), released by StationReleaseRecordPlace.
struct RECORD_PLACE {
  RECORD_PLACE_STATE State;
  EFI_STATUS Status;
  CHAR16 *First, *Path; // BOARDS.TSV's path; the line's file, or the unreadable one
  UINTN Alternate;      // of Path: 0 for BOARDS.TSV
  BOOLEAN Exists, EndsWithLineFeed;
  UINTN Lines, Torn; // of Path, after its header
  RECORD_EARLIER Earlier;
};
VOID StationFindRecord(const RECORD_JUDGEMENT *Judgement, const LINE_CHOICES *Choices, RECORD_PLACE *Place);
VOID StationReleaseRecordPlace(RECORD_PLACE *Place);

// The verdict the board earned on its own: the judgement and the record's earlier lines.
struct RECORD_VERDICT {
  BOOLEAN Pass;
  RECORD_CHECK Check;
};
RECORD_VERDICT StationJudgedVerdict(const RECORD_JUDGEMENT *Judgement, const RECORD_PLACE *Place);

// Compose: one whole line of the judged fields with Pass and Check, its checksum and LF.
struct RECORD_LINE {
  CHAR8 Bytes[RECORD_LINE_MAX];
  UINTN Length;
};
VOID StationComposeLine(const RECORD_JUDGEMENT *Judgement, RECORD_VERDICT Verdict, RECORD_LINE *Line);

// Append: the line at the end of Place's file (after the header of a new file, or the LF that
// ends a torn last line), flushed, closed and read back through a fresh open. On failure the file
// is cut back to its old size: Undone tells that nothing of the line is left, Whole that the
// line's write went out whole (so a line that could not be undone stands whole, as it was).
struct RECORD_APPENDED {
  EFI_STATUS Status;
  BOOLEAN Undone, Whole;
  UINT64 LineAt;    // the line's offset in its file
  UINTN LineNumber; // its number there, the header being line 1
};
VOID StationAppendLine(const RECORD_PLACE *Place, const RECORD_LINE *Line, RECORD_APPENDED *Appended);

// Seal: the provisional line at LineAt of Path overwritten in place by Final (never longer),
// the file cut to Final's end, flushed, closed and read back exactly. A failure after Final's
// write was issued writes Provisional back over it; when even that fails the file is cut back
// to LineAt.
enum RECORD_SEAL_STATE : UINT8 {
  RecordSealed,    // Final read back in place
  RecordUntouched, // failed before its write: Provisional stands
  RecordRestored,  // Provisional written back: it stands
  RecordCutBack,   // nothing of the line is left
  RecordLeftAsIs,  // neither restored nor cut back
};
struct RECORD_SEALED {
  RECORD_SEAL_STATE State;
  EFI_STATUS Status; // of the seal's first failing step
};
VOID StationSealLine(const CHAR16 *Path, UINT64 LineAt, const RECORD_LINE *Provisional, const RECORD_LINE *Final,
                     RECORD_SEALED *Sealed);

// Confirm: an appended line takes its last form. A board judged FAIL keeps its line (the keeper
// is handed it); one judged PASS has the PASS line handed to the keeper, then sealed as PASS
// when it confirms (or when there is none), as FAIL with the keeper's word when it names a FAIL,
// and otherwise stays FAIL unconfirmed. Pass is TRUE only for a PASS line sealed and read back.
struct RECORD_CONFIRMED {
  BOOLEAN Pass;
  RECORD_CHECK Check; // the check word of the line that stands (when one does)
  RECORD_SEALED Sealed;
};
VOID StationConfirmLine(const RECORD_JUDGEMENT *Judgement, const RECORD_PLACE *Place, const RECORD_APPENDED *Appended,
                        RECORD_VERDICT Judged, const LINE_CHOICES *Choices, const RECORD_KEEPER *Keeper,
                        RECORD_CONFIRMED *Confirmed);

// What the verdict's screen tells beside PASS or FAIL: the check word of the line that stands
// (or, when none could be written, the judged one), the identity as judged (null when the run
// ended before it), this identity's earlier lines, and whether the line server was asked.
struct VERDICT_FACTS {
  RECORD_CHECK Check;
  BOOLEAN Recorded; // a line of this board stands in the record
  BOOLEAN Kept;     // a keeper (the line server) was handed the line
  const RECORD_JUDGEMENT *Judgement;
  const RECORD_EARLIER *Earlier;
};

// Show: the screen (when it is on), then the result line; the record step's status for the
// verdict.
EFI_STATUS StationShowVerdict(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts = nullptr);

// The same for a run that ended before its record step could run.
VOID StationShowResult(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts = nullptr);

// ---- The verdict's screen --------------------------------------------------------------------
//
// A board started by the boot manager ends on a screen read from across the bench: cleared (the
// firmware's logo with it), PASS or FAIL in large letters on green or red with a check mark or a
// cross and a solid or broken border, a QR code of the identity ("SN=...;VER=...;UUID=..."), and
// under them the Serial Number, Version and System UUID and a FAIL's cause in one sentence. With
// the graphics output the banner and the QR code are drawn on it; a console of text alone gets
// the banner in block letters in its green or red. Off (a shell's run, whose console is its log),
// the result line stands alone.
VOID StationUseScreen(BOOLEAN On);
VOID StationShowScreen(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts);

// ---- Power-off -------------------------------------------------------------------------------

// Counts Seconds down on the console (none for 0), then powers the board off (a shutdown; a
// cold reset when the firmware cannot shut down). Status goes to ResetSystem. A key pressed
// during the countdown keeps the board in its firmware: it restarts into the firmware's setup
// where the firmware offers that, and otherwise holds until a key or HOLD_SECONDS, then powers
// off. Returns, after saying so, only when the firmware can neither shut down nor reset.
//
// FailSeconds, for a FAIL, keeps its screen up for the operator first: until a key (then the
// countdown), or FailSeconds, then the power-off. 0 goes to the countdown at once.
constexpr UINTN HOLD_SECONDS = 600;
VOID StationCountdownAndPowerOff(UINTN Seconds, EFI_STATUS Status, UINTN FailSeconds = 0);

// Reads and drops the keys In holds now (at most 64): keys typed before a question are no answer to it.
VOID StationDropWaitingKeys(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In);
