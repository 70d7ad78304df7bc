// SMBIOS structure tables and entry points for tests, fuzz targets and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/Smbios.h"
#include "sim/Sim.h"

namespace support {

// The sum of Count bytes modulo 256: the tests' own, to check and seal entry points.
inline uint8_t ByteSum(const void *Bytes, size_t Count) {
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Count; ++Index) {
    Sum = (uint8_t)(Sum + static_cast<const uint8_t *>(Bytes)[Index]);
  }
  return Sum;
}

// The firmware's configuration table as (vendor GUID bytes, table address) pairs in its order:
// taken before and after a run to show that whatever was installed for the run was put back.
using ConfigEntries = std::vector<std::pair<std::string, VOID *>>;
ConfigEntries ConfigTableEntries(sim::Firmware &Fw);

class TableBuilder {
public:
  // One structure: the header (Length = 4 + Formatted bytes), the formatted bytes, then the
  // strings each with its NUL and the closing NUL (two NULs when there are no strings).
  TableBuilder &Add(uint8_t Type, uint16_t Handle, const std::vector<uint8_t> &Formatted = {},
                    const std::vector<std::string> &Strings = {});
  // A Base Board structure of the usual 15 bytes: manufacturer 0, product 0, the Version and
  // Serial Number string numbers, and zeros for the rest.
  TableBuilder &BaseBoard(uint16_t Handle, uint8_t Version, uint8_t SerialNumber,
                          const std::vector<std::string> &Strings);
  // Count structures of an OEM type, handles from FirstHandle on, each with a string.
  TableBuilder &Filler(size_t Count, uint16_t FirstHandle = 0x100);
  TableBuilder &EndOfTable(uint16_t Handle = 0xFEFF);
  TableBuilder &Raw(const std::vector<uint8_t> &More);
  TableBuilder &Zeros(size_t Count);
  size_t Size() const { return Bytes.size(); }

  std::vector<uint8_t> Bytes;
};

// The smallest structure there is: a 4-byte header and the two NULs of an empty string-set.
constexpr size_t SmallestStructureBytes = 6;

// A well-formed table of Count structures in all (Count >= 2): one Base Board (Version
// "Rev 1.02", Serial Number "BENCH-SN-0001"), Count - 2 smallest OEM structures and the
// End-of-Table structure. 10,000 structures take 60,033 bytes, which still fits the 16-bit
// Structure Table Length of a 2.x entry point.
std::vector<uint8_t> SyntheticTable(size_t Count);

// A 2.x entry point (2.8) for a table at Address, both checksums valid.
SMBIOS_ENTRY_POINT EntryPoint2(uint32_t Address, uint16_t TableLength, uint16_t Structures);
// Sets both checksums: every byte of the entry point sums to 0, and so do the bytes from the
// intermediate anchor to the end (set first, since the whole-entry sum covers it).
void SealEntryPoint(SMBIOS_ENTRY_POINT &Entry);

// A 3.x entry point for a table at Address of at most MaximumSize bytes, its checksum valid.
SMBIOS3_ENTRY_POINT EntryPoint3(uint64_t Address, uint32_t MaximumSize, uint8_t Major = 3, uint8_t Minor = 2);

struct PlacedTable {
  SMBIOS_ENTRY_POINT *EntryPoint;
  uint8_t *Table;
};

// Places the table and its 2.x entry point below 4 GiB, each ending right at an unmapped page
// so that a read past the table faults. The Structure Table Length is the table's size unless
// given; Publish adds the entry point to the configuration table under SMBIOS_TABLE_GUID.
PlacedTable PlaceTable(sim::Firmware &Fw, const std::vector<uint8_t> &Table, uint16_t Structures,
                       std::optional<uint16_t> TableLength = std::nullopt, bool Publish = true);
inline PlacedTable PlaceTable(sim::Firmware &Fw, const TableBuilder &Builder, uint16_t Structures,
                              std::optional<uint16_t> TableLength = std::nullopt, bool Publish = true) {
  return PlaceTable(Fw, Builder.Bytes, Structures, TableLength, Publish);
}

} // namespace support
