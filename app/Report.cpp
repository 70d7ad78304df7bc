// The Base Board report: Version and Serial Number strings on the console, in SN.txt and PN.txt.
#include "app/BoardId.h"
#include "Library/FileIO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Str.h"

static constexpr UINT64 REPORT_OPEN_MODE = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
static constexpr UINT64 REPORT_FILE_ATTRIBUTES = 0;

static constexpr CHAR16 REPORT_RULE[] =
    u"#############################################################################\n";
static constexpr CHAR16 NOT_FOUND_BANNER[] =
    u"*****************************************************************************\n"
    u"*         Type 2 - Base Board (or Module) Information - NOT Found           *\n"
    u"*****************************************************************************\n";
static constexpr CHAR16 BOARD_BANNER[] =
    u"*****************************************************************************\n"
    u"*                  Dump Serial Number and Part Number                       *\n"
    u"*****************************************************************************\n";
static constexpr CHAR16 BOARD_END_RULE[] =
    u"*****************************************************************************\n\n";
// Failure messages: the lead text and then the file's path, "Failed to open the configuration
// file fs0:\\SN.txt".
static constexpr CHAR16 OPEN_FAILED_LEAD[] = u"Failed to open the configuration file ";
static constexpr CHAR16 DELETE_FAILED_LEAD[] = u"Failed to delete the configuration file ";
static constexpr CHAR16 WRITE_FAILED_LEAD[] = u"Failed to write the configuration file ";

// One file of the report: the Base Board field whose string it receives, the console lines of
// that field, and its name. The console part and the file part both walk this table, so the
// pairing "Version to SN.txt, Serial Number to PN.txt" is stated once, here.
struct REPORT_FIELD {
  UINTN FieldOffset;        // string-number byte of the Base Board structure
  const CHAR16 *NumberLine; // the string number, as two hex digits
  const CHAR16 *StringLine; // the string, when it resolved
  const CHAR16 *FileName;
};

// Offsets of the Version and Serial Number string numbers in a Base Board structure.
static constexpr UINTN VERSION_OFFSET = 6;
static constexpr UINTN SERIAL_NUMBER_OFFSET = 7;

static constexpr REPORT_FIELD REPORT_FIELDS[] = {
    {VERSION_OFFSET, u"    Version .............................................. 0x%02x",
     u"      Version string ..................................... '%a'", u"SN.txt"},
    {SERIAL_NUMBER_OFFSET, u"    Serial Number ........................................ 0x%02x",
     u"      Serial Number string ............................... '%a'", u"PN.txt"},
};
static_assert(sizeof(REPORT_FIELDS) / sizeof(REPORT_FIELDS[0]) == REPORT_FILE_COUNT);

REPORT_FILE_OUTCOME ReportOutcome[REPORT_FILE_COUNT] = {{REPORT_FIELDS[0].FileName, "", FALSE},
                                                        {REPORT_FIELDS[1].FileName, "", FALSE}};

VOID ForgetReportOutcome() {
  for (REPORT_FILE_OUTCOME &Outcome : ReportOutcome) {
    Outcome.String[0] = '\0';
    Outcome.Written = FALSE;
  }
}

// One file during one report. Status is EFI_SUCCESS while every step of this file has
// succeeded; the first failed step sets it (and prints its message), and the file takes no
// further step but the release of its handle. A failure of one file never stops the other.
struct REPORT_FILE {
  const REPORT_FIELD *Field;
  CHAR8 Buffer[REPORT_STRING_BYTES]; // the last string extracted; empty until one is
  CHAR16 *Path;
  EFI_FILE_PROTOCOL *Handle;
  EFI_STATUS Status;
};

// A string-number field beyond the structure's formatted area (a Base Board structure shorter
// than 8 bytes) is absent and reads as 0, "no string", instead of a byte of the string-set or
// of whatever follows the structure.
static UINT8 StringNumberField(const STRUCTURE_RECORD *Record, UINTN Offset) {
  const SMBIOS_STRUCTURE_HEADER *Header = (const SMBIOS_STRUCTURE_HEADER *)Record->Address;
  return Offset < Header->Length ? Record->Address[Offset] : 0;
}

// Prints one Base Board block. A buffer takes a string only when the whole string and its NUL
// fit (79 characters at most); otherwise it keeps what it held and no string line is shown, so
// a file never receives a silently shortened serial number.
static VOID PrintBaseBoard(const STRUCTURE_RECORD *Record, REPORT_FILE *Files) {
  LevelPrint(LEVEL_REPORT, BOARD_BANNER);
  for (UINTN Index = 0; Index < REPORT_FILE_COUNT; Index++) {
    REPORT_FILE *File = &Files[Index];
    const UINT8 Number = StringNumberField(Record, File->Field->FieldOffset);
    LevelPrint(LEVEL_REPORT, File->Field->NumberLine, Number);
    if (Number != 0 &&
        !EFI_ERROR(ExtractStructureString(Record->Address, Number, Record->Size, File->Buffer, REPORT_STRING_BYTES))) {
      LevelPrint(LEVEL_REPORT, File->Field->StringLine, File->Buffer);
    }
  }
  LevelPrint(LEVEL_REPORT, BOARD_END_RULE);
}

// Prints a file failure of the report: the lead text, then the path. These messages are the
// only sign that a file does not hold its string (the run's status stays the walk's), so they
// must not depend on the pool: when the formatted print cannot get its blocks, the same text
// goes to the console piece by piece.
static VOID PrintFileFailure(const CHAR16 *Lead, const CHAR16 *Path) {
  if (ConsolePrint(u"%s%s\n", Lead, Path) != FORMAT_NO_BLOCKS) {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = LibSystemTable->ConOut;
  static CHAR16 LineBreak[] = u"\r\n";
  // The console only reads the texts it is given.
  ConOut->OutputString(ConOut, const_cast<CHAR16 *>(Lead));
  ConOut->OutputString(ConOut, const_cast<CHAR16 *>(Path));
  ConOut->OutputString(ConOut, LineBreak);
}

// ---- The steps of one file -------------------------------------------------------------------
// Each step does its work and returns the firmware's status; TakeStep alone judges it.

// Current directory plus the file name, with one backslash between them: fs0:\ gives
// fs0:\SN.txt and fs0:\tools gives fs0:\tools\SN.txt. A null or empty directory gives
// EFI_NOT_FOUND, a path that cannot be allocated EFI_OUT_OF_RESOURCES; the message then names
// the bare file name, the only name there is.
static EFI_STATUS BuildFilePath(REPORT_FILE *File) {
  const CHAR16 *Name = File->Field->FileName;
  EFI_STATUS Status = EFI_NOT_FOUND;
  CHAR16 *Directory = ShellCurrentDir(nullptr);
  if (Directory != nullptr) {
    const UINTN Length = WideStrLength(Directory);
    if (Length != 0) {
      File->Path = FormatToPool(Directory[Length - 1] == u'\\' ? u"%s%s" : u"%s\\%s", Directory, Name);
      Status = File->Path == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
    ReleasePool(Directory);
  }
  return Status;
}

// Both opens create the file if need be. An open that answers a warning has opened the file:
// the handle is kept, and the file goes on.
static EFI_STATUS OpenReportFile(REPORT_FILE *File) {
  File->Handle = nullptr;
  const EFI_STATUS Status = OpenFileByShellPath(File->Path, &File->Handle, REPORT_OPEN_MODE, REPORT_FILE_ATTRIBUTES);
  if (EFI_ERROR(Status)) {
    File->Handle = nullptr;
  }
  return Status;
}

// The first open makes sure the file exists and gives a handle for the delete.
static EFI_STATUS MakeSureFileExists(REPORT_FILE *File) { return OpenReportFile(File); }

// Deletes the file with whatever it held; Delete closes the handle whatever the outcome.
static EFI_STATUS DeleteReportFile(REPORT_FILE *File) {
  const EFI_STATUS Status = DeleteFileHandle(File->Handle);
  File->Handle = nullptr;
  return Status;
}

// The second open, after the delete, creates the file anew and empty.
static EFI_STATUS CreateFileAnew(REPORT_FILE *File) { return OpenReportFile(File); }

// The string's bytes as stored in the table: no NUL, no line break. A write that stores fewer
// bytes than asked, whatever its status, has left the file short: a device error.
static EFI_STATUS WriteReportString(REPORT_FILE *File) {
  const UINTN Length = AsciiStrLength(File->Buffer);
  UINTN Size = Length;
  const EFI_STATUS Status = WriteFileHandle(File->Handle, &Size, File->Buffer);
  if (!EFI_ERROR(Status) && Size != Length) {
    return EFI_DEVICE_ERROR;
  }
  return Status;
}

// Closes the file if a handle is left. The close of a written file is part of the write (a
// volume may keep the bytes cached until then), so its failure is a write failure; after an
// earlier failure the close only releases the handle.
static EFI_STATUS CloseReportFile(REPORT_FILE *File) {
  if (File->Handle == nullptr) {
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status = CloseFileHandle(File->Handle);
  File->Handle = nullptr;
  return Status;
}

// One step of a file and the message that names the file when it fails. A step fails on an
// error status; the delete also on a warning, the one Delete answers when the file stays
// (a file not deleted still holds its old bytes, and "2.0" written over "1.00-rev-B" would
// leave "2.00-rev-B").
struct FILE_STEP {
  EFI_STATUS (*Take)(REPORT_FILE *File);
  const CHAR16 *FailureLead;
  bool WarningFails;
};

// The steps in their order, each taken for every file before the next step: when all succeed
// the calls are open SN, open PN, delete SN, delete PN, open SN, open PN, write SN, write PN,
// and then the closes.
static constexpr FILE_STEP FILE_STEPS[] = {
    {BuildFilePath, OPEN_FAILED_LEAD, false},      {MakeSureFileExists, OPEN_FAILED_LEAD, false},
    {DeleteReportFile, DELETE_FAILED_LEAD, true},  {CreateFileAnew, OPEN_FAILED_LEAD, false},
    {WriteReportString, WRITE_FAILED_LEAD, false},
};
static constexpr FILE_STEP CLOSE_STEP = {CloseReportFile, WRITE_FAILED_LEAD, false};

// Takes Step for File and judges its status: the first failure of a file is kept, prints its
// message (with the bare file name when no path was built) and is the report's status if it
// is the first of the report. A failure after an earlier one (the close that only releases
// the handle) is no second failure.
static VOID TakeStep(const FILE_STEP &Step, REPORT_FILE *File, EFI_STATUS *FirstFailure) {
  const EFI_STATUS Status = Step.Take(File);
  const bool Failed = Step.WarningFails ? Status != EFI_SUCCESS : EFI_ERROR(Status);
  if (!Failed || File->Status != EFI_SUCCESS) {
    return;
  }
  File->Status = Status;
  PrintFileFailure(Step.FailureLead, File->Path != nullptr ? File->Path : File->Field->FileName);
  if (*FirstFailure == EFI_SUCCESS) {
    *FirstFailure = Status;
  }
}

// Runs the file part. A file whose step fails has had its message and takes no further step
// but the close, which releases its handle; the other file goes on. Each file thus ends
// holding exactly its new string, or named on the console. Returns the status of the first
// step that failed.
static EFI_STATUS WriteReportFiles(REPORT_FILE *Files) {
  EFI_STATUS FirstFailure = EFI_SUCCESS;
  for (const FILE_STEP &Step : FILE_STEPS) {
    for (UINTN Index = 0; Index < REPORT_FILE_COUNT; Index++) {
      if (Files[Index].Status == EFI_SUCCESS) {
        TakeStep(Step, &Files[Index], &FirstFailure);
      }
    }
  }
  for (UINTN Index = 0; Index < REPORT_FILE_COUNT; Index++) {
    TakeStep(CLOSE_STEP, &Files[Index], &FirstFailure);
  }
  for (UINTN Index = 0; Index < REPORT_FILE_COUNT; Index++) {
    if (Files[Index].Path != nullptr) {
      ReleasePool(Files[Index].Path);
      Files[Index].Path = nullptr;
    }
    MoveBytes(ReportOutcome[Index].String, Files[Index].Buffer, REPORT_STRING_BYTES);
    ReportOutcome[Index].Written = Files[Index].Status == EFI_SUCCESS; // every step, the close too
  }
  return FirstFailure;
}

EFI_STATUS DumpSerialAndPartNumber() {
  // Both files are written in every case; a string never obtained gives an empty file.
  REPORT_FILE Files[REPORT_FILE_COUNT];
  for (UINTN Index = 0; Index < REPORT_FILE_COUNT; Index++) {
    Files[Index].Field = &REPORT_FIELDS[Index];
    Files[Index].Buffer[0] = '\0';
    Files[Index].Path = nullptr;
    Files[Index].Handle = nullptr;
    Files[Index].Status = EFI_SUCCESS;
  }

  // The boards are walked to the end of the index rather than counted first: the count is an
  // 8-bit number, and a table with 256 Base Board structures would count 0 and report none
  // (300 would report the first 44, and the files would get the 44th board's strings).
  LevelPrint(LEVEL_REPORT, REPORT_RULE);
  STRUCTURE_RECORD *Record = NextStructureOfType(SMBIOS_TYPE_BASE_BOARD, nullptr);
  if (Record == nullptr) {
    LevelPrint(LEVEL_REPORT, NOT_FOUND_BANNER);
  }
  for (; Record != nullptr; Record = NextStructureOfType(SMBIOS_TYPE_BASE_BOARD, Record)) {
    PrintBaseBoard(Record, Files);
  }
  return WriteReportFiles(Files);
}
