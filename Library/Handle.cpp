// Firmware lookups: handle lists and variables through a grow-and-retry step, the first interface
// of a protocol, the configuration table and GUID comparison.
#include "Library/Handle.h"

#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"

static constexpr CHAR8 LibModuleFile[] = "Library/Handle.cpp";

// First guesses: room for 50 handles, and a variable of up to 100 bytes.
static constexpr UINTN HANDLE_LIST_FIRST_SIZE = 50 * sizeof(EFI_HANDLE);
static constexpr UINTN VARIABLE_FIRST_SIZE = 100;

// Firmware calls one grow-and-retry loop may make. The normal paths need one call (the guess
// fits) or two (the firmware names the size it needs); a firmware that answers
// EFI_BUFFER_TOO_SMALL forever would otherwise keep the loop allocating without end.
static constexpr UINTN MAX_FIRMWARE_CALLS = 8;

// One step of the caller's loop
//   while (RetryWithLargerBuffer(&Status, &Buffer, Size)) Status = Firmware(..., &Size, Buffer);
// The first step (no buffer yet) always allocates; EFI_BUFFER_TOO_SMALL replaces the buffer with a
// zeroed one of the size the firmware asked for; an error drops the buffer. The loop thus ends
// with success and a filled buffer, or with an error and no buffer.
// After a failed check it returns FALSE and touches neither pointer.
BOOLEAN RetryWithLargerBuffer(EFI_STATUS *Status, VOID **Buffer, UINTN BufferSize) {
  const bool StatusValid = LIB_CHECK_NOT_NULL(Status);
  const bool BufferValid = LIB_CHECK_NOT_NULL(Buffer);
  if (!StatusValid || !BufferValid) {
    return FALSE;
  }
  if (*Buffer == nullptr && BufferSize != 0) {
    *Status = EFI_BUFFER_TOO_SMALL;
  }
  if (*Status == EFI_BUFFER_TOO_SMALL) {
    if (*Buffer != nullptr) {
      ReleasePool(*Buffer);
    }
    *Buffer = AllocateZeroedPool(BufferSize);
    if (*Buffer != nullptr) {
      return TRUE;
    }
    *Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(*Status) && *Buffer != nullptr) {
    ReleasePool(*Buffer);
    *Buffer = nullptr;
  }
  return FALSE;
}

// Ends a loop that hit MAX_FIRMWARE_CALLS: the buffer goes, the status stays EFI_BUFFER_TOO_SMALL.
static VOID AbandonRetry(VOID **Buffer) {
  ReleasePool(*Buffer);
  *Buffer = nullptr;
}

// With a null NoHandles or Buffer the list could not be handed back (and would leak), so after the
// report the firmware is not asked: the result is EFI_INVALID_PARAMETER, 0 handles and no list in
// whichever of the two is present.
EFI_STATUS LibLocateHandleList(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *NoHandles, EFI_HANDLE **Buffer) {
  const bool CountValid = LIB_CHECK_NOT_NULL(NoHandles);
  const bool BufferValid = LIB_CHECK_NOT_NULL(Buffer);
  if (!CountValid || !BufferValid) {
    if (CountValid) {
      *NoHandles = 0;
    }
    if (BufferValid) {
      *Buffer = nullptr;
    }
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  VOID *List = nullptr;
  UINTN Size = HANDLE_LIST_FIRST_SIZE;
  UINTN Calls = 0;
  while (RetryWithLargerBuffer(&Status, &List, Size)) {
    Status = LibBootServices->LocateHandle(SearchType, Protocol, SearchKey, &Size, (EFI_HANDLE *)List);
    if (Status == EFI_BUFFER_TOO_SMALL && ++Calls >= MAX_FIRMWARE_CALLS) {
      AbandonRetry(&List);
      break;
    }
  }
  *NoHandles = EFI_ERROR(Status) ? 0 : Size / sizeof(EFI_HANDLE);
  *Buffer = (EFI_HANDLE *)List;
  return Status;
}

// The interface of the first handle, in the firmware's order, that yields one. The caller's
// pointer is cleared first and written only on success, so every failure leaves it null.
// A null Interface has nowhere to put the result: EFI_INVALID_PARAMETER, nothing asked.
EFI_STATUS LibLocateProtocol(const EFI_GUID *Protocol, VOID **Interface) {
  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = LibLocateHandleList(ByProtocol, Protocol, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    DebugPrintMasked(DEBUG_MASK_NOTE, "LibLocateProtocol: Handle not found\n");
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    VOID *Found = nullptr;
    Status = LibBootServices->HandleProtocol(Handles[Index], Protocol, &Found);
    if (!EFI_ERROR(Status)) {
      *Interface = Found;
      break;
    }
  }
  ReleasePool(Handles);
  return Status;
}

// A variable of fewer than 100 bytes comes back followed by zero bytes (the first buffer is
// zeroed), so a text stored without its terminator is still terminated; a larger one is read
// again into a buffer of exactly its size. With a null VarSize the result is null after the
// report, and the firmware is not asked.
VOID *LibReadVariableWithSize(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *VarSize) {
  if (!LIB_CHECK_NOT_NULL(VarSize)) {
    return nullptr;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  VOID *Data = nullptr;
  UINTN Size = VARIABLE_FIRST_SIZE;
  UINTN Calls = 0;
  while (RetryWithLargerBuffer(&Status, &Data, Size)) {
    Status = LibRuntimeServices->GetVariable(VariableName, VendorGuid, nullptr, &Size, Data);
    if (Status == EFI_BUFFER_TOO_SMALL && ++Calls >= MAX_FIRMWARE_CALLS) {
      AbandonRetry(&Data);
      break;
    }
  }
  *VarSize = Data != nullptr ? Size : 0;
  return Data;
}

VOID *LibReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid) {
  UINTN Size = 0;
  return LibReadVariableWithSize(VariableName, VendorGuid, &Size);
}

// "Lang" holds a 3-letter code ("eng"), "PlatformLang" a language tag ("en-US").
VOID *ReadPlatformLanguage(BOOLEAN Iso639Language) {
  return LibReadVariable(Iso639Language ? u"Lang" : u"PlatformLang", &EFI_GLOBAL_VARIABLE);
}

// The first entry with the GUID wins. With a null Table the result is EFI_INVALID_PARAMETER after
// the report, and nothing is stored.
EFI_STATUS LibFindConfigTable(const EFI_GUID *Guid, VOID **Table) {
  if (!LIB_CHECK_NOT_NULL(Table)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_CONFIGURATION_TABLE *Entries = LibSystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < LibSystemTable->NumberOfTableEntries; ++Index) {
    if (GuidsDiffer(&Entries[Index].VendorGuid, Guid) == 0) {
      *Table = Entries[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Word Index (0 to 3) of a GUID: bytes 4*Index to 4*Index+3, little-endian.
static UINT32 GuidWord(const EFI_GUID *Guid, UINTN Index) {
  const UINT8 *Bytes = (const UINT8 *)Guid + 4 * Index;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// 0 exactly when all 16 bytes are equal; otherwise the OR of the four wrapped word differences,
// sign-extended, whose sign and size mean nothing. After a failed check: two nulls are equal (0),
// a null and a GUID differ (1).
INTN GuidsDiffer(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  const bool FirstValid = LIB_CHECK_NOT_NULL(Guid1);
  const bool SecondValid = LIB_CHECK_NOT_NULL(Guid2);
  if (!FirstValid || !SecondValid) {
    return FirstValid == SecondValid ? 0 : 1;
  }
  UINT32 Difference = 0;
  for (UINTN Index = 0; Index < 4; ++Index) {
    Difference |= GuidWord(Guid1, Index) - GuidWord(Guid2, Index);
  }
  return (INTN)(INT32)Difference;
}
