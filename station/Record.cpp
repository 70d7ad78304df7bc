// The run's record: the two files read back, the board's identity judged, one whole line appended to BOARDS.TSV and
// sealed, and the verdict.
//
// Every line says only what this run saw and can prove: a field is this run's read-back or "-",
// a line is written whole or cut back off the file, and the line's own checksum marks one that
// could be neither. A PASS is never written until it is earned: the line goes out as FAIL
// unconfirmed and is sealed as PASS in place, so a fault anywhere leaves a FAIL or nothing. The
// record's format is the one every reader shares (record/BoardRecord.h).
#include "station/Station.h"

#include "Library/FileIO.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "record/BoardRecord.h"

namespace {

// A console line: a path, a record line's worth of fields and some words.
constexpr UINTN SAY_CHARS = RECORD_LINE_MAX + 256;

// Torn lines named one by one on the console; the rest are counted.
constexpr UINTN TORN_NAMED = 5;

// Reads the whole file at Path: room for one byte more than RECORD_READ_BACK_BYTES tells a file
// longer than any this run writes.
VOID ReadBack(const CHAR16 *Path, RECORD_READ_BACK *File) {
  File->Status = StationReadFile(Path, File->Bytes, sizeof File->Bytes, &File->Size);
  if (File->Status == EFI_SUCCESS && File->Size > RECORD_READ_BACK_BYTES) {
    File->Status = EFI_BUFFER_TOO_SMALL;
  }
}

bool SameBytes(const CHAR8 *Left, const CHAR8 *Right, UINTN Length) {
  return __builtin_memcmp(Left, Right, Length) == 0;
}

bool ReadsBackAsMeant(const RECORD_READ_BACK *File, const CHAR8 *Meant) {
  const UINTN Length = AsciiStrLength(Meant);
  return File->Status == EFI_SUCCESS && File->Size == Length && SameBytes(File->Bytes, Meant, Length);
}

// ---- Text without the pool -------------------------------------------------------------------
//
// The record's line and the console's lines are put together in fixed buffers, so that a board
// out of pool still gets its record and its result: the format engine stages its text in pool
// blocks.

struct TEXT_LINE {
  CHAR16 Text[SAY_CHARS];
  UINTN Length;
};

// The console's line of the record step: one at a time.
TEXT_LINE Say;

VOID PutChar(TEXT_LINE *Line, CHAR16 Char) {
  if (Line->Length < SAY_CHARS - 1) {
    Line->Text[Line->Length++] = Char;
  }
  Line->Text[Line->Length] = 0;
}

VOID Put(TEXT_LINE *Line, const CHAR16 *Text) {
  for (; *Text != 0; ++Text) {
    PutChar(Line, *Text);
  }
}

VOID PutAscii(TEXT_LINE *Line, const CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    PutChar(Line, (CHAR16)(UINT8)Text[Index]);
  }
}

VOID PutField(TEXT_LINE *Line, const RECORD_FIELD_TEXT &Field) { PutAscii(Line, Field.Text, Field.Length); }

VOID PutNumber(TEXT_LINE *Line, UINTN Value) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatDecimalValue(Digits, FALSE, (INT64)Value);
  Put(Line, Digits);
}

VOID PutStatus(TEXT_LINE *Line, EFI_STATUS Status) {
  CHAR16 Text[FORMAT_SCRATCH_CHARS] = {};
  FormatStatusText(Text, Status);
  Put(Line, u" (");
  Put(Line, Text);
  Put(Line, u")");
}

VOID PutHex(TEXT_LINE *Line, UINT64 Value) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatHexValue(Digits, Value);
  Put(Line, u"0x");
  Put(Line, Digits);
}

// Shows the line on the console and starts a new one.
VOID ShowLine(TEXT_LINE *Line) {
  Put(Line, u"\r\n");
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = LibSystemTable->ConOut;
  if (ConOut != nullptr) {
    ConOut->OutputString(ConOut, Line->Text);
  }
  Line->Length = 0;
  Line->Text[0] = 0;
}

VOID Add(RECORD_FIELD_TEXT *Field, const CHAR8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length && Field->Length < sizeof Field->Text; ++Index) {
    Field->Text[Field->Length++] = Bytes[Index];
  }
}

VOID AddChar(RECORD_FIELD_TEXT *Field, CHAR8 Char) { Add(Field, &Char, 1); }

// "0x" and upper-case hex digits without leading zeros: 0x0, 0x8000000000030005.
VOID AddHex(RECORD_FIELD_TEXT *Field, UINT64 Value) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatHexValue(Digits, Value);
  Add(Field, "0x", 2);
  for (const CHAR16 *Digit = Digits; *Digit != 0; ++Digit) {
    AddChar(Field, (CHAR8)*Digit);
  }
}

// Value in Width digits, zero-padded: 5 in 2 gives "05".
VOID AddDecimal(RECORD_FIELD_TEXT *Field, UINTN Value, UINTN Width) {
  CHAR8 Digits[20] = {};
  for (UINTN Index = Width; Index > 0; --Index) {
    Digits[Index - 1] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  }
  Add(Field, Digits, Width);
}

VOID SetField(RECORD_FIELD_TEXT *Field, const CHAR8 *Bytes, UINTN Length) {
  Field->Length = RecordEscapeField(Bytes, Length, Field->Text);
}

VOID SetNoValue(RECORD_FIELD_TEXT *Field) {
  Field->Text[0] = RECORD_NO_VALUE;
  Field->Length = 1;
}

// ---- The clock -------------------------------------------------------------------------------

bool LeapYear(UINTN Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

UINTN DaysInMonth(UINTN Month, UINTN Year) {
  constexpr UINT8 DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : DAYS[Month - 1];
}

// A date and time that can exist: year 1900 to 9999 (a clock before 1900 was never set), a day
// within its month, leap years counted.
bool TimeCanExist(const EFI_TIME &Time) {
  return Time.Year >= 1900 && Time.Year <= 9999 && Time.Month >= 1 && Time.Month <= 12 && Time.Day >= 1 &&
         Time.Day <= DaysInMonth(Time.Month, Time.Year) && Time.Hour <= 23 && Time.Minute <= 59 && Time.Second <= 59;
}

// The firmware clock as YYYY-MM-DDTHH:MM:SS, with its UTC offset when the firmware gives a time
// zone; "-" when it cannot be read or makes no date. A time without an offset is the board's
// clock in a zone it does not know. The firmware's TimeZone counts minutes the other way round
// (local time = UTC - TimeZone): -60 is an hour east of UTC, "+01:00". An offset has hours 00 to
// 23, so only |TimeZone| < 1440 makes one: -1440 would be "+24:00", which no reader takes.
VOID SetTime(RECORD_FIELD_TEXT *Field) {
  Field->Length = 0;
  EFI_TIME Time = {};
  const EFI_STATUS Status = LibRuntimeServices->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status) || !TimeCanExist(Time)) {
    SetNoValue(Field);
    return;
  }
  const struct {
    UINTN Value, Width;
    CHAR8 After;
  } Steps[] = {{Time.Year, 4, '-'}, {Time.Month, 2, '-'},  {Time.Day, 2, 'T'},
               {Time.Hour, 2, ':'}, {Time.Minute, 2, ':'}, {Time.Second, 2, 0}};
  for (const auto &Step : Steps) {
    AddDecimal(Field, Step.Value, Step.Width);
    if (Step.After != 0) {
      AddChar(Field, Step.After);
    }
  }
  constexpr INT16 DAY_MINUTES = 1440; // the unspecified zone, 0x07FF, lies beyond it
  if (Time.TimeZone > -DAY_MINUTES && Time.TimeZone < DAY_MINUTES) {
    const INT32 East = -(INT32)Time.TimeZone;
    const UINTN Minutes = (UINTN)(East < 0 ? -East : East);
    AddChar(Field, East < 0 ? '-' : '+');
    AddDecimal(Field, Minutes / 60, 2);
    AddChar(Field, ':');
    AddDecimal(Field, Minutes % 60, 2);
  }
}

// ---- Judge -----------------------------------------------------------------------------------

VOID Fail(RECORD_JUDGEMENT *Judgement, RECORD_CHECK Check) {
  if (Check < Judgement->Failed) {
    Judgement->Failed = Check;
  }
}

// The files: a field holds only what this run wrote and read back.
VOID JudgeFiles(const RUN_OUTCOME *Outcome, RECORD_JUDGEMENT *Judgement) {
  Judgement->FilesHold = TRUE;
  RECORD_FIELD_TEXT *const Fields[] = {&Judgement->Version, &Judgement->Serial};
  for (UINTN Index = 0; Index < 2; ++Index) {
    const RECORD_FILE *Meant = &Outcome->Files[Index];
    RECORD_READ_BACK *File = &Judgement->Files[Index];
    CHAR16 *Path = StationPathInCurrentDir(Meant->Name);
    ReadBack(Path, File);
    if (Meant->Written && ReadsBackAsMeant(File, Meant->Meant)) {
      SetField(Fields[Index], File->Bytes, File->Size);
    } else {
      Put(&Say, Path != nullptr ? Path : Meant->Name);
      if (!Meant->Written) {
        Put(&Say, u" was not written");
        Fail(Judgement, CheckUnwritten);
      } else if (EFI_ERROR(File->Status) && File->Status != EFI_BUFFER_TOO_SMALL) {
        Put(&Say, u" could not be read back");
        PutStatus(&Say, File->Status);
        Fail(Judgement, CheckUnread);
      } else {
        Put(&Say, u" reads back other bytes than were written");
        Fail(Judgement, CheckUnread);
      }
      ShowLine(&Say);
      SetNoValue(Fields[Index]);
      Judgement->FilesHold = FALSE;
    }
    if (Path != nullptr) {
      ReleasePool(Path);
    }
  }
}

// "Serial Number is not programmed: 'To Be Filled By O.E.M.'" and the like, for a string that
// fails the line's string rules.
VOID JudgeString(const CHAR16 *Name, const IDENTITY_STRING &String, IDENTITY_FIELD Field, const LINE_CHOICES *Choices,
                 RECORD_JUDGEMENT *Judgement) {
  const STRING_JUDGEMENT Verdict = JudgeIdentityString(&String, Field, Choices);
  if (Verdict == StringProgrammed) {
    return;
  }
  RECORD_FIELD_TEXT Shown;
  SetField(&Shown, String.Bytes, String.State == IdentityString ? String.Length : 0);
  Put(&Say, Name);
  if (Verdict == StringOtherShape) {
    Put(&Say, u" does not have this line's shape '");
    PutAscii(&Say, Choices->SerialPattern, AsciiStrLength(Choices->SerialPattern));
    Put(&Say, u"': '");
    PutField(&Say, Shown);
    PutChar(&Say, u'\'');
  } else if (Verdict == StringMissing) {
    Put(&Say, u" is not programmed: no string");
  } else if (Verdict == StringTooLong) {
    Put(&Say, u" is not programmed: a string of ");
    PutNumber(&Say, String.Length);
    Put(&Say, u" bytes, longer than can be recorded");
  } else {
    Put(&Say, u" is not programmed: '");
    PutField(&Say, Shown);
    PutChar(&Say, u'\'');
  }
  ShowLine(&Say);
  if (CheckOfString(Verdict) < Judgement->Failed) {
    Judgement->StringFailed = TRUE;
    Judgement->FailedField = Field;
    Judgement->FailedString = Verdict;
  }
  Fail(Judgement, CheckOfString(Verdict));
}

// The identity: the files' strings are one Base Board structure's, and programmed; the System
// UUID beside them usable.
VOID JudgeIdentity(const LINE_CHOICES *Choices, RECORD_JUDGEMENT *Judgement) {
  static BOARD_IDENTITY Identity;
  const bool Hold = Judgement->FilesHold;
  const RECORD_READ_BACK *Files = Judgement->Files;
  StationReadIdentity(Files[0].Bytes, Hold ? Files[0].Size : 0, Files[1].Bytes, Hold ? Files[1].Size : 0, &Identity);
  if (!Identity.TableFound) {
    Fail(Judgement, CheckRun); // the run has said why
  } else if (Hold && Identity.BoardCount == 0 && Choices->Required != RequireNone) {
    Put(&Say, u"No Base Board (Type 2) structure: the board has no identity");
    ShowLine(&Say);
    Fail(Judgement, CheckUnprogrammed);
  } else if (Hold && Identity.BoardCount != 0 && Identity.Matched == 0) {
    Put(&Say, u"SN.txt and PN.txt do not hold the strings of one Base Board structure (of ");
    PutNumber(&Say, Identity.BoardCount);
    Put(&Say, u"): not recorded");
    ShowLine(&Say);
    Fail(Judgement, CheckMixed);
    SetNoValue(&Judgement->Version);
    SetNoValue(&Judgement->Serial);
  } else if (Hold && Identity.BoardCount != 0) {
    if (Choices->Required & RequireVersion) {
      JudgeString(u"Version", Identity.Board.Version, FieldVersion, Choices, Judgement);
    }
    if (Choices->Required & RequireSerial) {
      JudgeString(u"Serial Number", Identity.Board.Serial, FieldSerial, Choices, Judgement);
    }
  }
  RECORD_FIELD_TEXT *Uuid = &Judgement->Uuid;
  if (Identity.HasUuid) {
    RecordFormatUuid(Identity.Uuid, Uuid->Text);
    Uuid->Length = RECORD_UUID_CHARS;
  } else {
    SetNoValue(Uuid);
  }
  Judgement->UuidUnusable = !RecordUuidUsable(Uuid->Text, Uuid->Length);
  if (Judgement->UuidUnusable && Identity.TableFound) {
    Put(&Say, u"System UUID is not usable: ");
    if (Identity.HasUuid) {
      PutField(&Say, *Uuid);
    } else {
      Put(&Say, u"there is none");
    }
    ShowLine(&Say);
    if (Choices->UuidFails) {
      Fail(Judgement, CheckUuid);
    }
  }
}

// ---- Find the record -------------------------------------------------------------------------

// What one reading of a record file found: its shape and its torn lines. The earlier lines of
// this identity go to the place's RECORD_EARLIER, over every file read.
struct RECORD_SCAN {
  EFI_STATUS Status; // EFI_SUCCESS, or why the file could not be read
  bool Exists, Foreign, EndsWithLineFeed;
  UINTN Lines; // after the header
  UINTN Torn;
  UINTN TornLine[TORN_NAMED];
};

// This board's identity as the scan compares it: its Version and Serial Number as read back,
// and its UUID field. Compare is false for a board whose strings speak for no identity.
struct IDENTITY_FIELDS {
  bool Compare;
  const CHAR8 *Version, *Serial;
  UINTN VersionLength, SerialLength;
  const RECORD_FIELD_TEXT *Uuid;
  const LINE_CHOICES *Choices;
};

VOID CopyField(RECORD_FIELD_TEXT *Field, const CHAR8 *Line, const RECORD_FIELDS &Fields, RECORD_COLUMN Column) {
  Field->Length = Fields.Length[Column] < sizeof Field->Text ? Fields.Length[Column] : sizeof Field->Text;
  MoveBytes(Field->Text, Line + Fields.Offset[Column], Field->Length);
}

// The bytes of a line's string field; FALSE for "-" (no value) or an escape no writer makes.
bool FieldBytes(const CHAR8 *Line, const RECORD_FIELDS &Fields, RECORD_COLUMN Column, CHAR8 *Out, UINTN *Length) {
  const CHAR8 *Field = Line + Fields.Offset[Column];
  if (Fields.Length[Column] == 1 && Field[0] == RECORD_NO_VALUE) {
    return false;
  }
  return RecordUnescapeField(Field, Fields.Length[Column], Out, Length);
}

// An earlier line speaks for the identity this board has: it passed, its strings speak for an
// identity by the line's rules, and its Version and Serial Number are this board's, trimmed.
// A FAIL line never does, FAIL unconfirmed included: a board whose PASS was not confirmed is no
// identity for a later board to be a clone of.
bool SpeaksForMine(const CHAR8 *Line, const RECORD_FIELDS &Fields, const IDENTITY_FIELDS &Mine) {
  static CHAR8 Version[RECORD_FIELD_BYTES * RECORD_ESCAPE_MAX], Serial[RECORD_FIELD_BYTES * RECORD_ESCAPE_MAX];
  UINTN VersionLength = 0, SerialLength = 0;
  if (!Mine.Compare || !RecordFieldIs(Line, Fields, RecordResult, RECORD_PASS, sizeof RECORD_PASS - 1) ||
      RecordFieldIs(Line, Fields, RecordCheck, RECORD_CHECK_WORDS[CheckAnonymous],
                    AsciiStrLength(RECORD_CHECK_WORDS[CheckAnonymous])) ||
      !FieldBytes(Line, Fields, RecordVersion, Version, &VersionLength) ||
      !FieldBytes(Line, Fields, RecordSerial, Serial, &SerialLength)) {
    return false;
  }
  return SameIdentityText(Serial, SerialLength, Mine.Serial, Mine.SerialLength) &&
         SameIdentityText(Version, VersionLength, Mine.Version, Mine.VersionLength) &&
         IdentitySpeaks(Serial, SerialLength, Mine.Choices);
}

// One line of a record file, numbered from 1 (the header), without its line feed. Too long: the
// line did not fit the scan's buffer, which holds the longest line a writer makes.
VOID ScanLine(const CHAR8 *Line, UINTN Length, bool TooLong, UINTN Number, const IDENTITY_FIELDS &Mine,
              RECORD_SCAN *Scan, RECORD_EARLIER *Earlier) {
  if (Number == 1) {
    Scan->Foreign = TooLong || Length != RECORD_HEADER_BYTES - 1 || !SameBytes(Line, RECORD_HEADER, Length);
    return;
  }
  ++Scan->Lines;
  RECORD_FIELDS Fields = {};
  if (TooLong || RecordParseLine(Line, Length, &Fields) != RecordLineBoard) {
    if (Scan->Torn < TORN_NAMED) {
      Scan->TornLine[Scan->Torn] = Number;
    }
    ++Scan->Torn;
    return;
  }
  if (!SpeaksForMine(Line, Fields, Mine)) {
    return;
  }
  const bool Clone = CloneOrRepeat(Mine.Uuid->Text, Mine.Uuid->Length, Line + Fields.Offset[RecordUuid],
                                   Fields.Length[RecordUuid]) == CheckClone;
  if (Clone ? !Earlier->Clone : !Earlier->Clone && !Earlier->Repeat) {
    CopyField(&Earlier->Time, Line, Fields, RecordTime);
    CopyField(&Earlier->Uuid, Line, Fields, RecordUuid);
  }
  Earlier->Clone = Earlier->Clone || Clone;
  Earlier->Repeat = Earlier->Repeat || !Clone;
}

// Reads the record at Path once, line by line through a fixed buffer: bounded memory for a
// record of any length. A file with another header is read no further than its header.
VOID ScanRecord(const CHAR16 *Path, const IDENTITY_FIELDS &Mine, RECORD_SCAN *Scan, RECORD_EARLIER *Earlier) {
  static CHAR8 Chunk[32 * 1024];
  static CHAR8 Line[RECORD_LINE_MAX];
  ZeroBytes(Scan, sizeof *Scan);
  EFI_FILE_PROTOCOL *Handle = nullptr;
  Scan->Status = OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ, 0);
  if (Scan->Status == EFI_NOT_FOUND) {
    Scan->Status = EFI_SUCCESS;
    return;
  }
  if (EFI_ERROR(Scan->Status)) {
    return;
  }
  UINTN Length = 0, Number = 1;
  bool TooLong = false, Any = false;
  for (;;) {
    UINTN Size = sizeof Chunk;
    Scan->Status = Handle->Read(Handle, &Size, Chunk);
    if (EFI_ERROR(Scan->Status) || Size == 0) {
      break;
    }
    Any = true;
    for (UINTN Index = 0; Index < Size && !Scan->Foreign; ++Index) {
      if (Chunk[Index] != '\n') {
        TooLong = TooLong || Length == sizeof Line;
        Line[TooLong ? 0 : Length++] = Chunk[Index];
        continue;
      }
      ScanLine(Line, Length, TooLong, Number++, Mine, Scan, Earlier);
      Length = 0;
      TooLong = false;
    }
    Scan->EndsWithLineFeed = Chunk[Size - 1] == '\n';
    if (Scan->Foreign) {
      break; // not ours: nothing more to learn from it
    }
  }
  if (!EFI_ERROR(Scan->Status) && !Scan->Foreign && (Length > 0 || TooLong)) {
    ScanLine(Line, Length, TooLong, Number, Mine, Scan, Earlier); // the last line, without its line feed
  }
  Scan->Exists = Any; // an empty file is a new record
  CloseFileHandle(Handle);
}

// "BOARDS.TSV", "BOARDS1.TSV", ... into Name (room for sizeof RECORD_FILE_NAME + 1).
VOID RecordName(UINTN Alternate, CHAR16 *Name) {
  UINTN At = 0;
  for (const CHAR8 *Char = RECORD_FILE_NAME; *Char != 0; ++Char) {
    if (*Char == '.' && Alternate != 0) {
      Name[At++] = (CHAR16)(u'0' + Alternate);
    }
    Name[At++] = (CHAR16)*Char;
  }
  Name[At] = 0;
}

// "FS0:\BOARDS.TSV", "FS0:\BOARDS1.TSV", ...: a pool string, null without one.
CHAR16 *RecordPath(UINTN Alternate) {
  CHAR16 Name[sizeof RECORD_FILE_NAME + 1] = {};
  RecordName(Alternate, Name);
  return StationPathInCurrentDir(Name);
}

// A record file's path, or its bare name when its path could not be made.
VOID PutPath(TEXT_LINE *Line, const CHAR16 *Path, UINTN Alternate) {
  CHAR16 Name[sizeof RECORD_FILE_NAME + 1] = {};
  RecordName(Alternate, Name);
  Put(Line, Path != nullptr ? Path : Name);
}

VOID PutPlace(TEXT_LINE *Line, const RECORD_PLACE *Place) { PutPath(Line, Place->Path, Place->Alternate); }

// The file that takes the line: where it is when not BOARDS.TSV, and its torn lines.
VOID SayTaken(const RECORD_PLACE *Place, const RECORD_SCAN &Scan) {
  if (Place->Alternate != 0) {
    PutPath(&Say, Place->First, 0);
    Put(&Say, u" has another header: this board's record goes to ");
    PutPlace(&Say, Place);
    ShowLine(&Say);
  }
  for (UINTN Index = 0; Index < Scan.Torn && Index < TORN_NAMED; ++Index) {
    PutPlace(&Say, Place);
    Put(&Say, u" line ");
    PutNumber(&Say, Scan.TornLine[Index]);
    Put(&Say, u" is torn or edited: not taken for a board");
    ShowLine(&Say);
  }
  if (Scan.Torn > TORN_NAMED) {
    PutPlace(&Say, Place);
    Put(&Say, u": ");
    PutNumber(&Say, Scan.Torn - TORN_NAMED);
    Put(&Say, u" more lines torn or edited");
    ShowLine(&Say);
  }
}

// Each of BOARDS.TSV, BOARDS1.TSV ... BOARDS9.TSV read in turn; the first that is ours or new
// takes the line, and every one that is ours is read to its end for this identity, so a board
// recorded in BOARDS1.TSV while BOARDS.TSV was foreign is still an earlier board once BOARDS.TSV
// is ours again.
VOID ScanRecords(const IDENTITY_FIELDS &Mine, RECORD_PLACE *Place) {
  static RECORD_SCAN Scan;
  Place->State = RecordAllForeign;
  for (UINTN Alternate = 0; Alternate <= RECORD_ALTERNATES; ++Alternate) {
    CHAR16 *Path = Alternate == 0 ? Place->First : RecordPath(Alternate);
    if (Path != nullptr) {
      ScanRecord(Path, Mine, &Scan, &Place->Earlier);
    }
    // No pool for its path, or a file that cannot be read: its boards cannot be looked for.
    const bool Unreadable = Path == nullptr || EFI_ERROR(Scan.Status);
    const bool Takes = !Unreadable && Place->State != RecordPlaceFound && !Scan.Foreign;
    if (Unreadable || Takes) {
      if (Place->Path != nullptr && Place->Path != Place->First) {
        ReleasePool(Place->Path);
      }
      Place->Path = Path;
      Place->Alternate = Alternate;
    } else if (Path != Place->First) {
      ReleasePool(Path);
    }
    if (Unreadable) {
      Place->State = RecordUnreadable;
      Place->Status = Path == nullptr ? EFI_OUT_OF_RESOURCES : Scan.Status;
      return;
    }
    if (Takes) {
      Place->State = RecordPlaceFound;
      Place->Exists = Scan.Exists;
      Place->EndsWithLineFeed = Scan.EndsWithLineFeed;
      Place->Lines = Scan.Lines;
      Place->Torn = Scan.Torn;
      SayTaken(Place, Scan);
    }
  }
}

// What the search found wrong, or where it goes elsewhere; then what the earlier lines say.
VOID SayPlace(const RECORD_JUDGEMENT *Judgement, const RECORD_PLACE *Place) {
  if (Place->State == RecordNoDirectory) {
    Put(&Say, u"Failed to write the record BOARDS.TSV: no current directory");
    ShowLine(&Say);
    return;
  }
  if (Place->State == RecordAllForeign) {
    Put(&Say, u"Failed to write the record: ");
    PutPath(&Say, Place->First, 0);
    Put(&Say, u" and each of BOARDS1.TSV to BOARDS9.TSV beside it have another header");
    ShowLine(&Say);
    return;
  }
  if (Place->State == RecordUnreadable) {
    Put(&Say, u"Failed to read the record ");
    PutPlace(&Say, Place);
    PutStatus(&Say, Place->Status);
    ShowLine(&Say);
    return;
  }
  const RECORD_EARLIER &Earlier = Place->Earlier;
  if (Earlier.Clone) {
    Put(&Say, u"A clone: Version '");
    PutField(&Say, Judgement->Version);
    Put(&Say, u"' and Serial Number '");
    PutField(&Say, Judgement->Serial);
    Put(&Say, u"' were recorded at ");
    PutField(&Say, Earlier.Time);
    Put(&Say, u" for a board with System UUID ");
    PutField(&Say, Earlier.Uuid);
    ShowLine(&Say);
  } else if (Earlier.Repeat) {
    Put(&Say, u"A repeat: this Version and Serial Number were recorded at ");
    PutField(&Say, Earlier.Time);
    if (Judgement->UuidUnusable || !RecordUuidUsable(Earlier.Uuid.Text, Earlier.Uuid.Length)) {
      Put(&Say, u"; without usable UUIDs a re-test and a clone cannot be told apart");
    } else {
      Put(&Say, u" for this board's System UUID");
    }
    ShowLine(&Say);
  }
}

// ---- Append and seal -------------------------------------------------------------------------

// Bytes of the record: the header when the file is new, a line feed that ends a torn last line,
// the board's line and its line feed.
struct RECORD_TEXT {
  CHAR8 Bytes[RECORD_HEADER_BYTES + 1 + RECORD_LINE_MAX];
  UINTN Length;
};

VOID AddText(RECORD_TEXT *Text, const CHAR8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length && Text->Length < sizeof Text->Bytes; ++Index) {
    Text->Bytes[Text->Length++] = Bytes[Index];
  }
}

// The size of the open file set to Size.
EFI_STATUS SetSize(EFI_FILE_PROTOCOL *Handle, UINT64 Size) {
  static UINT64 InfoBytes[(EFI_FILE_INFO_FIXED_BYTES + 256 * sizeof(CHAR16)) / sizeof(UINT64)];
  UINTN InfoSize = sizeof InfoBytes;
  EFI_STATUS Status = Handle->GetInfo(Handle, &EFI_FILE_INFO_GUID, &InfoSize, InfoBytes);
  if (!EFI_ERROR(Status)) {
    auto *Info = (EFI_FILE_INFO *)InfoBytes;
    Info->FileSize = Size;
    Status = Handle->SetInfo(Handle, &EFI_FILE_INFO_GUID, InfoSize, Info);
  }
  return Status;
}

// The size of the file at Path set back to Size, through a fresh handle.
EFI_STATUS CutBack(const CHAR16 *Path, UINT64 Size) {
  EFI_FILE_PROTOCOL *Handle = nullptr;
  const EFI_STATUS Status = OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const EFI_STATUS Cut = SetSize(Handle, Size);
  const EFI_STATUS Closed = CloseFileHandle(Handle);
  return EFI_ERROR(Cut) ? Cut : Closed;
}

// Writes Length bytes at the handle's position: a write taken short is the volume's being full.
EFI_STATUS WriteWhole(EFI_FILE_PROTOCOL *Handle, const CHAR8 *Bytes, UINTN Length) {
  UINTN Written = Length;
  const EFI_STATUS Status = WriteFileHandle(Handle, &Written, (VOID *)Bytes);
  return EFI_ERROR(Status) ? Status : Written != Length ? EFI_VOLUME_FULL : EFI_SUCCESS;
}

// Flush and close: the close writes what the volume kept back, so its failure counts as well.
EFI_STATUS FlushAndClose(EFI_FILE_PROTOCOL *Handle, EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    Status = Handle->Flush(Handle);
  }
  const EFI_STATUS Closed = CloseFileHandle(Handle);
  return EFI_ERROR(Status) ? Status : Closed;
}

// Through a fresh open, the file at Path from At to its end is exactly Length bytes of Bytes.
EFI_STATUS ReadsBackAt(const CHAR16 *Path, UINT64 At, const CHAR8 *Bytes, UINTN Length) {
  static CHAR8 Back[sizeof(RECORD_TEXT::Bytes) + 1];
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status = OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = 0;
  Status = Handle->SetPosition(Handle, At);
  while (!EFI_ERROR(Status) && Size < sizeof Back) {
    UINTN Chunk = sizeof Back - Size;
    Status = Handle->Read(Handle, &Chunk, Back + Size);
    if (Chunk == 0) {
      break;
    }
    Size += Chunk;
  }
  CloseFileHandle(Handle);
  if (!EFI_ERROR(Status) && (Size != Length || !SameBytes(Back, Bytes, Size))) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  return Status;
}

// Line written over the line at At of the file at Path, the file cut to its end, flushed and
// closed. Issued tells whether the write went out (and so may have changed the file).
EFI_STATUS Overwrite(const CHAR16 *Path, UINT64 At, const RECORD_LINE *Line, bool *Issued) {
  *Issued = false;
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status = OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Handle->SetPosition(Handle, At);
  if (!EFI_ERROR(Status)) {
    *Issued = true;
    Status = WriteWhole(Handle, Line->Bytes, Line->Length);
  }
  if (!EFI_ERROR(Status)) {
    Status = SetSize(Handle, At + Line->Length);
  }
  return FlushAndClose(Handle, Status);
}

// The verdict's words on the line: "PASS", "FAIL clone".
VOID PutVerdict(TEXT_LINE *Line, RECORD_VERDICT Verdict) {
  Put(Line, Verdict.Pass ? u"PASS" : u"FAIL ");
  if (!Verdict.Pass) {
    const CHAR8 *Word = RECORD_CHECK_WORDS[Verdict.Check];
    PutAscii(Line, Word, AsciiStrLength(Word));
  }
}

// What a seal that failed left: "Failed to seal the record FS0:\BOARDS.TSV as PASS (Device
// Error): the line stands as FAIL".
VOID SaySealFailed(const RECORD_PLACE *Place, RECORD_VERDICT Verdict, const RECORD_SEALED &Sealed) {
  Put(&Say, u"Failed to seal the record ");
  PutPlace(&Say, Place);
  Put(&Say, u" as ");
  PutVerdict(&Say, Verdict);
  PutStatus(&Say, Sealed.Status);
  Put(&Say, Sealed.State == RecordCutBack    ? u": nothing of this board's line was kept"
            : Sealed.State == RecordLeftAsIs ? u": the line could be neither restored nor cut back"
                                             : u": the line stands as FAIL");
  ShowLine(&Say);
}

} // namespace

EFI_STATUS StationReadFile(const CHAR16 *Path, CHAR8 *Bytes, UINTN Capacity, UINTN *Size) {
  *Size = 0;
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status = Path == nullptr ? EFI_NOT_FOUND : OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (;;) {
    UINTN Chunk = Capacity - *Size;
    Status = Handle->Read(Handle, &Chunk, Bytes + *Size);
    if (EFI_ERROR(Status) || Chunk == 0 || (*Size += Chunk) == Capacity) {
      break;
    }
  }
  CloseFileHandle(Handle);
  return Status;
}

CHAR16 *StationPathInCurrentDir(const CHAR16 *Name) {
  CHAR16 *Directory = ShellCurrentDir(nullptr);
  if (Directory == nullptr) {
    return nullptr;
  }
  const UINTN Length = WideStrLength(Directory);
  CHAR16 *Path =
      Length == 0 ? nullptr : FormatToPool(Directory[Length - 1] == u'\\' ? u"%s%s" : u"%s\\%s", Directory, Name);
  ReleasePool(Directory);
  return Path;
}

VOID StationJudgeRun(const RUN_OUTCOME *Outcome, const LINE_CHOICES *Choices, RECORD_JUDGEMENT *Judgement) {
  ZeroBytes(Judgement, sizeof *Judgement);
  Judgement->Status = Outcome->Status;
  Judgement->Failed = RECORD_CHECK_COUNT;
  Say.Length = 0;
  if (Outcome->Status != EFI_SUCCESS) {
    Put(&Say, u"The run returned ");
    PutHex(&Say, Outcome->Status);
    ShowLine(&Say);
    Fail(Judgement, CheckRun);
  }
  JudgeFiles(Outcome, Judgement);
  JudgeIdentity(Choices, Judgement);
  // A board that passed every check so far whose strings speak for no identity (no programmed
  // serial) is compared with no earlier line, and its line says so.
  Judgement->Anonymous = Judgement->Failed == RECORD_CHECK_COUNT && Judgement->FilesHold &&
                         !IdentitySpeaks(Judgement->Files[1].Bytes, Judgement->Files[1].Size, Choices);
  SetNoValue(&Judgement->Label);
  SetTime(&Judgement->Time);
}

VOID StationJudgeLabel(const LINE_CHOICES *Choices, RECORD_JUDGEMENT *Judgement) {
  static LABEL_TEXT Label;
  if (Choices->Label == LabelNone || Judgement->Failed != RECORD_CHECK_COUNT) {
    return; // a board failed already is not worth the operator's scan
  }
  const bool Serial = Choices->Label == LabelSerial;
  StationReadLabel(Serial ? u"Scan the board's label (its Serial Number), then Enter: "
                          : u"Scan the board's label (its Version), then Enter: ",
                   Choices->LabelSeconds, &Label);
  Say.Length = 0;
  if (Label.State == LabelEntered) {
    SetField(&Judgement->Label, Label.Bytes, Label.Length);
    const RECORD_READ_BACK &File = Judgement->Files[Serial ? 1 : 0];
    if (Label.Over == 0 && SameIdentityText(Label.Bytes, Label.Length, File.Bytes, File.Size)) {
      return;
    }
    Put(&Say, Serial ? u"The label scanned is not this board's Serial Number:"
                     : u"The label scanned is not this board's Version:");
    ShowLine(&Say);
    Put(&Say, u"Label    '");
    PutField(&Say, Judgement->Label);
    PutChar(&Say, u'\'');
    if (Label.Over != 0) {
      Put(&Say, u" cut from a text of ");
      PutNumber(&Say, LABEL_BYTES + Label.Over);
      Put(&Say, u" characters, longer than any string recorded");
    }
    ShowLine(&Say);
    Put(&Say, Serial ? u"Serial   '" : u"Version  '");
    PutField(&Say, Serial ? Judgement->Serial : Judgement->Version);
    PutChar(&Say, u'\'');
  } else if (Label.State == LabelTimedOut) {
    Put(&Say, u"No label scanned within ");
    PutNumber(&Say, Choices->LabelSeconds);
    Put(&Say, Choices->LabelSeconds == 1 ? u" second" : u" seconds");
    if (Label.Length != 0) {
      // A scanner that sends no Enter after the label (or a Tab) leaves its text here.
      Put(&Say, u": '");
      PutAscii(&Say, Label.Bytes, Label.Length);
      Put(&Say, u"' came without an Enter");
    }
  } else {
    Put(&Say, u"The board's label could not be read from the keyboard");
    PutStatus(&Say, Label.Status);
  }
  ShowLine(&Say);
  Fail(Judgement, CheckLabel);
}

VOID StationFindRecord(const RECORD_JUDGEMENT *Judgement, const LINE_CHOICES *Choices, RECORD_PLACE *Place) {
  ZeroBytes(Place, sizeof *Place);
  const RECORD_READ_BACK *Files = Judgement->Files;
  // Compared with earlier lines: a board that passed every check so far, and whose strings speak
  // for an identity.
  const bool Compare = Judgement->Failed == RECORD_CHECK_COUNT && Judgement->FilesHold && !Judgement->Anonymous;
  const IDENTITY_FIELDS Mine = {Compare,       Files[0].Bytes,   Files[1].Bytes, Files[0].Size,
                                Files[1].Size, &Judgement->Uuid, Choices};
  Place->First = RecordPath(0);
  if (Place->First == nullptr) {
    Place->State = RecordNoDirectory;
  } else {
    ScanRecords(Mine, Place);
  }
  SayPlace(Judgement, Place);
}

VOID StationReleaseRecordPlace(RECORD_PLACE *Place) {
  if (Place->Path != nullptr && Place->Path != Place->First) {
    ReleasePool(Place->Path);
  }
  if (Place->First != nullptr) {
    ReleasePool(Place->First);
  }
  Place->Path = Place->First = nullptr;
}

RECORD_VERDICT StationJudgedVerdict(const RECORD_JUDGEMENT *Judgement, const RECORD_PLACE *Place) {
  RECORD_CHECK Failed = Judgement->Failed;
  if (Place->Earlier.Clone && CheckClone < Failed) {
    Failed = CheckClone;
  }
  if (Failed != RECORD_CHECK_COUNT) {
    return {FALSE, Failed};
  }
  return {TRUE, Judgement->Anonymous      ? CheckAnonymous
                : Place->Earlier.Repeat   ? CheckRepeat
                : Judgement->UuidUnusable ? CheckUuid
                                          : CheckOk};
}

VOID StationComposeLine(const RECORD_JUDGEMENT *Judgement, RECORD_VERDICT Verdict, RECORD_LINE *Line) {
  RECORD_FIELD_TEXT Status = {};
  AddHex(&Status, Judgement->Status);
  const CHAR8 *Word = RECORD_CHECK_WORDS[Verdict.Check];
  const RECORD_LINE_FIELD Fields[RecordCrc] = {
      {Judgement->Time.Text, Judgement->Time.Length},
      {Verdict.Pass ? RECORD_PASS : RECORD_FAIL, sizeof RECORD_PASS - 1},
      {Status.Text, Status.Length},
      {Judgement->Version.Text, Judgement->Version.Length},
      {Judgement->Serial.Text, Judgement->Serial.Length},
      {Judgement->Uuid.Text, Judgement->Uuid.Length},
      {Word, AsciiStrLength(Word)},
  };
  Line->Length = RecordComposeLine(Fields, Line->Bytes);
}

VOID StationAppendLine(const RECORD_PLACE *Place, const RECORD_LINE *Line, RECORD_APPENDED *Appended) {
  static RECORD_TEXT Text;
  ZeroBytes(Appended, sizeof *Appended);
  Appended->Undone = TRUE;
  Text.Length = 0;
  if (!Place->Exists) {
    AddText(&Text, RECORD_HEADER, RECORD_HEADER_BYTES);
  } else if (!Place->EndsWithLineFeed) {
    AddText(&Text, "\n", 1); // a torn last line ends here, and stays torn
  }
  const UINTN Before = Text.Length;
  AddText(&Text, Line->Bytes, Line->Length);
  Appended->LineNumber = Place->Lines + 2;

  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status =
      OpenFileByShellPath(Place->Path, &Handle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  UINT64 End = 0;
  bool Touched = false;
  if (!EFI_ERROR(Status)) {
    Status = Handle->SetPosition(Handle, ~(UINT64)0);
    if (!EFI_ERROR(Status)) {
      Status = Handle->GetPosition(Handle, &End);
    }
    if (!EFI_ERROR(Status)) {
      Touched = true;
      Status = WriteWhole(Handle, Text.Bytes, Text.Length);
      Appended->Whole = !EFI_ERROR(Status);
    }
    Status = FlushAndClose(Handle, Status);
  }
  Appended->LineAt = End + Before;
  if (!EFI_ERROR(Status)) {
    Status = ReadsBackAt(Place->Path, End, Text.Bytes, Text.Length);
  }
  Appended->Status = Status;
  if (!EFI_ERROR(Status)) {
    return;
  }
  if (Touched) {
    Appended->Undone = !EFI_ERROR(CutBack(Place->Path, End));
  }
  Put(&Say, u"Failed to write the record ");
  PutPlace(&Say, Place);
  PutStatus(&Say, Status);
  Put(&Say, Appended->Undone  ? u": nothing of this board's line was kept"
            : Appended->Whole ? u": the line stands as FAIL"
                              : u": the line may stand torn, and the next board's run names it");
  ShowLine(&Say);
}

VOID StationSealLine(const CHAR16 *Path, UINT64 LineAt, const RECORD_LINE *Provisional, const RECORD_LINE *Final,
                     RECORD_SEALED *Sealed) {
  bool Issued = false;
  Sealed->Status = Overwrite(Path, LineAt, Final, &Issued);
  if (!EFI_ERROR(Sealed->Status)) {
    Sealed->Status = ReadsBackAt(Path, LineAt, Final->Bytes, Final->Length);
  }
  if (!EFI_ERROR(Sealed->Status)) {
    Sealed->State = RecordSealed;
    return;
  }
  if (!Issued) {
    Sealed->State = RecordUntouched;
    return;
  }
  // Final may stand whole in the file, or half over the provisional line: put that line back,
  // else take the line away altogether.
  bool Again = false;
  Sealed->State = !EFI_ERROR(Overwrite(Path, LineAt, Provisional, &Again)) ? RecordRestored
                  : !EFI_ERROR(CutBack(Path, LineAt))                      ? RecordCutBack
                                                                           : RecordLeftAsIs;
}

VOID StationConfirmLine(const RECORD_JUDGEMENT *Judgement, const RECORD_PLACE *Place, const RECORD_APPENDED *Appended,
                        RECORD_VERDICT Judged, const LINE_CHOICES *Choices, const RECORD_KEEPER *Keeper,
                        RECORD_CONFIRMED *Confirmed) {
  static RECORD_LINE Provisional, Final;
  ZeroBytes(Confirmed, sizeof *Confirmed);
  Confirmed->Check = Judged.Pass ? CheckUnconfirmed : Judged.Check;
  StationComposeLine(Judgement, Judged, &Final);
  if (Keeper == nullptr && !Judged.Pass) {
    return;
  }
  RECORD_VERDICT Kept = Judged;
  if (Keeper != nullptr) {
    RECORD_CHECK Word = CheckUnconfirmed;
    const bool Confirms = Keeper->Keep(Keeper->Context, Choices, Final.Bytes, Final.Length, &Word);
    if (!Judged.Pass) {
      return; // a FAIL stays the board's own, whatever the keeper says of it
    }
    // A FAIL the keeper names (clone) is sealed with its word; no answer, or none that is a
    // verdict, leaves the line FAIL unconfirmed.
    const bool NamesFail =
        !Confirms && Word != CheckUnconfirmed && Word < RECORD_CHECK_COUNT && RecordCheckFitsResult(Word, false);
    if (!Confirms && !NamesFail) {
      Put(&Say, u"The line server did not confirm the PASS: ");
      PutPlace(&Say, Place);
      Put(&Say, u" line ");
      PutNumber(&Say, Appended->LineNumber);
      Put(&Say, u" stands as FAIL unconfirmed");
      ShowLine(&Say);
      return;
    }
    if (NamesFail) {
      Kept = {FALSE, Word};
      StationComposeLine(Judgement, Kept, &Final);
    }
  }
  StationComposeLine(Judgement, {FALSE, CheckUnconfirmed}, &Provisional);
  StationSealLine(Place->Path, Appended->LineAt, &Provisional, &Final, &Confirmed->Sealed);
  if (Confirmed->Sealed.State == RecordSealed) {
    Confirmed->Pass = Kept.Pass;
    Confirmed->Check = Kept.Check;
    return;
  }
  SaySealFailed(Place, Kept, Confirmed->Sealed);
}

EFI_STATUS StationShowVerdict(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts) {
  StationShowResult(Pass, Status, Facts);
  if (Pass) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Status) ? Status : RECORD_FAILED_STATUS;
}

EFI_STATUS StationRecordRun(const RUN_OUTCOME *Outcome, const LINE_CHOICES *Choices, const RECORD_KEEPER *Keeper) {
  static RECORD_JUDGEMENT Judgement;
  static RECORD_PLACE Place;
  static RECORD_LINE Line;
  StationJudgeRun(Outcome, Choices, &Judgement);
  StationJudgeLabel(Choices, &Judgement);
  StationFindRecord(&Judgement, Choices, &Place);
  BOOLEAN Pass = FALSE;
  const RECORD_VERDICT Judged = StationJudgedVerdict(&Judgement, &Place);
  VERDICT_FACTS Facts = {Judged.Check, FALSE, Keeper != nullptr, &Judgement, &Place.Earlier};
  if (Place.State == RecordPlaceFound) {
    // A board judged PASS goes out as FAIL unconfirmed until its PASS is sealed.
    StationComposeLine(&Judgement, Judged.Pass ? RECORD_VERDICT{FALSE, CheckUnconfirmed} : Judged, &Line);
    RECORD_APPENDED Appended;
    StationAppendLine(&Place, &Line, &Appended);
    if (!EFI_ERROR(Appended.Status)) {
      RECORD_CONFIRMED Confirmed;
      StationConfirmLine(&Judgement, &Place, &Appended, Judged, Choices, Keeper, &Confirmed);
      Pass = Confirmed.Pass;
      Facts.Check = Confirmed.Check;
      Facts.Recorded = TRUE;
    }
  }
  StationReleaseRecordPlace(&Place);
  return StationShowVerdict(Pass, Outcome->Status, &Facts);
}

VOID StationShowResult(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts) {
  static TEXT_LINE Result;
  StationShowScreen(Pass, Status, Facts);
  Result.Length = 0;
  Put(&Result, Pass ? u"BOARDID RESULT PASS " : u"BOARDID RESULT FAIL ");
  PutHex(&Result, Status);
  ShowLine(&Result);
}
