// SMBIOS 2.x entry point and structure layouts (SMBIOS specification, packed records).
#pragma once

#include "efi/Base.h"

// The sum of Count bytes modulo 256. An entry point is intact when the bytes its checksum
// covers sum to 0; the bytes are read one at a time, since entry points carry no alignment.
constexpr UINT8 SmbiosByteSum(const UINT8 *Bytes, UINTN Count) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return Sum;
}

#pragma pack(push, 1)
struct SMBIOS_ENTRY_POINT {
  UINT8 AnchorString[4]; // "_SM_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5]; // "_DMI_"
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};

struct SMBIOS3_ENTRY_POINT {
  UINT8 AnchorString[5]; // "_SM3_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};

struct SMBIOS_STRUCTURE_HEADER {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
};

// Base Board (type 2): only the fields up to the serial number are read.
struct SMBIOS_TYPE2_HEAD {
  SMBIOS_STRUCTURE_HEADER Hdr;
  UINT8 Manufacturer;
  UINT8 Product;
  UINT8 Version;
  UINT8 SerialNumber;
};
#pragma pack(pop)

static_assert(sizeof(SMBIOS_ENTRY_POINT) == 31);
static_assert(offsetof(SMBIOS_ENTRY_POINT, EntryPointLength) == 5);
static_assert(offsetof(SMBIOS_ENTRY_POINT, IntermediateAnchorString) == 16);
static_assert(offsetof(SMBIOS_ENTRY_POINT, TableLength) == 0x16);
static_assert(offsetof(SMBIOS_ENTRY_POINT, TableAddress) == 0x18);
static_assert(offsetof(SMBIOS_ENTRY_POINT, NumberOfSmbiosStructures) == 0x1C);
static_assert(sizeof(SMBIOS3_ENTRY_POINT) == 24);
static_assert(offsetof(SMBIOS3_ENTRY_POINT, TableMaximumSize) == 12 &&
              offsetof(SMBIOS3_ENTRY_POINT, TableAddress) == 16);
static_assert(sizeof(SMBIOS_STRUCTURE_HEADER) == 4 && offsetof(SMBIOS_STRUCTURE_HEADER, Handle) == 2);
static_assert(offsetof(SMBIOS_TYPE2_HEAD, Version) == 6 && offsetof(SMBIOS_TYPE2_HEAD, SerialNumber) == 7);

constexpr UINT8 SMBIOS_TYPE_BASE_BOARD = 2;
constexpr UINT8 SMBIOS_TYPE_END_OF_TABLE = 127;
