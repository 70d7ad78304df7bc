// The run's record: the two files read back, the board's identity judged, one whole line appended to BOARDS.TSV, and
// the verdict.
//
// Every line says only what this run saw and can prove: a field is this run's read-back or "-",
// a line is written whole or cut back off the file, and the line's own checksum marks one that
// could be neither. The record's format is the one every reader shares (record/BoardRecord.h).
#include "station/Station.h"

#include "Library/FileIO.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "record/BoardRecord.h"

namespace {

// More than any string the application writes (IDENTITY_STRING_BYTES): a longer file is not
// what it wrote.
constexpr UINTN READ_BACK_BYTES = RECORD_FIELD_BYTES;
static_assert(READ_BACK_BYTES > IDENTITY_STRING_BYTES);

// A console line: a path, a record line's worth of fields and some words.
constexpr UINTN SAY_CHARS = RECORD_LINE_MAX + 256;

// Torn lines named one by one on the console; the rest are counted.
constexpr UINTN TORN_NAMED = 5;

// Where the record goes when BOARDS.TSV holds something else: BOARDS1.TSV to BOARDS9.TSV.
constexpr UINTN RECORD_ALTERNATES = 9;

// One file as read back: EFI_SUCCESS and its bytes, EFI_BUFFER_TOO_SMALL for a file longer than
// READ_BACK_BYTES, or the error that kept it from being read.
struct READ_BACK {
  EFI_STATUS Status;
  UINTN Size;
  CHAR8 Bytes[READ_BACK_BYTES + 1];
};

// Reads the whole file at Path: room for one byte more than READ_BACK_BYTES tells a file longer
// than any this run writes.
VOID ReadBack(const CHAR16 *Path, READ_BACK *File) {
  File->Status = StationReadFile(Path, File->Bytes, sizeof File->Bytes, &File->Size);
  if (File->Status == EFI_SUCCESS && File->Size > READ_BACK_BYTES) {
    File->Status = EFI_BUFFER_TOO_SMALL;
  }
}

bool SameBytes(const CHAR8 *Left, const CHAR8 *Right, UINTN Length) {
  return __builtin_memcmp(Left, Right, Length) == 0;
}

bool ReadsBackAsMeant(const READ_BACK *File, const CHAR8 *Meant) {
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

// Bytes of the record: the header when the file is new, a line feed that ends a torn last line,
// the board's line and its line feed.
struct RECORD_TEXT {
  CHAR8 Bytes[RECORD_HEADER_BYTES + 1 + RECORD_LINE_MAX + 1];
  UINTN Length;
};

VOID Add(RECORD_TEXT *Text, const CHAR8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length && Text->Length < sizeof Text->Bytes; ++Index) {
    Text->Bytes[Text->Length++] = Bytes[Index];
  }
}

VOID AddChar(RECORD_TEXT *Text, CHAR8 Char) { Add(Text, &Char, 1); }

// "0x" and upper-case hex digits without leading zeros: 0x0, 0x8000000000030005.
VOID AddHex(RECORD_TEXT *Text, UINT64 Value) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatHexValue(Digits, Value);
  Add(Text, "0x", 2);
  for (const CHAR16 *Digit = Digits; *Digit != 0; ++Digit) {
    AddChar(Text, (CHAR8)*Digit);
  }
}

// Value in Width digits, zero-padded: 5 in 2 gives "05".
VOID AddDecimal(RECORD_TEXT *Text, UINTN Value, UINTN Width) {
  CHAR8 Digits[20] = {};
  for (UINTN Index = Width; Index > 0; --Index) {
    Digits[Index - 1] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  }
  Add(Text, Digits, Width);
}

VOID PutHex(TEXT_LINE *Line, UINT64 Value) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatHexValue(Digits, Value);
  Put(Line, u"0x");
  Put(Line, Digits);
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
// (local time = UTC - TimeZone): -60 is an hour east of UTC, "+01:00".
VOID AddTime(RECORD_TEXT *Text) {
  EFI_TIME Time = {};
  const EFI_STATUS Status = LibRuntimeServices->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status) || !TimeCanExist(Time)) {
    AddChar(Text, RECORD_NO_VALUE);
    return;
  }
  const struct {
    UINTN Value, Width;
    CHAR8 After;
  } Parts[] = {{Time.Year, 4, '-'}, {Time.Month, 2, '-'},  {Time.Day, 2, 'T'},
               {Time.Hour, 2, ':'}, {Time.Minute, 2, ':'}, {Time.Second, 2, 0}};
  for (const auto &Part : Parts) {
    AddDecimal(Text, Part.Value, Part.Width);
    if (Part.After != 0) {
      AddChar(Text, Part.After);
    }
  }
  constexpr INT16 UNSPECIFIED_TIMEZONE = 0x07FF;
  if (Time.TimeZone != UNSPECIFIED_TIMEZONE && Time.TimeZone >= -1440 && Time.TimeZone <= 1440) {
    const INT32 East = -(INT32)Time.TimeZone;
    const UINTN Minutes = (UINTN)(East < 0 ? -East : East);
    AddChar(Text, East < 0 ? '-' : '+');
    AddDecimal(Text, Minutes / 60, 2);
    AddChar(Text, ':');
    AddDecimal(Text, Minutes % 60, 2);
  }
}

// ---- What is judged --------------------------------------------------------------------------

// One field of the line: its escaped text.
struct FIELD {
  CHAR8 Text[RECORD_FIELD_BYTES * RECORD_ESCAPE_MAX];
  UINTN Length;
};

VOID SetField(FIELD *Field, const CHAR8 *Bytes, UINTN Length) {
  Field->Length = RecordEscapeField(Bytes, Length, Field->Text);
}

VOID SetNoValue(FIELD *Field) {
  Field->Text[0] = RECORD_NO_VALUE;
  Field->Length = 1;
}

// The first failing check in RECORD_CHECK order wins; a passing line names the most telling note.
struct JUDGEMENT {
  RECORD_CHECK Failed; // RECORD_CHECK_COUNT while nothing failed
  bool Anonymous, Repeat, UuidUnusable;
};

VOID Fail(JUDGEMENT *Judgement, RECORD_CHECK Check) {
  if (Check < Judgement->Failed) {
    Judgement->Failed = Check;
  }
}

RECORD_CHECK CheckOf(const JUDGEMENT &Judgement) {
  if (Judgement.Failed != RECORD_CHECK_COUNT) {
    return Judgement.Failed;
  }
  return Judgement.Anonymous      ? CheckAnonymous
         : Judgement.Repeat       ? CheckRepeat
         : Judgement.UuidUnusable ? CheckUuid
                                  : CheckOk;
}

// "Serial Number is not programmed: 'To Be Filled By O.E.M.'" and the like; FALSE when String
// passes the line's string rules.
bool SayUnprogrammed(TEXT_LINE *Say, const CHAR16 *Name, const IDENTITY_STRING &String, IDENTITY_FIELD Field,
                     const LINE_CHOICES *Choices, JUDGEMENT *Judgement) {
  const STRING_JUDGEMENT Verdict = JudgeIdentityString(&String, Field, Choices);
  if (Verdict == StringProgrammed) {
    return false;
  }
  FIELD Shown;
  SetField(&Shown, String.Bytes, String.State == IdentityString ? String.Length : 0);
  Put(Say, Name);
  if (Verdict == StringOtherShape) {
    Put(Say, u" does not have this line's shape '");
    PutAscii(Say, Choices->SerialPattern, AsciiStrLength(Choices->SerialPattern));
    Put(Say, u"': '");
    PutAscii(Say, Shown.Text, Shown.Length);
    PutChar(Say, u'\'');
  } else if (Verdict == StringMissing) {
    Put(Say, u" is not programmed: no string");
  } else if (Verdict == StringTooLong) {
    Put(Say, u" is not programmed: a string of ");
    PutNumber(Say, String.Length);
    Put(Say, u" bytes, longer than can be recorded");
  } else {
    Put(Say, u" is not programmed: '");
    PutAscii(Say, Shown.Text, Shown.Length);
    PutChar(Say, u'\'');
  }
  ShowLine(Say);
  Fail(Judgement, CheckOfString(Verdict));
  return true;
}

// ---- The record file -------------------------------------------------------------------------

// What one reading of a record file found: its shape, its torn lines, and the earliest PASS
// lines of this board's identity.
struct RECORD_SCAN {
  EFI_STATUS Status; // EFI_SUCCESS, or why the file could not be read
  bool Exists, Foreign, EndsWithLineFeed;
  UINTN Lines; // after the header
  UINTN Torn;
  UINTN TornLine[TORN_NAMED];
  bool Repeat, Clone;
  FIELD EarlierTime, EarlierUuid; // of the clone, else of the first repeat
};

// This board's identity as the scan compares it: its Version and Serial Number as read back,
// and its UUID field. Compare is false for a board whose strings speak for no identity.
struct IDENTITY_FIELDS {
  bool Compare;
  const CHAR8 *Version, *Serial;
  UINTN VersionLength, SerialLength;
  const FIELD *Uuid;
  const LINE_CHOICES *Choices;
};

VOID CopyField(FIELD *Field, const CHAR8 *Line, const RECORD_FIELDS &Fields, RECORD_COLUMN Column) {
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
              RECORD_SCAN *Scan) {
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
  if (Clone ? !Scan->Clone : !Scan->Clone && !Scan->Repeat) {
    CopyField(&Scan->EarlierTime, Line, Fields, RecordTime);
    CopyField(&Scan->EarlierUuid, Line, Fields, RecordUuid);
  }
  Scan->Clone = Scan->Clone || Clone;
  Scan->Repeat = Scan->Repeat || !Clone;
}

// Reads the record at Path once, line by line through a fixed buffer: bounded memory for a
// record of any length.
VOID ScanRecord(const CHAR16 *Path, const IDENTITY_FIELDS &Mine, RECORD_SCAN *Scan) {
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
      ScanLine(Line, Length, TooLong, Number++, Mine, Scan);
      Length = 0;
      TooLong = false;
    }
    Scan->EndsWithLineFeed = Chunk[Size - 1] == '\n';
    if (Scan->Foreign) {
      break; // not ours: nothing more to learn from it
    }
  }
  if (!EFI_ERROR(Scan->Status) && !Scan->Foreign && (Length > 0 || TooLong)) {
    ScanLine(Line, Length, TooLong, Number, Mine, Scan); // the last line, without its line feed
  }
  Scan->Exists = Any; // an empty file is a new record
  CloseFileHandle(Handle);
}

// The size of the file at Path set back to Size, through a fresh handle.
EFI_STATUS CutBack(const CHAR16 *Path, UINT64 Size) {
  static UINT64 InfoBytes[(EFI_FILE_INFO_FIXED_BYTES + 256 * sizeof(CHAR16)) / sizeof(UINT64)];
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status = OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN InfoSize = sizeof InfoBytes;
  Status = Handle->GetInfo(Handle, &EFI_FILE_INFO_GUID, &InfoSize, InfoBytes);
  if (!EFI_ERROR(Status)) {
    auto *Info = (EFI_FILE_INFO *)InfoBytes;
    Info->FileSize = Size;
    Status = Handle->SetInfo(Handle, &EFI_FILE_INFO_GUID, InfoSize, Info);
  }
  const EFI_STATUS Closed = CloseFileHandle(Handle);
  return EFI_ERROR(Status) ? Status : Closed;
}

// Appends Text at the end of the file at Path, flushes it, and reads it back through a fresh
// open. Anything short of the whole text there is undone by cutting the file back to its old
// size; *Undone tells whether nothing of the text is left (FALSE: part of it may be).
EFI_STATUS AppendWhole(const CHAR16 *Path, const RECORD_TEXT *Text, bool *Undone) {
  static CHAR8 Back[sizeof Text->Bytes + 1];
  *Undone = true;
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status =
      OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 End = 0;
  Status = Handle->SetPosition(Handle, ~(UINT64)0);
  if (!EFI_ERROR(Status)) {
    Status = Handle->GetPosition(Handle, &End);
  }
  bool Touched = false;
  if (!EFI_ERROR(Status)) {
    Touched = true;
    UINTN Written = Text->Length;
    Status = WriteFileHandle(Handle, &Written, (VOID *)Text->Bytes);
    if (!EFI_ERROR(Status) && Written != Text->Length) {
      Status = EFI_VOLUME_FULL;
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = Handle->Flush(Handle);
  }
  // The close writes what the volume kept back: its failure is the record's.
  const EFI_STATUS Closed = CloseFileHandle(Handle);
  Status = EFI_ERROR(Status) ? Status : Closed;
  if (!EFI_ERROR(Status)) {
    Handle = nullptr;
    Status = OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ, 0);
    UINTN Size = sizeof Back;
    if (!EFI_ERROR(Status)) {
      Status = Handle->SetPosition(Handle, End);
      if (!EFI_ERROR(Status)) {
        Status = Handle->Read(Handle, &Size, Back);
      }
      CloseFileHandle(Handle);
    }
    if (!EFI_ERROR(Status) && (Size != Text->Length || !SameBytes(Back, Text->Bytes, Size))) {
      Status = EFI_VOLUME_CORRUPTED;
    }
  }
  if (EFI_ERROR(Status) && Touched) {
    *Undone = !EFI_ERROR(CutBack(Path, End));
  }
  return Status;
}

// "FS0:\BOARDS.TSV", "FS0:\BOARDS1.TSV", ...
CHAR16 *RecordPath(UINTN Alternate) {
  CHAR16 Name[sizeof RECORD_FILE_NAME + 1] = {};
  UINTN At = 0;
  for (const CHAR8 *Char = RECORD_FILE_NAME; *Char != 0; ++Char) {
    if (*Char == '.' && Alternate != 0) {
      Name[At++] = (CHAR16)(u'0' + Alternate);
    }
    Name[At++] = (CHAR16)*Char;
  }
  return StationPathInCurrentDir(Name);
}

VOID PutPath(TEXT_LINE *Say, const CHAR16 *Path) { Put(Say, Path != nullptr ? Path : u"BOARDS.TSV"); }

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

EFI_STATUS StationRecordRun(const RUN_OUTCOME *Outcome, const LINE_CHOICES *Choices, const RECORD_KEEPER *Keeper) {
  static READ_BACK Files[2];
  static TEXT_LINE Say;
  static FIELD Fields[2], Uuid;
  static BOARD_IDENTITY Identity;
  static RECORD_SCAN Scan;
  static RECORD_TEXT Text;
  Say.Length = 0;
  JUDGEMENT Judgement = {RECORD_CHECK_COUNT, false, false, false};

  if (Outcome->Status != EFI_SUCCESS) {
    Put(&Say, u"The run returned ");
    PutHex(&Say, Outcome->Status);
    ShowLine(&Say);
    Fail(&Judgement, CheckRun);
  }

  // The files: a field holds only what this run wrote and read back.
  bool FilesHold = true;
  for (UINTN Index = 0; Index < 2; ++Index) {
    const RECORD_FILE *Meant = &Outcome->Files[Index];
    CHAR16 *Path = StationPathInCurrentDir(Meant->Name);
    ReadBack(Path, &Files[Index]);
    const bool AsMeant = ReadsBackAsMeant(&Files[Index], Meant->Meant);
    if (!Meant->Written || !AsMeant) {
      Put(&Say, Path != nullptr ? Path : Meant->Name);
      if (!Meant->Written) {
        Put(&Say, u" was not written");
        Fail(&Judgement, CheckUnwritten);
      } else if (EFI_ERROR(Files[Index].Status) && Files[Index].Status != EFI_BUFFER_TOO_SMALL) {
        Put(&Say, u" could not be read back");
        PutStatus(&Say, Files[Index].Status);
        Fail(&Judgement, CheckUnread);
      } else {
        Put(&Say, u" reads back other bytes than were written");
        Fail(&Judgement, CheckUnread);
      }
      ShowLine(&Say);
      SetNoValue(&Fields[Index]);
      FilesHold = false;
    } else {
      SetField(&Fields[Index], Files[Index].Bytes, Files[Index].Size);
    }
    if (Path != nullptr) {
      ReleasePool(Path);
    }
  }

  // The identity: the files' strings are one Base Board structure's, and programmed.
  StationReadIdentity(Files[0].Bytes, FilesHold ? Files[0].Size : 0, Files[1].Bytes, FilesHold ? Files[1].Size : 0,
                      &Identity);
  if (!Identity.TableFound) {
    Fail(&Judgement, CheckRun); // the run has said why
  } else if (FilesHold && Identity.BoardCount == 0 && Choices->Required != RequireNone) {
    Put(&Say, u"No Base Board (Type 2) structure: the board has no identity");
    ShowLine(&Say);
    Fail(&Judgement, CheckUnprogrammed);
  } else if (FilesHold && Identity.BoardCount != 0 && Identity.Matched == 0) {
    Put(&Say, u"SN.txt and PN.txt do not hold the strings of one Base Board structure (of ");
    PutNumber(&Say, Identity.BoardCount);
    Put(&Say, u"): not recorded");
    ShowLine(&Say);
    Fail(&Judgement, CheckMixed);
    SetNoValue(&Fields[0]);
    SetNoValue(&Fields[1]);
  } else if (FilesHold && Identity.BoardCount != 0) {
    if (Choices->Required & RequireVersion) {
      SayUnprogrammed(&Say, u"Version", Identity.Board.Version, FieldVersion, Choices, &Judgement);
    }
    if (Choices->Required & RequireSerial) {
      SayUnprogrammed(&Say, u"Serial Number", Identity.Board.Serial, FieldSerial, Choices, &Judgement);
    }
  }
  if (Identity.HasUuid) {
    RecordFormatUuid(Identity.Uuid, Uuid.Text);
    Uuid.Length = RECORD_UUID_CHARS;
  } else {
    SetNoValue(&Uuid);
  }
  Judgement.UuidUnusable = !RecordUuidUsable(Uuid.Text, Uuid.Length);
  if (Judgement.UuidUnusable && Identity.TableFound) {
    Put(&Say, u"System UUID is not usable: ");
    if (Identity.HasUuid) {
      PutAscii(&Say, Uuid.Text, Uuid.Length);
    } else {
      Put(&Say, u"there is none");
    }
    ShowLine(&Say);
    if (Choices->UuidFails) {
      Fail(&Judgement, CheckUuid);
    }
  }

  // The record on this stick: the first file whose header is ours (or that is new), read once for
  // its torn lines and for this identity's earlier PASS lines. A board whose strings speak for no
  // identity (no programmed serial) is compared with none, and its line says so.
  const bool Judged = Judgement.Failed == RECORD_CHECK_COUNT && FilesHold;
  const bool Speaks = Judged && IdentitySpeaks(Files[1].Bytes, Files[1].Size, Choices);
  Judgement.Anonymous = Judged && !Speaks;
  const IDENTITY_FIELDS Mine = {Speaks, Files[0].Bytes, Files[1].Bytes, Files[0].Size, Files[1].Size, &Uuid, Choices};
  CHAR16 *const First = RecordPath(0);
  CHAR16 *Path = First;
  for (UINTN Alternate = 1; Path != nullptr; ++Alternate) {
    ScanRecord(Path, Mine, &Scan);
    if (EFI_ERROR(Scan.Status) || !Scan.Foreign || Alternate > RECORD_ALTERNATES) {
      break;
    }
    if (Path != First) {
      ReleasePool(Path);
    }
    Path = RecordPath(Alternate);
  }
  bool Recorded = false;
  if (Path == nullptr) {
    Put(&Say, u"Failed to write the record BOARDS.TSV: no current directory");
    ShowLine(&Say);
  } else if (Scan.Foreign) {
    Put(&Say, u"Failed to write the record: ");
    PutPath(&Say, First);
    Put(&Say, u" and each of BOARDS1.TSV to BOARDS9.TSV beside it have another header");
    ShowLine(&Say);
  } else if (EFI_ERROR(Scan.Status)) {
    Put(&Say, u"Failed to read the record ");
    PutPath(&Say, Path);
    PutStatus(&Say, Scan.Status);
    ShowLine(&Say);
  } else {
    if (Path != First) {
      PutPath(&Say, First);
      Put(&Say, u" has another header: this board's record goes to ");
      PutPath(&Say, Path);
      ShowLine(&Say);
    }
    for (UINTN Index = 0; Index < Scan.Torn && Index < TORN_NAMED; ++Index) {
      PutPath(&Say, Path);
      Put(&Say, u" line ");
      PutNumber(&Say, Scan.TornLine[Index]);
      Put(&Say, u" is torn or edited: not taken for a board");
      ShowLine(&Say);
    }
    if (Scan.Torn > TORN_NAMED) {
      PutPath(&Say, Path);
      Put(&Say, u": ");
      PutNumber(&Say, Scan.Torn - TORN_NAMED);
      Put(&Say, u" more lines torn or edited");
      ShowLine(&Say);
    }
    if (Scan.Clone) {
      Put(&Say, u"A clone: Version '");
      PutAscii(&Say, Fields[0].Text, Fields[0].Length);
      Put(&Say, u"' and Serial Number '");
      PutAscii(&Say, Fields[1].Text, Fields[1].Length);
      Put(&Say, u"' were recorded at ");
      PutAscii(&Say, Scan.EarlierTime.Text, Scan.EarlierTime.Length);
      Put(&Say, u" for a board with System UUID ");
      PutAscii(&Say, Scan.EarlierUuid.Text, Scan.EarlierUuid.Length);
      ShowLine(&Say);
      Fail(&Judgement, CheckClone);
    } else if (Scan.Repeat) {
      Put(&Say, u"A repeat: this Version and Serial Number were recorded at ");
      PutAscii(&Say, Scan.EarlierTime.Text, Scan.EarlierTime.Length);
      if (Judgement.UuidUnusable || !RecordUuidUsable(Scan.EarlierUuid.Text, Scan.EarlierUuid.Length)) {
        Put(&Say, u"; without usable UUIDs a re-test and a clone cannot be told apart");
      } else {
        Put(&Say, u" for this board's System UUID");
      }
      ShowLine(&Say);
      Judgement.Repeat = true;
    }

    // time, result, status, version, serial, uuid, check, crc
    const bool Pass = Judgement.Failed == RECORD_CHECK_COUNT;
    Text.Length = 0;
    if (!Scan.Exists) {
      Add(&Text, RECORD_HEADER, RECORD_HEADER_BYTES);
    } else if (!Scan.EndsWithLineFeed) {
      AddChar(&Text, '\n'); // a torn last line ends here, and stays torn
    }
    const UINTN LineStart = Text.Length;
    AddTime(&Text);
    AddChar(&Text, '\t');
    Add(&Text, Pass ? RECORD_PASS : RECORD_FAIL, 4);
    AddChar(&Text, '\t');
    AddHex(&Text, Outcome->Status);
    const FIELD *const Identity[] = {&Fields[0], &Fields[1], &Uuid};
    for (const FIELD *Field : Identity) {
      AddChar(&Text, '\t');
      Add(&Text, Field->Text, Field->Length);
    }
    AddChar(&Text, '\t');
    const char *Word = RECORD_CHECK_WORDS[CheckOf(Judgement)];
    Add(&Text, Word, AsciiStrLength(Word));
    CHAR8 Crc[RECORD_CRC_DIGITS] = {};
    RecordPutCrc(Crc, RecordCrc32(Text.Bytes + LineStart, Text.Length - LineStart));
    AddChar(&Text, '\t');
    Add(&Text, Crc, RECORD_CRC_DIGITS);
    AddChar(&Text, '\n');

    bool Undone = false;
    const EFI_STATUS Appended = AppendWhole(Path, &Text, &Undone);
    Recorded = !EFI_ERROR(Appended);
    if (Recorded && Keeper != nullptr) {
      RECORD_CHECK Kept = CheckUnconfirmed;
      Recorded = Keeper->Keep(Keeper->Context, Choices, Text.Bytes + LineStart, Text.Length - LineStart, &Kept);
    }
    if (EFI_ERROR(Appended)) {
      Put(&Say, u"Failed to write the record ");
      PutPath(&Say, Path);
      PutStatus(&Say, Appended);
      Put(&Say, Undone ? u": nothing of this board's line was kept"
                       : u": the line may stand torn, and the next board's run names it");
      ShowLine(&Say);
    }
  }
  if (Path != nullptr && Path != First) {
    ReleasePool(Path);
  }
  if (First != nullptr) {
    ReleasePool(First);
  }

  const bool Pass = Judgement.Failed == RECORD_CHECK_COUNT && Recorded;
  StationShowResult(Pass, Outcome->Status);
  if (Pass) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Outcome->Status) ? Outcome->Status : RECORD_FAILED_STATUS;
}

VOID StationShowResult(BOOLEAN Pass, EFI_STATUS Status) {
  static TEXT_LINE Say;
  Say.Length = 0;
  Put(&Say, Pass ? u"BOARDID RESULT PASS " : u"BOARDID RESULT FAIL ");
  PutHex(&Say, Status);
  ShowLine(&Say);
}
