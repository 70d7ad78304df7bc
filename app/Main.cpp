// Entry point of the board identity application: one run from shell binding to exit status.
#include "app/BoardId.h"
#include "Library/Handle.h"
#include "Library/Init.h"

SMBIOS_ENTRY_POINT *SmbiosEntryPoint = nullptr;
UINT64 StructureTableAddress = 0;
INT32 LogThreshold = 2;
BOOLEAN LogAppendNewline = TRUE;

// Every message is followed by an extra line break, so "Text\n" leaves an empty line behind
// it and "Text" still ends its line. The break is a print of its own, which needs pool like
// any other; when the pool fails it goes straight to the console instead, so that a message
// never runs on into the next one (out of pool, "0x01" and "Version string" would share a line).
UINTN LevelPrintV(INT32 Level, const CHAR16 *Format, FORMAT_ARGS Args) {
  if (Level > LogThreshold) {
    return LEVEL_NOT_SHOWN;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = LibSystemTable->ConOut;
  const UINTN Result = ConsolePrintAt(CONSOLE_AT_CURSOR, CONSOLE_AT_CURSOR, ConOut, Format, nullptr, Args);
  if (LogAppendNewline && ConsolePrint(u"\n") == FORMAT_NO_BLOCKS) {
    static CHAR16 LineBreak[] = u"\r\n";
    ConOut->OutputString(ConOut, LineBreak);
  }
  return Result;
}

// Only the SMBIOS 2.x entry point is looked for. Any failed lookup counts as "not found",
// whatever status the lookup gave, since no entry point was stored.
EFI_STATUS LocateSmbiosEntryPoint() {
  const EFI_STATUS Status = LibFindConfigTable(&SMBIOS_TABLE_GUID, (VOID **)&SmbiosEntryPoint);
  if (EFI_ERROR(Status) || SmbiosEntryPoint == nullptr) {
    return STATUS_SMBIOS_NOT_FOUND;
  }
  StructureTableAddress = ReadUint32((const UINT8 *)SmbiosEntryPoint + offsetof(SMBIOS_ENTRY_POINT, TableAddress));
  return EFI_SUCCESS;
}

VOID ClearSmbiosEntryPoint() { SmbiosEntryPoint = nullptr; }

// Prints the level-1 message of a walk fault. The run goes on to the report after each.
static VOID PrintWalkFault(EFI_STATUS Status) {
  if (Status == STATUS_TOO_MANY_STRUCTURES) {
    LevelPrint(LEVEL_TABLE_FAULT, u"  Found more Smbios Table Structures than expected %d\n",
               ReadUint16((const UINT8 *)SmbiosEntryPoint + offsetof(SMBIOS_ENTRY_POINT, NumberOfSmbiosStructures)));
  } else if (Status == EFI_DEVICE_ERROR && StructureRanPastTableEnd) {
    LevelPrint(LEVEL_TABLE_FAULT, u"  Found structure that runs past the end of the table\n");
  } else if (Status == EFI_DEVICE_ERROR) {
    LevelPrint(LEVEL_TABLE_FAULT, u"  Found structure with header length < 4\n");
  } else if (Status == STATUS_NO_END_OF_TABLE) {
    LevelPrint(
        LEVEL_TABLE_FAULT,
        u"  End-of-Table structure not found.  Found block of zero memory where End-of-Table structure type 127 was "
        u"expected");
  }
}

extern "C" EFI_STATUS EFIAPI AppMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (EFI_ERROR(InitShellApp(ImageHandle, SystemTable))) {
    return EFI_ABORTED;
  }
  if (EFI_ERROR(LocateSmbiosEntryPoint())) {
    ClearSmbiosEntryPoint();
    return STATUS_SMBIOS_NOT_FOUND;
  }

  const EFI_STATUS WalkStatus = ScanStructureTable(TRUE);
  if (WalkStatus == EFI_OUT_OF_RESOURCES) {
    ReleaseStructureIndex();
    ClearSmbiosEntryPoint();
    return EFI_OUT_OF_RESOURCES;
  }
  PrintWalkFault(WalkStatus);

  // The report runs over whatever the walk indexed, also after a fault; its own failures are
  // printed by it and do not change the run's status.
  DumpSerialAndPartNumber();
  ReleaseStructureIndex();
  ClearSmbiosEntryPoint();
  return WalkStatus;
}
