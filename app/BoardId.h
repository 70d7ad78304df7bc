// The board identity application: run sequence, leveled print, structure index and report.
#pragma once

#include "efi/Uefi.h"
#include "Library/IO.h"

// ---- Run status and globals ----------------------------------------------------------------

constexpr EFI_STATUS STATUS_SMBIOS_NOT_FOUND = 0x8000000000030004ULL;
constexpr EFI_STATUS STATUS_NO_END_OF_TABLE = 0x8000000000030005ULL;
constexpr EFI_STATUS STATUS_TOO_MANY_STRUCTURES = 0x8000000000030006ULL;

extern SMBIOS_ENTRY_POINT *SmbiosEntryPoint;
extern UINT64 StructureTableAddress;
extern INT32 LogThreshold;
extern BOOLEAN LogAppendNewline;

// Message levels of LevelPrint.
constexpr INT32 LEVEL_TABLE_FAULT = 1;
constexpr INT32 LEVEL_REPORT = 2;

extern "C" EFI_STATUS EFIAPI AppMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS LocateSmbiosEntryPoint();
VOID ClearSmbiosEntryPoint();

// LevelPrint returns ConsolePrintAt's result when it prints, and this status in the count's place
// when the level is above LogThreshold: a fixed contract, which no caller looks at.
constexpr UINTN LEVEL_NOT_SHOWN = EFI_NOT_STARTED;

UINTN LevelPrintV(INT32 Level, const CHAR16 *Format, FORMAT_ARGS Args);

template <class... T> UINTN LevelPrint(INT32 Level, const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  return LevelPrintV(Level, Format, Pack.Args());
}

// ---- Structure index -----------------------------------------------------------------------

struct STRUCTURE_RECORD {
  UINT16 Index;
  UINT8 Type;
  UINT16 Handle;
  UINT8 *Address;
  UINT16 Size;
  STRUCTURE_RECORD *Next;
};

extern STRUCTURE_RECORD *StructureList;

// One past the last byte of the structure table (its address plus the entry point's Structure
// Table Length), set by the walk and cleared with the index. Every read of the table, the
// string-set scans included, stays below it; 0 means no table is known and nothing is read.
extern UINT64 StructureTableEnd;

// Set by the walk when it stopped at a structure that runs past StructureTableEnd. That walk
// returns EFI_DEVICE_ERROR like a short header; the flag tells the two messages apart.
extern BOOLEAN StructureRanPastTableEnd;

EFI_STATUS ScanStructureTable(BOOLEAN Quiet);
EFI_STATUS ResetStructureIndex();
EFI_STATUS AppendStructureRecord(STRUCTURE_RECORD *Record);
EFI_STATUS ReleaseStructureIndex();
UINT16 StringSetSize(const VOID *Structure, UINT16 Length);
UINT8 CountStructuresOfType(UINT8 Type);
STRUCTURE_RECORD *NextStructureOfType(UINT8 Type, STRUCTURE_RECORD *After);
EFI_STATUS GetStructureString(const VOID *Structure, UINT8 StringNumber, UINT16 StructureSize, CHAR8 *Destination);

// GetStructureString with the destination's capacity in bytes: a string that does not fit
// with its NUL gives EFI_BUFFER_TOO_SMALL and leaves Destination untouched.
EFI_STATUS ExtractStructureString(const VOID *Structure, UINT8 StringNumber, UINT16 StructureSize, CHAR8 *Destination,
                                  UINTN Capacity);

// ---- Report --------------------------------------------------------------------------------

constexpr UINTN REPORT_STRING_BYTES = 80;

EFI_STATUS DumpSerialAndPartNumber();

// What the last report did with its two files, Version (SN.txt) first, for an image that checks
// them afterwards: each file's name, the string it meant to write (empty when none was found)
// and whether every step of writing it succeeded. ForgetReportOutcome empties it before a run,
// so that a run that ends before its report shows no file written.
struct REPORT_FILE_OUTCOME {
  const CHAR16 *FileName;
  CHAR8 String[REPORT_STRING_BYTES];
  BOOLEAN Written;
};
constexpr UINTN REPORT_FILE_COUNT = 2;
extern REPORT_FILE_OUTCOME ReportOutcome[REPORT_FILE_COUNT];
VOID ForgetReportOutcome();
