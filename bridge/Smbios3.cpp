// A 2.x SMBIOS entry point for a table that the firmware publishes only through a 3.x entry point.
//
// The application reads only the 2.x entry point. On firmware that publishes a 3.x one alone, the
// bridge walks the 3.x table (never past its maximum size), builds a 2.x entry point for it and
// puts it in the configuration table for the run; afterwards it takes it out again, so the next
// run finds the firmware as it was.
#include "bridge/Bridge.h"

#include "Library/Handle.h"
#include "Library/Mem.h"

namespace {

constexpr UINT64 FOUR_GIB = 0x100000000ULL;
constexpr UINT64 MAX_TABLE_LENGTH = 0xFFFF; // Structure Table Length is a UINT16
constexpr UINT8 SMBIOS3_ENTRY_POINT_LENGTH = 0x18;
constexpr UINT8 MIN_HEADER_LENGTH = 4;

bool SameBytes(const UINT8 *Bytes, const char *Text, UINTN Count) { return __builtin_memcmp(Bytes, Text, Count) == 0; }

// Where a bounded walk of the 3.x table stopped.
struct TABLE_WALK {
  SMBIOS3_VERDICT Verdict;
  UINT64 Offset;  // the End-of-Table structure's end, or where the fault begins
  UINT32 Count;   // whole structures up to there (End-of-Table included)
  UINT64 Largest; // the largest whole structure (formatted area and strings)
};

// Walks Size bytes at Table from structure to structure. A structure is whole when its header,
// its formatted area and its double NUL lie within Size. The walk reads no further than a 2.x
// entry point can describe (64 KiB, which also bounds the count: at least 6 bytes a structure),
// whatever Size says: a maximum size of 4 GiB does not make it read 4 GiB.
TABLE_WALK WalkTable(const UINT8 *Table, UINT64 Size) {
  const UINT64 Limit = Size < MAX_TABLE_LENGTH + 1 ? Size : MAX_TABLE_LENGTH + 1;
  TABLE_WALK Walk = {Smbios3Malformed, 0, 0, 0};
  for (;;) {
    const UINT64 Offset = Walk.Offset;
    if (Offset == Size) {
      Walk.Verdict = Smbios3NoEndOfTable;
      return Walk;
    }
    if (Size - Offset < sizeof(SMBIOS_STRUCTURE_HEADER)) {
      return Walk; // part of a header before the maximum size
    }
    const UINT8 *Header = Table + Offset;
    const UINT8 Length = Header[1];
    if (Length < MIN_HEADER_LENGTH) {
      return Walk;
    }
    UINT64 End = Offset + Length;
    while (End + 1 < Limit && (Table[End] != 0 || Table[End + 1] != 0)) {
      ++End;
    }
    if (End + 1 >= Limit) {
      // No double NUL before the limit: past the maximum size the structure is malformed,
      // past 64 KiB (with more table to come) too large.
      Walk.Verdict = Limit == Size ? Smbios3Malformed : Smbios3TooLarge;
      return Walk;
    }
    End += 2;
    if (End > MAX_TABLE_LENGTH) {
      Walk.Verdict = Smbios3TooLarge;
      return Walk;
    }
    ++Walk.Count;
    if (End - Offset > Walk.Largest) {
      Walk.Largest = End - Offset;
    }
    Walk.Offset = End;
    if (Header[0] == SMBIOS_TYPE_END_OF_TABLE) {
      Walk.Verdict = Smbios3Whole;
      return Walk;
    }
  }
}

// The 2.x entry point published for the run, and whether it is in the configuration table now.
alignas(16) SMBIOS_ENTRY_POINT Published;
BOOLEAN PublishedInstalled = FALSE;

} // namespace

SMBIOS3_VERDICT BuildSmbios2EntryPoint(const SMBIOS3_ENTRY_POINT *Entry3, SMBIOS_ENTRY_POINT *Entry) {
  const UINT8 *Bytes = (const UINT8 *)Entry3;
  if (Bytes == nullptr || !SameBytes(Bytes, "_SM3_", 5) || Bytes[6] < SMBIOS3_ENTRY_POINT_LENGTH ||
      SmbiosByteSum(Bytes, Bytes[6]) != 0) {
    return Smbios3BadEntryPoint;
  }
  SMBIOS3_ENTRY_POINT Header;
  MoveBytes(&Header, Bytes, sizeof Header);
  const UINT64 Address = Header.TableAddress;
  const UINT64 MaximumSize = Header.TableMaximumSize;
  if (Address == 0 || Address > ~(UINT64)0 - MaximumSize) {
    return Smbios3BadEntryPoint;
  }
  if (Address >= FOUR_GIB) {
    return Smbios3Above4G;
  }

  const TABLE_WALK Walk = WalkTable((const UINT8 *)(UINTN)Address, MaximumSize);
  UINT64 Length = Walk.Offset;
  if (Walk.Verdict == Smbios3Malformed) {
    // Up to the maximum size, so that the application's walk meets the fault where it lies
    // rather than a clean end: a table cut right before a short header would pass for a
    // complete table without End-of-Table structure.
    Length = MaximumSize < MAX_TABLE_LENGTH ? MaximumSize : MAX_TABLE_LENGTH;
    if (Walk.Offset >= Length) {
      return Smbios3TooLarge;
    }
  } else if (Walk.Verdict != Smbios3Whole) {
    return Walk.Verdict;
  }
  if (Address + Length > FOUR_GIB) {
    return Smbios3Above4G;
  }

  SMBIOS_ENTRY_POINT Built = {};
  MoveBytes(Built.AnchorString, "_SM_", 4);
  MoveBytes(Built.IntermediateAnchorString, "_DMI_", 5);
  Built.EntryPointLength = sizeof(SMBIOS_ENTRY_POINT);
  Built.MajorVersion = Header.MajorVersion;
  Built.MinorVersion = Header.MinorVersion;
  Built.MaxStructureSize = (UINT16)(Walk.Largest < MAX_TABLE_LENGTH ? Walk.Largest : MAX_TABLE_LENGTH);
  Built.TableLength = (UINT16)Length;
  Built.TableAddress = (UINT32)Address;
  Built.NumberOfSmbiosStructures = (UINT16)Walk.Count;
  // Two BCD digits, e.g. 3.2 gives 0x32; 0 (the version is in the fields above) when a part exceeds 9.
  Built.SmbiosBcdRevision = Header.MajorVersion <= 9 && Header.MinorVersion <= 9
                                ? (UINT8)(Header.MajorVersion << 4 | Header.MinorVersion)
                                : 0;
  // The intermediate checksum covers bytes 0x10 to 0x1E; the entry point checksum all 31 bytes.
  Built.IntermediateChecksum = (UINT8)(0 - SmbiosByteSum(Built.IntermediateAnchorString, sizeof Built - 0x10));
  Built.EntryPointStructureChecksum = (UINT8)(0 - SmbiosByteSum((const UINT8 *)&Built, sizeof Built));
  *Entry = Built;
  return Walk.Verdict;
}

BOOLEAN BridgeAdaptSmbios() {
  VOID *Entry2 = nullptr;
  VOID *Entry3 = nullptr;
  if (!EFI_ERROR(LibFindConfigTable(&SMBIOS_TABLE_GUID, &Entry2)) ||
      EFI_ERROR(LibFindConfigTable(&SMBIOS3_TABLE_GUID, &Entry3))) {
    return FALSE; // a 2.x entry point to read, or no 3.x one to adapt
  }
  const SMBIOS3_VERDICT Verdict = BuildSmbios2EntryPoint((const SMBIOS3_ENTRY_POINT *)Entry3, &Published);
  const CHAR16 *Why = nullptr;
  switch (Verdict) {
    case Smbios3Whole:
    case Smbios3Malformed:
      break;
    case Smbios3BadEntryPoint:
      Why = u"its entry point is not valid";
      break;
    case Smbios3Above4G:
      Why = u"it does not lie below 4 GiB";
      break;
    case Smbios3NoEndOfTable:
      Why = u"no End-of-Table structure within its maximum size";
      break;
    case Smbios3TooLarge:
      Why = u"it is too large for a 2.x entry point";
      break;
  }
  if (Why != nullptr) {
    BridgeError(u"SMBIOS 3.x table not given to the application: %s\n", Why);
    return FALSE;
  }
  const EFI_STATUS Status = LibBootServices->InstallConfigurationTable(&SMBIOS_TABLE_GUID, &Published);
  if (EFI_ERROR(Status)) {
    BridgeError(u"SMBIOS 3.x table not given to the application: %r\n", Status);
    return FALSE;
  }
  PublishedInstalled = TRUE;
  return TRUE;
}

// Removes the entry only while it is still the bridge's: one that someone else put there
// meanwhile stays.
VOID BridgeRestoreSmbios() {
  if (!PublishedInstalled) {
    return;
  }
  PublishedInstalled = FALSE;
  VOID *Entry2 = nullptr;
  if (!EFI_ERROR(LibFindConfigTable(&SMBIOS_TABLE_GUID, &Entry2)) && Entry2 == &Published) {
    LibBootServices->InstallConfigurationTable(&SMBIOS_TABLE_GUID, nullptr);
  }
}

EFI_STATUS BridgeRunAdapted(EFI_STATUS (*Run)(VOID *Context), VOID *Context) {
  const BOOLEAN Adapted = BridgeAdaptSmbios();
  const EFI_STATUS Status = Run(Context);
  if (Adapted) {
    BridgeRestoreSmbios();
  }
  return Status;
}
