// The structure index: a bounded walk of the SMBIOS structure table into a list of records.
#include "app/BoardId.h"
#include "Library/Init.h"

STRUCTURE_RECORD *StructureList = nullptr;
UINT64 StructureTableEnd = 0;
BOOLEAN StructureRanPastTableEnd = FALSE;

static constexpr UINTN HEADER_BYTES = sizeof(SMBIOS_STRUCTURE_HEADER);
static constexpr UINT8 MIN_HEADER_LENGTH = 4;

// Bytes that may be read from Address on: up to the table end, none outside the table.
static UINTN BytesToTableEnd(const VOID *Address) {
  const UINT64 Position = (UINT64)(UINTN)Address;
  if (Position < StructureTableAddress || Position >= StructureTableEnd) {
    return 0;
  }
  return (UINTN)(StructureTableEnd - Position);
}

static const SMBIOS_STRUCTURE_HEADER *HeaderAt(const UINT8 *Position) {
  return (const SMBIOS_STRUCTURE_HEADER *)Position;
}

// A structure starts wherever the previous one ended, at any address: its handle and the
// entry point's counts are read byte-wise (a plain 16-bit load at an odd address may fault on
// AArch64 firmware).
static UINT16 HandleAt(const UINT8 *Position) {
  return ReadUint16(Position + offsetof(SMBIOS_STRUCTURE_HEADER, Handle));
}

static UINT16 DeclaredStructureCount() {
  return ReadUint16((const UINT8 *)SmbiosEntryPoint + offsetof(SMBIOS_ENTRY_POINT, NumberOfSmbiosStructures));
}

// The string-set starts Length bytes into the structure and ends with its first pair of NULs.
// Its size runs from its first byte up to and including the second NUL of that pair, so two
// NULs give 2 and A B NUL C D NUL NUL gives 7. It is 0 (no string-set has that size) when the
// pair does not lie within Available bytes from the structure's start.
static UINT16 BoundedStringSetSize(const UINT8 *Structure, UINT16 Length, UINTN Available) {
  for (UINTN Offset = Length; Offset + 1 < Available; ++Offset) {
    if (Structure[Offset] == 0 && Structure[Offset + 1] == 0) {
      return (UINT16)(Offset + 2 - Length);
    }
  }
  return 0;
}

UINT16 StringSetSize(const VOID *Structure, UINT16 Length) {
  return BoundedStringSetSize((const UINT8 *)Structure, Length, BytesToTableEnd(Structure));
}

// The walk appends every structure, and searching for the list's end on each append would
// make it quadratic in the table (10,000 structures: 50 million steps). While a walk runs, the
// list changes only through its own appends, so it keeps the last record here and each append
// starts from it. Outside a walk the search starts from the head as before: a list built or
// reset by someone else never meets a stale tail.
static BOOLEAN WalkRunning = FALSE;
static STRUCTURE_RECORD *WalkTail = nullptr;

EFI_STATUS ResetStructureIndex() {
  StructureList = nullptr;
  WalkTail = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS AppendStructureRecord(STRUCTURE_RECORD *Record) {
  Record->Next = nullptr;
  if (StructureList == nullptr) {
    StructureList = Record;
  } else {
    STRUCTURE_RECORD *Tail = WalkTail != nullptr ? WalkTail : StructureList;
    while (Tail->Next != nullptr) {
      Tail = Tail->Next;
    }
    Tail->Next = Record;
  }
  if (WalkRunning) {
    WalkTail = Record;
  }
  return EFI_SUCCESS;
}

// The table bound goes with the index: once the records are gone, nothing reads the table.
EFI_STATUS ReleaseStructureIndex() {
  STRUCTURE_RECORD *Record = StructureList;
  while (Record != nullptr) {
    STRUCTURE_RECORD *Next = Record->Next;
    LibBootServices->FreePool(Record);
    Record = Next;
  }
  ResetStructureIndex();
  StructureTableEnd = 0;
  return EFI_SUCCESS;
}

// Indexes the structure at Position as record number Count and gives its whole size. A
// formatted area or string-set that does not end inside the table is a fault of its own
// (EFI_DEVICE_ERROR, StructureRanPastTableEnd set); that structure gets no record.
static EFI_STATUS IndexStructure(UINT8 *Position, UINT16 Count, BOOLEAN ShowListing, UINT16 *WholeSize) {
  const SMBIOS_STRUCTURE_HEADER *Header = HeaderAt(Position);
  const UINT16 Length = Header->Length;
  const UINT16 SetSize = BoundedStringSetSize(Position, Length, BytesToTableEnd(Position));
  if (SetSize == 0) {
    StructureRanPastTableEnd = TRUE;
    return EFI_DEVICE_ERROR;
  }

  STRUCTURE_RECORD *Record = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, sizeof(STRUCTURE_RECORD), (VOID **)&Record)) ||
      Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Index = Count;
  Record->Type = Header->Type;
  Record->Handle = HandleAt(Position);
  Record->Address = Position;
  Record->Size = (UINT16)(Length + SetSize);
  AppendStructureRecord(Record);

  // "%4hx": h is the highlight prefix of the format engine, not a size modifier.
  if (ShowListing) {
    LevelPrint(LEVEL_REPORT, u"Index %2d Type %2d Handle %4hx Address %X Length %d (%d+%d)", Record->Index,
               Record->Type, Record->Handle, (UINT32)(UINTN)Position, Record->Size, Length, SetSize);
  }
  *WholeSize = Record->Size;
  return EFI_SUCCESS;
}

// The walk has come to a position where no whole header fits before the table end. Exactly
// at the end, every declared byte has been consumed: with the declared number of structures
// indexed that is a complete table of the kind that has no End-of-Table structure (SMBIOS
// 2.1); otherwise the table stopped short. Part of a header before the end runs past it.
static EFI_STATUS StopWithoutHeader(const UINT8 *Position, UINT16 Count) {
  if ((UINT64)(UINTN)Position == StructureTableEnd) {
    return Count == DeclaredStructureCount() ? EFI_SUCCESS : STATUS_NO_END_OF_TABLE;
  }
  StructureRanPastTableEnd = TRUE;
  return EFI_DEVICE_ERROR;
}

// Walks from StructureTableAddress to the End-of-Table structure, never reading at or past
// StructureTableEnd. The header-length test runs on every structure reached by advancing and
// before the count test, so a zero block right after one structure too many still reads as
// a missing End-of-Table structure. The first structure's header length is not tested.
static EFI_STATUS WalkStructureTable(BOOLEAN Quiet) {
  ResetStructureIndex();
  StructureRanPastTableEnd = FALSE;
  if (SmbiosEntryPoint == nullptr) {
    StructureTableEnd = 0;
    return STATUS_SMBIOS_NOT_FOUND;
  }
  StructureTableEnd =
      StructureTableAddress + ReadUint16((const UINT8 *)SmbiosEntryPoint + offsetof(SMBIOS_ENTRY_POINT, TableLength));
  const UINT16 Declared = DeclaredStructureCount();

  UINT16 Count = 0;
  UINT8 *Position = (UINT8 *)(UINTN)StructureTableAddress;
  if (!Quiet) {
    LevelPrint(LEVEL_REPORT, u"Scan SMBIOS Table\n");
  }
  if (BytesToTableEnd(Position) < HEADER_BYTES) {
    return StopWithoutHeader(Position, Count);
  }

  UINT16 WholeSize = 0;
  while (HeaderAt(Position)->Type != SMBIOS_TYPE_END_OF_TABLE) {
    ++Count;
    const EFI_STATUS Status = IndexStructure(Position, Count, !Quiet, &WholeSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Position += WholeSize;
    if (BytesToTableEnd(Position) < HEADER_BYTES) {
      return StopWithoutHeader(Position, Count);
    }
    const SMBIOS_STRUCTURE_HEADER *Next = HeaderAt(Position);
    if (Next->Length < MIN_HEADER_LENGTH) {
      return (Next->Type == 0 && HandleAt(Position) == 0) ? STATUS_NO_END_OF_TABLE : EFI_DEVICE_ERROR;
    }
    if (Count > Declared) {
      return STATUS_TOO_MANY_STRUCTURES;
    }
  }

  // The End-of-Table structure is indexed too, without a listing line.
  ++Count;
  return IndexStructure(Position, Count, FALSE, &WholeSize);
}

EFI_STATUS ScanStructureTable(BOOLEAN Quiet) {
  WalkRunning = TRUE;
  const EFI_STATUS Status = WalkStructureTable(Quiet);
  WalkRunning = FALSE;
  WalkTail = nullptr;
  return Status;
}

UINT8 CountStructuresOfType(UINT8 Type) {
  UINT8 Count = 0;
  for (const STRUCTURE_RECORD *Record = StructureList; Record != nullptr; Record = Record->Next) {
    if (Record->Type == Type) {
      ++Count;
    }
  }
  return Count;
}

// After is recognised only among the records of Type: a record of another type, or one not in
// the index, finds nothing.
STRUCTURE_RECORD *NextStructureOfType(UINT8 Type, STRUCTURE_RECORD *After) {
  bool Passed = After == nullptr;
  for (STRUCTURE_RECORD *Record = StructureList; Record != nullptr; Record = Record->Next) {
    if (Record->Type != Type) {
      continue;
    }
    if (Passed) {
      return Record;
    }
    Passed = Record == After;
  }
  return nullptr;
}

// String number N starts right after the (N-1)th NUL of the string-set. The scan reads below
// both StructureSize and the table end. A NUL where string N would start (the final NUL of
// the set, so fewer than N strings) or no NUL ending it within those bounds is "not found";
// so is string number 0. A string too long for Capacity with its NUL leaves Destination as
// it was rather than being cut short.
EFI_STATUS ExtractStructureString(const VOID *Structure, UINT8 StringNumber, UINT16 StructureSize, CHAR8 *Destination,
                                  UINTN Capacity) {
  if (StringNumber == 0) {
    return EFI_NOT_FOUND;
  }
  const UINT8 *Bytes = (const UINT8 *)Structure;
  UINTN Limit = BytesToTableEnd(Structure);
  if (StructureSize < Limit) {
    Limit = StructureSize;
  }
  if (Limit < HEADER_BYTES) {
    return EFI_NOT_FOUND;
  }

  UINTN Offset = HeaderAt(Bytes)->Length;
  for (UINT8 Passed = 1; Passed < StringNumber; ++Offset) {
    if (Offset >= Limit) {
      return EFI_NOT_FOUND;
    }
    if (Bytes[Offset] == 0) {
      ++Passed;
    }
  }
  if (Offset >= Limit || Bytes[Offset] == 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Count = 0;
  while (Bytes[Offset + Count] != 0) {
    if (Offset + Count + 1 >= Limit) {
      return EFI_NOT_FOUND;
    }
    ++Count;
  }
  if (Count + 1 > Capacity) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    Destination[Index] = (CHAR8)Bytes[Offset + Index];
  }
  Destination[Count] = '\0';
  return EFI_SUCCESS;
}

EFI_STATUS GetStructureString(const VOID *Structure, UINT8 StringNumber, UINT16 StructureSize, CHAR8 *Destination) {
  return ExtractStructureString(Structure, StringNumber, StructureSize, Destination, ~(UINTN)0);
}
