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

static constexpr UINTN VERSION_OFFSET = 6;
static constexpr UINTN SERIAL_NUMBER_OFFSET = 7;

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
static VOID PrintBaseBoard(const STRUCTURE_RECORD *Record, CHAR8 *Version, CHAR8 *SerialNumber) {
  LevelPrint(LEVEL_REPORT, BOARD_BANNER);

  const UINT8 VersionNumber = StringNumberField(Record, VERSION_OFFSET);
  LevelPrint(LEVEL_REPORT, u"    Version .............................................. 0x%02x", VersionNumber);
  if (VersionNumber != 0 &&
      !EFI_ERROR(ExtractStructureString(Record->Address, VersionNumber, Record->Size, Version, REPORT_STRING_BYTES))) {
    LevelPrint(LEVEL_REPORT, u"      Version string ..................................... '%a'", Version);
  }

  const UINT8 SerialNumberNumber = StringNumberField(Record, SERIAL_NUMBER_OFFSET);
  LevelPrint(LEVEL_REPORT, u"    Serial Number ........................................ 0x%02x", SerialNumberNumber);
  if (SerialNumberNumber != 0 && !EFI_ERROR(ExtractStructureString(Record->Address, SerialNumberNumber, Record->Size,
                                                                   SerialNumber, REPORT_STRING_BYTES))) {
    LevelPrint(LEVEL_REPORT, u"      Serial Number string ............................... '%a'", SerialNumber);
  }

  LevelPrint(LEVEL_REPORT, BOARD_END_RULE);
}

// Current directory plus Name, with one backslash between them: fs0:\ gives fs0:\SN.txt and
// fs0:\tools gives fs0:\tools\SN.txt. A null or empty directory gives EFI_NOT_FOUND, a path
// that cannot be allocated EFI_OUT_OF_RESOURCES; the directory string is released either way.
static EFI_STATUS BuildFilePath(const CHAR16 *Name, CHAR16 **Path) {
  *Path = nullptr;
  CHAR16 *Directory = ShellCurrentDir(nullptr);
  if (Directory == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINTN Length = WideStrLength(Directory);
  if (Length == 0) {
    ReleasePool(Directory);
    return EFI_NOT_FOUND;
  }
  if (Directory[Length - 1] == u'\\') {
    *Path = FormatToPool(u"%s%s", Directory, Name);
  } else {
    *Path = FormatToPool(u"%s\\%s", Directory, Name);
  }
  ReleasePool(Directory);
  return *Path == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Prints a file failure of the report: the lead text, then the path. These messages are the
// only sign that a file does not hold its string (the run's status stays the walk's), so they
// must not depend on the pool: when the formatted print cannot get its blocks, the same text
// goes to the console piece by piece.
static VOID PrintFileFailure(const CHAR16 *Lead, const CHAR16 *Path) {
  if (ConsolePrint(u"%s%s\n", Lead, Path) != EFI_OUT_OF_RESOURCES) {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = LibSystemTable->ConOut;
  static CHAR16 LineBreak[] = u"\r\n";
  // The console only reads the texts it is given.
  ConOut->OutputString(ConOut, const_cast<CHAR16 *>(Lead));
  ConOut->OutputString(ConOut, const_cast<CHAR16 *>(Path));
  ConOut->OutputString(ConOut, LineBreak);
}

// Opens (creating it if need be) one report file; on failure prints the message with the path.
static EFI_STATUS OpenReportFile(const CHAR16 *Path, EFI_FILE_PROTOCOL **File) {
  *File = nullptr;
  const EFI_STATUS Status = OpenFileByShellPath(Path, File, REPORT_OPEN_MODE, REPORT_FILE_ATTRIBUTES);
  if (EFI_ERROR(Status)) {
    *File = nullptr;
    PrintFileFailure(OPEN_FAILED_LEAD, Path);
  }
  return Status;
}

// Deletes an opened report file; the handle is closed whatever the outcome. A file that could
// not be deleted still holds its old bytes, and the new string written over them would leave
// the old tail behind it ("2.0" over "1.00-rev-B" gives "2.00-rev-B"): that is a failure of
// its own, with its message. Delete answers a warning, not an error, when it fails.
static EFI_STATUS DeleteReportFile(const CHAR16 *Path, EFI_FILE_PROTOCOL *File) {
  const EFI_STATUS Status = DeleteFileHandle(File);
  if (Status != EFI_SUCCESS) {
    PrintFileFailure(DELETE_FAILED_LEAD, Path);
  }
  return Status;
}

// The string's bytes as stored in the table: no NUL, no line break. A failed write has its
// message like a failed open: the file is left empty or short.
static EFI_STATUS WriteReportString(const CHAR16 *Path, EFI_FILE_PROTOCOL *File, const CHAR8 *Text) {
  UINTN Size = AsciiStrLength(Text);
  const EFI_STATUS Status = WriteFileHandle(File, &Size, (VOID *)Text);
  if (EFI_ERROR(Status)) {
    PrintFileFailure(WRITE_FAILED_LEAD, Path);
  }
  return Status;
}

// Closes a report file. The close of a written file is part of the write (a volume may keep
// the bytes cached until then), so its failure is a write failure; after another failure the
// close only releases the handle.
static EFI_STATUS CloseReportFile(const CHAR16 *Path, EFI_FILE_PROTOCOL *File, bool Written) {
  if (File == nullptr) {
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status = CloseFileHandle(File);
  if (Written && EFI_ERROR(Status)) {
    PrintFileFailure(WRITE_FAILED_LEAD, Path);
    return Status;
  }
  return EFI_SUCCESS;
}

// The first open makes sure the file exists, the delete removes it with whatever it held (and
// closes its handle), the second open creates it anew and empty: each file ends up holding
// exactly the bytes written. Whatever way this ends, open files are closed and paths released,
// and every file that does not hold its string has had a failure message.
static EFI_STATUS WriteReportFiles(const CHAR8 *Version, const CHAR8 *SerialNumber) {
  CHAR16 *SnPath = nullptr;
  CHAR16 *PnPath = nullptr;
  EFI_STATUS Status = BuildFilePath(u"SN.txt", &SnPath);
  if (EFI_ERROR(Status)) {
    PrintFileFailure(OPEN_FAILED_LEAD, u"SN.txt");
    return Status;
  }
  Status = BuildFilePath(u"PN.txt", &PnPath);
  if (EFI_ERROR(Status)) {
    PrintFileFailure(OPEN_FAILED_LEAD, u"PN.txt");
    ReleasePool(SnPath);
    return Status;
  }

  // Ok stays true while every step has succeeded; Status is the step's status, and after a
  // failure the status of the failed step.
  EFI_FILE_PROTOCOL *SnFile = nullptr;
  EFI_FILE_PROTOCOL *PnFile = nullptr;
  Status = OpenReportFile(SnPath, &SnFile);
  bool Ok = !EFI_ERROR(Status);
  if (Ok) {
    Status = OpenReportFile(PnPath, &PnFile);
    Ok = !EFI_ERROR(Status);
  }
  if (Ok) {
    const EFI_STATUS SnDeleted = DeleteReportFile(SnPath, SnFile);
    const EFI_STATUS PnDeleted = DeleteReportFile(PnPath, PnFile);
    SnFile = nullptr;
    PnFile = nullptr;
    Status = SnDeleted != EFI_SUCCESS ? SnDeleted : PnDeleted;
    Ok = Status == EFI_SUCCESS;
  }
  if (Ok) {
    Status = OpenReportFile(SnPath, &SnFile);
    Ok = !EFI_ERROR(Status);
  }
  if (Ok) {
    Status = OpenReportFile(PnPath, &PnFile);
    Ok = !EFI_ERROR(Status);
  }
  // SN.txt receives the Version string and PN.txt the Serial Number string.
  const bool SnWritten = Ok && !EFI_ERROR(Status = WriteReportString(SnPath, SnFile, Version));
  const bool PnWritten = SnWritten && !EFI_ERROR(Status = WriteReportString(PnPath, PnFile, SerialNumber));
  Ok = PnWritten;

  const EFI_STATUS SnClosed = CloseReportFile(SnPath, SnFile, SnWritten);
  const EFI_STATUS PnClosed = CloseReportFile(PnPath, PnFile, PnWritten);
  ReleasePool(SnPath);
  ReleasePool(PnPath);
  if (!Ok) {
    return Status;
  }
  return EFI_ERROR(SnClosed) ? SnClosed : PnClosed;
}

EFI_STATUS DumpSerialAndPartNumber() {
  // Both files are written in every case; a string never obtained gives an empty file.
  CHAR8 Version[REPORT_STRING_BYTES];
  CHAR8 SerialNumber[REPORT_STRING_BYTES];
  Version[0] = '\0';
  SerialNumber[0] = '\0';

  // The boards are walked to the end of the index rather than counted first: the count is an
  // 8-bit number, and a table with 256 Base Board structures would count 0 and report none
  // (300 would report the first 44, and the files would get the 44th board's strings).
  LevelPrint(LEVEL_REPORT, REPORT_RULE);
  STRUCTURE_RECORD *Record = NextStructureOfType(SMBIOS_TYPE_BASE_BOARD, nullptr);
  if (Record == nullptr) {
    LevelPrint(LEVEL_REPORT, NOT_FOUND_BANNER);
  }
  for (; Record != nullptr; Record = NextStructureOfType(SMBIOS_TYPE_BASE_BOARD, Record)) {
    PrintBaseBoard(Record, Version, SerialNumber);
  }
  return WriteReportFiles(Version, SerialNumber);
}
