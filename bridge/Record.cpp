// The run's record: the two files read back, one line appended to BOARDS.TSV, and the verdict.
#include "bridge/Bridge.h"

#include "Library/FileIO.h"
#include "Library/Misc.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

constexpr CHAR16 RECORD_NAME[] = u"BOARDS.TSV";
constexpr CHAR8 RECORD_HEADER[] = "time\tresult\tstatus\tversion\tserial\n";
constexpr UINTN RECORD_HEADER_BYTES = sizeof RECORD_HEADER - 1;

// More than any string the application writes (79 bytes): a longer file is not what it wrote.
constexpr UINTN READ_BACK_BYTES = 128;
// A field escapes each byte to at most four characters ("\xHH").
constexpr UINTN FIELD_CHARS = READ_BACK_BYTES * 4 + 1;
constexpr UINTN TIME_CHARS = sizeof "YYYY-MM-DDTHH:MM:SS";
// time, result, "0x" and 16 digits, two fields, four tabs and the terminator; a console line
// (a path, a status name and CR LF) is shorter.
constexpr UINTN LINE_CHARS = TIME_CHARS + 4 + 18 + 2 * FIELD_CHARS + 5;

// One file as read back: EFI_SUCCESS and its bytes, EFI_BUFFER_TOO_SMALL for a file longer than
// READ_BACK_BYTES, or the error that kept it from being read.
struct READ_BACK {
  EFI_STATUS Status;
  UINTN Size;
  CHAR8 Bytes[READ_BACK_BYTES];
};

// The current directory and a file name with one backslash between them, as the report builds
// its paths: "FS0:" gives "FS0:\SN.txt", "FS0:\tools\" gives "FS0:\tools\SN.txt". Null without
// a current directory or pool.
CHAR16 *PathInCurrentDir(const CHAR16 *Name) {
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

// Reads the whole file at Path, up to one byte past READ_BACK_BYTES.
VOID ReadBack(const CHAR16 *Path, READ_BACK *File) {
  File->Size = 0;
  EFI_FILE_PROTOCOL *Handle = nullptr;
  File->Status = Path == nullptr ? EFI_NOT_FOUND : OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(File->Status)) {
    return;
  }
  for (;;) {
    CHAR8 Extra = 0;
    const bool Full = File->Size == READ_BACK_BYTES;
    UINTN Size = Full ? 1 : READ_BACK_BYTES - File->Size;
    File->Status = Handle->Read(Handle, &Size, Full ? &Extra : File->Bytes + File->Size);
    if (EFI_ERROR(File->Status) || Size == 0) {
      break;
    }
    if (Full) {
      File->Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    File->Size += Size;
  }
  CloseFileHandle(Handle);
}

bool ReadsBackAsMeant(const READ_BACK *File, const CHAR8 *Meant) {
  const UINTN Length = AsciiStrLength(Meant);
  if (File->Status != EFI_SUCCESS || File->Size != Length) {
    return false;
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (File->Bytes[Index] != Meant[Index]) {
      return false;
    }
  }
  return true;
}

// A line in the making, in a fixed buffer. The record's line and the console's lines are put
// together without the pool, so that a board out of pool still gets its record and its result:
// the engine stages its text in pool blocks.
struct TEXT_LINE {
  CHAR16 Text[LINE_CHARS];
  UINTN Length;
};

VOID PutChar(TEXT_LINE *Line, CHAR16 Char) {
  if (Line->Length < LINE_CHARS - 1) {
    Line->Text[Line->Length++] = Char;
  }
  Line->Text[Line->Length] = 0;
}

VOID Put(TEXT_LINE *Line, const CHAR16 *Text) {
  for (; *Text != 0; ++Text) {
    PutChar(Line, *Text);
  }
}

// "0x" and upper-case hex digits without leading zeros: 0x0, 0x8000000000030005.
VOID PutHex(TEXT_LINE *Line, UINT64 Value) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatHexValue(Digits, Value);
  Put(Line, u"0x");
  Put(Line, Digits);
}

// Value in Width digits or more, zero-padded: 5 in 2 gives "05".
VOID PutDecimal(TEXT_LINE *Line, UINTN Value, UINTN Width) {
  CHAR16 Digits[FORMAT_SCRATCH_CHARS] = {};
  FormatDecimalValue(Digits, FALSE, (INT64)Value);
  for (UINTN Length = WideStrLength(Digits); Length < Width; ++Length) {
    PutChar(Line, u'0');
  }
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

// A file's bytes as one field: tab, CR, LF and backslash as \t, \r, \n and \\, every other byte
// outside printable ASCII as \xHH, so a field never breaks its line or its columns. A file that
// did not read back is "-", and a file holding just "-" is "\x2D", so "-" always means no value.
VOID PutField(TEXT_LINE *Line, const READ_BACK *File) {
  constexpr CHAR16 HEX_DIGITS[] = u"0123456789ABCDEF";
  if (File->Status != EFI_SUCCESS) {
    PutChar(Line, u'-');
    return;
  }
  if (File->Size == 1 && File->Bytes[0] == '-') {
    Put(Line, u"\\x2D");
    return;
  }
  for (UINTN Index = 0; Index < File->Size; ++Index) {
    const UINT8 Byte = (UINT8)File->Bytes[Index];
    const CHAR16 Named = Byte == '\t' ? u't' : Byte == '\r' ? u'r' : Byte == '\n' ? u'n' : Byte == '\\' ? u'\\' : 0;
    if (Named != 0) {
      PutChar(Line, u'\\');
      PutChar(Line, Named);
    } else if (Byte < 0x20 || Byte > 0x7E) {
      Put(Line, u"\\x");
      PutChar(Line, HEX_DIGITS[Byte >> 4]);
      PutChar(Line, HEX_DIGITS[Byte & 0xF]);
    } else {
      PutChar(Line, (CHAR16)Byte);
    }
  }
}

// The firmware clock as YYYY-MM-DDTHH:MM:SS, or "-" when it cannot be read or reads nonsense.
VOID PutTime(TEXT_LINE *Line) {
  EFI_TIME Time = {};
  const EFI_STATUS Status = LibRuntimeServices->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status) || Time.Year > 9999 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31 ||
      Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59) {
    PutChar(Line, u'-');
    return;
  }
  const struct {
    UINTN Value, Width;
    CHAR16 After;
  } Parts[] = {{Time.Year, 4, u'-'}, {Time.Month, 2, u'-'},  {Time.Day, 2, u'T'},
               {Time.Hour, 2, u':'}, {Time.Minute, 2, u':'}, {Time.Second, 2, 0}};
  for (const auto &Part : Parts) {
    PutDecimal(Line, Part.Value, Part.Width);
    if (Part.After != 0) {
      PutChar(Line, Part.After);
    }
  }
}

// Appends Line (ASCII in CHAR16) and a line feed to the record at Path; the file and its header line are made
// when it is missing. Nothing before the end of the file is written: a last line that an earlier
// run left without its line feed gets one first, so the new line stands on its own.
EFI_STATUS AppendRecord(const CHAR16 *Path, const CHAR16 *Line) {
  static CHAR8 Bytes[RECORD_HEADER_BYTES + 1 + LINE_CHARS];
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status =
      Path == nullptr
          ? EFI_NOT_FOUND
          : OpenFileByShellPath(Path, &Handle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 End = 0;
  Status = Handle->SetPosition(Handle, ~(UINT64)0);
  if (!EFI_ERROR(Status)) {
    Status = Handle->GetPosition(Handle, &End);
  }
  UINTN Length = 0;
  if (!EFI_ERROR(Status) && End == 0) {
    MoveBytes(Bytes, RECORD_HEADER, RECORD_HEADER_BYTES);
    Length = RECORD_HEADER_BYTES;
  } else if (!EFI_ERROR(Status)) {
    CHAR8 Last = 0;
    UINTN One = 1;
    Status = Handle->SetPosition(Handle, End - 1);
    if (!EFI_ERROR(Status)) {
      Status = Handle->Read(Handle, &One, &Last);
    }
    if (!EFI_ERROR(Status) && (One != 1 || Last != '\n')) {
      Bytes[Length++] = '\n';
    }
    if (!EFI_ERROR(Status)) {
      Status = Handle->SetPosition(Handle, End);
    }
  }
  if (!EFI_ERROR(Status)) {
    for (const CHAR16 *Char = Line; *Char != 0; ++Char) {
      Bytes[Length++] = (CHAR8)*Char;
    }
    Bytes[Length++] = '\n';
    UINTN Written = Length;
    Status = WriteFileHandle(Handle, &Written, Bytes);
    if (!EFI_ERROR(Status) && Written != Length) {
      Status = EFI_VOLUME_FULL;
    }
  }
  // The close writes what the volume kept back: its failure is the record's.
  const EFI_STATUS Closed = CloseFileHandle(Handle);
  return EFI_ERROR(Status) ? Status : Closed;
}

} // namespace

EFI_STATUS BridgeRecordRun(const RUN_OUTCOME *Outcome) {
  static READ_BACK Files[2];
  static TEXT_LINE Say, Record;
  Say.Length = Record.Length = 0;

  bool Pass = Outcome->Status == EFI_SUCCESS;
  if (!Pass) {
    Put(&Say, u"The run returned ");
    PutHex(&Say, Outcome->Status);
    ShowLine(&Say);
  }
  PutTime(&Record);
  for (UINTN Index = 0; Index < 2; ++Index) {
    const RECORD_FILE *Meant = &Outcome->Files[Index];
    CHAR16 *Path = PathInCurrentDir(Meant->Name);
    ReadBack(Path, &Files[Index]);
    const bool AsMeant = ReadsBackAsMeant(&Files[Index], Meant->Meant);
    if (!Meant->Written || !AsMeant) {
      Put(&Say, Path != nullptr ? Path : Meant->Name);
      if (!Meant->Written) {
        Put(&Say, u" was not written");
      } else if (EFI_ERROR(Files[Index].Status) && Files[Index].Status != EFI_BUFFER_TOO_SMALL) {
        Put(&Say, u" could not be read back");
        PutStatus(&Say, Files[Index].Status);
      } else {
        Put(&Say, u" reads back other bytes than were written");
      }
      ShowLine(&Say);
    }
    Pass = Pass && Meant->Written && AsMeant;
    if (Path != nullptr) {
      ReleasePool(Path);
    }
  }

  // time, result, status, version, serial
  PutChar(&Record, u'\t');
  Put(&Record, Pass ? u"PASS" : u"FAIL");
  PutChar(&Record, u'\t');
  PutHex(&Record, Outcome->Status);
  for (const READ_BACK &File : Files) {
    PutChar(&Record, u'\t');
    PutField(&Record, &File);
  }
  CHAR16 *RecordPath = PathInCurrentDir(RECORD_NAME);
  const EFI_STATUS Recorded = AppendRecord(RecordPath, Record.Text);
  if (EFI_ERROR(Recorded)) {
    Put(&Say, u"Failed to write the record ");
    Put(&Say, RecordPath != nullptr ? RecordPath : RECORD_NAME);
    PutStatus(&Say, Recorded);
    ShowLine(&Say);
  }
  if (RecordPath != nullptr) {
    ReleasePool(RecordPath);
  }

  BridgeShowResult(Pass, Outcome->Status);
  if (Pass) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Outcome->Status) ? Outcome->Status : RECORD_FAILED_STATUS;
}

VOID BridgeShowResult(BOOLEAN Pass, EFI_STATUS Status) {
  static TEXT_LINE Say;
  Say.Length = 0;
  Put(&Say, Pass ? u"BOARDID RESULT PASS " : u"BOARDID RESULT FAIL ");
  PutHex(&Say, Status);
  ShowLine(&Say);
}
