// Test-only firmware image: makes the firmware look like one that publishes only SMBIOS 3.x.
//
//   Shell> Smbios3Only.efi         a 3.x entry point for the 2.x one's table, then no 2.x entry point
//   Shell> Smbios3Only.efi noeot   the same, its maximum size ending before the End-of-Table structure
//
// Where no 3.x entry point exists it installs one built from the 2.x entry point (same table,
// same version), then removes the 2.x entry point from the configuration table. The new entry
// point is boot services pool, which outlives this image. Started directly from the UEFI Shell
// by the end-to-end suite; prints one line saying what it did.
#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

// Offset of the End-of-Table structure in a table of Length bytes, or Length when there is none.
UINT32 EndOfTableOffset(const UINT8 *Table, UINT32 Length) {
  UINT32 Offset = 0;
  while (Offset + 4 <= Length && Table[Offset] != SMBIOS_TYPE_END_OF_TABLE && Table[Offset + 1] >= 4) {
    UINT32 End = Offset + Table[Offset + 1];
    while (End + 1 < Length && (Table[End] != 0 || Table[End + 1] != 0)) {
      ++End;
    }
    Offset = End + 2;
  }
  return Offset < Length ? Offset : Length;
}

bool WantsNoEndOfTable(EFI_HANDLE ImageHandle) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (EFI_ERROR(
          LibBootServices->HandleProtocol(ImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Parameters)) ||
      Parameters == nullptr) {
    return false;
  }
  return Parameters->Argc > 1 && MatchPattern(Parameters->Argv[1], u"noeot");
}

} // namespace

extern "C" EFI_STATUS EFIAPI Smbios3OnlyMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibStartup(ImageHandle, SystemTable);
  SMBIOS_ENTRY_POINT *Entry2 = nullptr;
  VOID *Existing3 = nullptr;
  if (EFI_ERROR(LibFindConfigTable(&SMBIOS_TABLE_GUID, (VOID **)&Entry2)) || Entry2 == nullptr) {
    ConsolePrint(u"Smbios3Only: no SMBIOS 2.x entry point to replace\n");
    return EFI_NOT_FOUND;
  }

  if (EFI_ERROR(LibFindConfigTable(&SMBIOS3_TABLE_GUID, &Existing3)) || Existing3 == nullptr) {
    auto *Entry3 = (SMBIOS3_ENTRY_POINT *)AllocateZeroedPool(sizeof(SMBIOS3_ENTRY_POINT));
    if (Entry3 == nullptr) {
      ConsolePrint(u"Smbios3Only: out of pool\n");
      return EFI_OUT_OF_RESOURCES;
    }
    MoveBytes(Entry3->AnchorString, "_SM3_", 5);
    Entry3->EntryPointLength = sizeof(SMBIOS3_ENTRY_POINT);
    Entry3->MajorVersion = Entry2->MajorVersion;
    Entry3->MinorVersion = Entry2->MinorVersion;
    Entry3->EntryPointRevision = 1;
    Entry3->TableMaximumSize = Entry2->TableLength;
    Entry3->TableAddress = Entry2->TableAddress;
    if (WantsNoEndOfTable(ImageHandle)) {
      Entry3->TableMaximumSize = EndOfTableOffset((const UINT8 *)(UINTN)Entry2->TableAddress, Entry2->TableLength);
    }
    Entry3->EntryPointStructureChecksum = (UINT8)(0 - SmbiosByteSum((const UINT8 *)Entry3, sizeof *Entry3));
    const EFI_STATUS Status = LibBootServices->InstallConfigurationTable(&SMBIOS3_TABLE_GUID, Entry3);
    if (EFI_ERROR(Status)) {
      ReleasePool(Entry3);
      ConsolePrint(u"Smbios3Only: cannot install the 3.x entry point: %r\n", Status);
      return Status;
    }
    ConsolePrint(u"Smbios3Only: 3.x entry point for the table at 0x%X, maximum size %d\n", Entry3->TableAddress,
                 Entry3->TableMaximumSize);
  } else {
    ConsolePrint(u"Smbios3Only: the firmware has a 3.x entry point already\n");
  }

  const EFI_STATUS Status = LibBootServices->InstallConfigurationTable(&SMBIOS_TABLE_GUID, nullptr);
  ConsolePrint(u"Smbios3Only: 2.x entry point removed: %r\n", Status);
  return Status;
}
