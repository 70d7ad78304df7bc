// Well-formed SMBIOS 2.x tables of a chosen number of structures, for the benchmarks and the dump writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "efi/Smbios.h"

namespace bench {

// The smallest structure there is: a 4-byte header and the two NULs of an empty string-set.
constexpr size_t SmallestStructureBytes = 6;

// Count structures in all (Count >= 2): one Base Board with its Version and Serial Number
// strings, Count - 2 small OEM-type structures (type 0x80, no strings) and the End-of-Table
// structure. With the small fillers 10,000 structures take 60,033 bytes, which still fits the
// 16-bit Structure Table Length of a 2.x entry point.
inline std::vector<uint8_t> SyntheticTable(size_t Count) {
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Count * SmallestStructureBytes + 64);
  // push_back byte by byte: inserting initializer lists trips a false overflow warning of g++ 12.
  auto Put = [&](std::initializer_list<uint8_t> More) {
    for (uint8_t Byte : More) {
      Bytes.push_back(Byte);
    }
  };
  auto Header = [&](uint8_t Type, uint8_t Length, uint16_t Handle) {
    Put({Type, Length, (uint8_t)Handle, (uint8_t)(Handle >> 8)});
  };

  // Base Board: manufacturer and product absent, Version string 1, Serial Number string 2.
  Header(SMBIOS_TYPE_BASE_BOARD, 15, 0);
  Put({0, 0, 1, 2, 0, 0x09, 0, 0, 0, 0x0A, 0});
  for (const char *Text : {"Rev 1.02", "BENCH-SN-0001"}) {
    for (const char *C = Text; *C; ++C) {
      Bytes.push_back((uint8_t)*C);
    }
    Bytes.push_back(0);
  }
  Bytes.push_back(0);

  for (size_t Index = 1; Index + 1 < Count; ++Index) {
    Header(0x80, 4, (uint16_t)Index);
    Put({0, 0});
  }
  Header(SMBIOS_TYPE_END_OF_TABLE, 4, 0xFEFF);
  Put({0, 0});
  return Bytes;
}

// A 2.7 entry point for Table; the caller sets TableAddress and then calls SealEntryPoint.
inline SMBIOS_ENTRY_POINT EntryPointFor(const std::vector<uint8_t> &Table, size_t Count) {
  SMBIOS_ENTRY_POINT Entry = {};
  std::memcpy(Entry.AnchorString, "_SM_", 4);
  std::memcpy(Entry.IntermediateAnchorString, "_DMI_", 5);
  Entry.EntryPointLength = sizeof(SMBIOS_ENTRY_POINT);
  Entry.MajorVersion = 2;
  Entry.MinorVersion = 7;
  Entry.MaxStructureSize = 64;
  Entry.TableLength = (uint16_t)Table.size();
  Entry.NumberOfSmbiosStructures = (uint16_t)Count;
  Entry.SmbiosBcdRevision = 0x27;
  return Entry;
}

// Both checksums: every byte of the entry point sums to 0, and so do the bytes from the
// intermediate anchor to the end. The intermediate checksum goes first, since the whole-entry
// sum covers it.
inline void SealEntryPoint(SMBIOS_ENTRY_POINT &Entry) {
  auto *Bytes = reinterpret_cast<uint8_t *>(&Entry);
  auto SumOf = [&](size_t From, size_t To) {
    uint8_t Sum = 0;
    for (size_t Index = From; Index < To; ++Index) {
      Sum = (uint8_t)(Sum + Bytes[Index]);
    }
    return Sum;
  };
  Entry.IntermediateChecksum = 0;
  Entry.IntermediateChecksum =
      (uint8_t)(0 - SumOf(offsetof(SMBIOS_ENTRY_POINT, IntermediateAnchorString), sizeof Entry));
  Entry.EntryPointStructureChecksum = 0;
  Entry.EntryPointStructureChecksum = (uint8_t)(0 - SumOf(0, sizeof Entry));
}

} // namespace bench
