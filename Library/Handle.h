// Firmware lookups: handle lists with grow-and-retry, the first interface of a protocol,
// variable reads, the configuration table and GUID comparison.
#pragma once

#include "efi/Uefi.h"

BOOLEAN RetryWithLargerBuffer(EFI_STATUS *Status, VOID **Buffer, UINTN BufferSize);
EFI_STATUS LibLocateHandleList(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS LibLocateProtocol(const EFI_GUID *Protocol, VOID **Interface);
VOID *LibReadVariableWithSize(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *VarSize);
VOID *LibReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);
VOID *ReadPlatformLanguage(BOOLEAN Iso639Language);
EFI_STATUS LibFindConfigTable(const EFI_GUID *Guid, VOID **Table);
INTN GuidsDiffer(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
