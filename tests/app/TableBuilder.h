// Builds SMBIOS structure tables for the tests and publishes them below 4 GiB with an entry point.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/BoardId.h"
#include "sim/Sim.h"

class TableBuilder {
public:
  // One structure: the header (Length = 4 + Formatted bytes), the formatted bytes, then the
  // strings each with its NUL and the closing NUL (two NULs when there are no strings).
  TableBuilder &Add(uint8_t Type, uint16_t Handle, const std::vector<uint8_t> &Formatted = {},
                    const std::vector<std::string> &Strings = {}) {
    Bytes.push_back(Type);
    Bytes.push_back((uint8_t)(4 + Formatted.size()));
    Bytes.push_back((uint8_t)Handle);
    Bytes.push_back((uint8_t)(Handle >> 8));
    Bytes.insert(Bytes.end(), Formatted.begin(), Formatted.end());
    for (const auto &Text : Strings) {
      Bytes.insert(Bytes.end(), Text.begin(), Text.end());
      Bytes.push_back(0);
    }
    if (Strings.empty()) {
      Bytes.push_back(0);
    }
    Bytes.push_back(0);
    return *this;
  }

  // A Base Board structure of the usual 15 bytes: manufacturer 0, product 0, the Version and
  // Serial Number string numbers, and zeros for the rest.
  TableBuilder &BaseBoard(uint16_t Handle, uint8_t Version, uint8_t SerialNumber,
                          const std::vector<std::string> &Strings) {
    return Add(SMBIOS_TYPE_BASE_BOARD, Handle, {0, 0, Version, SerialNumber, 0, 0x09, 0, 0, 0, 0x0A, 0}, Strings);
  }

  // Count structures of some other type (an OEM type), handles from FirstHandle on.
  TableBuilder &Filler(size_t Count, uint16_t FirstHandle = 0x100) {
    for (size_t Index = 0; Index < Count; ++Index) {
      Add(0x80, (uint16_t)(FirstHandle + Index), {0xAA, 0xBB}, {"OEM"});
    }
    return *this;
  }

  TableBuilder &EndOfTable(uint16_t Handle = 0xFEFF) { return Add(SMBIOS_TYPE_END_OF_TABLE, Handle); }

  TableBuilder &Raw(const std::vector<uint8_t> &More) {
    Bytes.insert(Bytes.end(), More.begin(), More.end());
    return *this;
  }

  TableBuilder &Zeros(size_t Count) {
    Bytes.insert(Bytes.end(), Count, 0);
    return *this;
  }

  size_t Size() const { return Bytes.size(); }

  std::vector<uint8_t> Bytes;
};

struct PlacedTable {
  SMBIOS_ENTRY_POINT *EntryPoint;
  uint8_t *Table;
};

// Places the table and a 2.x entry point below 4 GiB, each ending right at an unmapped page so
// a read past the table faults. The Structure Table Length is the table's size unless given;
// Publish adds the entry point to the configuration table under SMBIOS_TABLE_GUID.
inline PlacedTable PlaceTable(sim::Firmware &Fw, const TableBuilder &Builder, uint16_t Declared,
                              std::optional<uint16_t> TableLength = std::nullopt, bool Publish = true) {
  const std::vector<uint8_t> &Bytes = Builder.Bytes;
  auto *Table = (uint8_t *)Fw.PlaceBelow4G(Bytes.data(), Bytes.size());
  SMBIOS_ENTRY_POINT Entry = {};
  const char Anchor[] = "_SM_";
  const char Intermediate[] = "_DMI_";
  std::copy(Anchor, Anchor + 4, Entry.AnchorString);
  std::copy(Intermediate, Intermediate + 5, Entry.IntermediateAnchorString);
  Entry.EntryPointLength = sizeof(SMBIOS_ENTRY_POINT);
  Entry.MajorVersion = 2;
  Entry.MinorVersion = 8;
  Entry.TableLength = TableLength.value_or((uint16_t)Bytes.size());
  Entry.TableAddress = (uint32_t)(uintptr_t)Table;
  Entry.NumberOfSmbiosStructures = Declared;
  Entry.SmbiosBcdRevision = 0x28;
  auto *EntryPoint = (SMBIOS_ENTRY_POINT *)Fw.PlaceBelow4G(&Entry, sizeof(Entry));
  if (Publish) {
    Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, EntryPoint);
  }
  return {EntryPoint, Table};
}

// Points the application at a placed table as LocateSmbiosEntryPoint would, for tests that
// call the index routines directly.
inline void UseTable(const PlacedTable &Placed) {
  SmbiosEntryPoint = Placed.EntryPoint;
  StructureTableAddress = Placed.EntryPoint->TableAddress;
}
