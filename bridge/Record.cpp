// The run's record: the two files read back, one line appended to BOARDS.TSV, and the verdict.
#include "bridge/Bridge.h"

#include "Library/FileIO.h"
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
// time, result, "0x" and 16 digits, two fields, four tabs and the terminator. The line feed is
// added as a byte: the format engine would make it CR LF.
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

// A file's bytes as one field: tab, CR, LF and backslash as \t, \r, \n and \\, every other byte
// outside printable ASCII as \xHH, so a field never breaks its line or its columns. A file that
// did not read back is "-", and a file holding just "-" is "\x2D", so "-" always means no value.
VOID FormatField(const READ_BACK *File, CHAR16 *Field) {
  constexpr CHAR8 HEX_DIGITS[] = "0123456789ABCDEF";
  UINTN At = 0;
  const auto Put = [&](CHAR16 Char) { Field[At++] = Char; };
  if (File->Status != EFI_SUCCESS) {
    Put(u'-');
  } else if (File->Size == 1 && File->Bytes[0] == '-') {
    for (CHAR16 Char : u"\\x2D") {
      if (Char != 0) {
        Put(Char);
      }
    }
  } else {
    for (UINTN Index = 0; Index < File->Size; ++Index) {
      const UINT8 Byte = (UINT8)File->Bytes[Index];
      const CHAR16 Named = Byte == '\t' ? u't' : Byte == '\r' ? u'r' : Byte == '\n' ? u'n' : Byte == '\\' ? u'\\' : 0;
      if (Named != 0) {
        Put(u'\\');
        Put(Named);
      } else if (Byte < 0x20 || Byte > 0x7E) {
        Put(u'\\');
        Put(u'x');
        Put((CHAR16)HEX_DIGITS[Byte >> 4]);
        Put((CHAR16)HEX_DIGITS[Byte & 0xF]);
      } else {
        Put((CHAR16)Byte);
      }
    }
  }
  Field[At] = 0;
}

// The firmware clock as YYYY-MM-DDTHH:MM:SS, or "-" when it cannot be read or reads nonsense.
VOID FormatTime(CHAR16 *Text) {
  EFI_TIME Time = {};
  const EFI_STATUS Status = LibRuntimeServices->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status) || Time.Year > 9999 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31 ||
      Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59) {
    Text[0] = u'-';
    Text[1] = 0;
    return;
  }
  FormatToBuffer(Text, TIME_CHARS * sizeof(CHAR16), u"%04d-%02d-%02dT%02d:%02d:%02d", Time.Year, Time.Month, Time.Day,
                 Time.Hour, Time.Minute, Time.Second);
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
  static CHAR16 Fields[2][FIELD_CHARS];
  static CHAR16 Line[LINE_CHARS];
  CHAR16 Time[TIME_CHARS];

  bool Pass = Outcome->Status == EFI_SUCCESS;
  if (!Pass) {
    ConsolePrint(u"The run returned 0x%lx\n", Outcome->Status);
  }
  for (UINTN Index = 0; Index < 2; ++Index) {
    const RECORD_FILE *Meant = &Outcome->Files[Index];
    CHAR16 *Path = PathInCurrentDir(Meant->Name);
    const CHAR16 *Named = Path != nullptr ? Path : Meant->Name;
    ReadBack(Path, &Files[Index]);
    if (!Meant->Written) {
      ConsolePrint(u"%s was not written\n", Named);
    } else if (EFI_ERROR(Files[Index].Status) && Files[Index].Status != EFI_BUFFER_TOO_SMALL) {
      ConsolePrint(u"%s could not be read back (%r)\n", Named, Files[Index].Status);
    } else if (!ReadsBackAsMeant(&Files[Index], Meant->Meant)) {
      ConsolePrint(u"%s reads back other bytes than were written\n", Named);
    }
    Pass = Pass && Meant->Written && ReadsBackAsMeant(&Files[Index], Meant->Meant);
    FormatField(&Files[Index], Fields[Index]);
    if (Path != nullptr) {
      ReleasePool(Path);
    }
  }

  const CHAR16 *Result = Pass ? u"PASS" : u"FAIL";
  FormatTime(Time);
  FormatToBuffer(Line, sizeof Line, u"%s\t%s\t0x%lx\t%s\t%s", Time, Result, Outcome->Status, Fields[0], Fields[1]);
  CHAR16 *RecordPath = PathInCurrentDir(RECORD_NAME);
  const EFI_STATUS Recorded = AppendRecord(RecordPath, Line);
  if (EFI_ERROR(Recorded)) {
    ConsolePrint(u"Failed to write the record %s (%r)\n", RecordPath != nullptr ? RecordPath : RECORD_NAME, Recorded);
  }
  if (RecordPath != nullptr) {
    ReleasePool(RecordPath);
  }

  ConsolePrint(u"BOARDID RESULT %s 0x%lx\n", Result, Outcome->Status);
  if (Pass) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Outcome->Status) ? Outcome->Status : RECORD_FAILED_STATUS;
}
