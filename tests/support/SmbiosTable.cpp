// SMBIOS structure tables and entry points for tests, fuzz targets and benchmarks.
#include "tests/support/SmbiosTable.h"

#include <cstring>

namespace support {

TableBuilder &TableBuilder::Add(uint8_t Type, uint16_t Handle, const std::vector<uint8_t> &Formatted,
                                const std::vector<std::string> &Strings) {
  Bytes.push_back(Type);
  // The length byte leaves the strings out and has 8 bits, so Formatted may hold at most 251
  // bytes.
  Bytes.push_back((uint8_t)(4 + Formatted.size()));
  // Low byte first: handle 0xFEFF is stored as FF FE.
  Bytes.push_back((uint8_t)Handle);
  Bytes.push_back((uint8_t)(Handle >> 8));
  Bytes.insert(Bytes.end(), Formatted.begin(), Formatted.end());
  for (const std::string &Text : Strings) {
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    Bytes.push_back(0);
  }
  // The loop ends each string with a NUL, so the closing NUL makes a pair after the last one;
  // without strings this extra NUL supplies the first half. An empty text between others would
  // form that pair early and end the string-set there.
  if (Strings.empty()) {
    Bytes.push_back(0);
  }
  Bytes.push_back(0);
  return *this;
}

TableBuilder &TableBuilder::BaseBoard(uint16_t Handle, uint8_t Version, uint8_t SerialNumber,
                                      const std::vector<std::string> &Strings) {
  // Eleven bytes behind the 4-byte header give the 15. String numbers count from 1 in the order of
  // Strings, and 0 means no string.
  return Add(SMBIOS_TYPE_BASE_BOARD, Handle, {0, 0, Version, SerialNumber, 0, 0x09, 0, 0, 0, 0x0A, 0}, Strings);
}

TableBuilder &TableBuilder::Filler(size_t Count, uint16_t FirstHandle) {
  for (size_t Index = 0; Index < Count; ++Index) {
    // Each takes 11 bytes: 4 of header, 2 formatted, "OEM" with its NUL, and the closing NUL.
    Add(0x80, (uint16_t)(FirstHandle + Index), {0xAA, 0xBB}, {"OEM"});
  }
  return *this;
}

TableBuilder &TableBuilder::EndOfTable(uint16_t Handle) { return Add(SMBIOS_TYPE_END_OF_TABLE, Handle); }

TableBuilder &TableBuilder::Raw(const std::vector<uint8_t> &More) {
  Bytes.insert(Bytes.end(), More.begin(), More.end());
  return *this;
}

TableBuilder &TableBuilder::Zeros(size_t Count) {
  Bytes.insert(Bytes.end(), Count, 0);
  return *this;
}

std::vector<uint8_t> SyntheticTable(size_t Count) {
  TableBuilder Table;
  // The Base Board takes 15 + 9 + 14 + 1 = 39 bytes and the end structure 6, so the total is 6 *
  // Count + 33 and the 64 spare bytes prevent a reallocation.
  Table.Bytes.reserve(Count * SmallestStructureBytes + 64);
  Table.BaseBoard(0, 1, 2, {"Rev 1.02", "BENCH-SN-0001"});
  // Adding to Index rather than subtracting from Count keeps a Count of 0 from wrapping around.
  for (size_t Index = 1; Index + 1 < Count; ++Index) {
    Table.Add(0x80, (uint16_t)Index);
  }
  Table.EndOfTable();
  // Bytes is a member, so without the move it would be copied.
  return std::move(Table.Bytes);
}

SMBIOS_ENTRY_POINT EntryPoint2(uint32_t Address, uint16_t TableLength, uint16_t Structures) {
  SMBIOS_ENTRY_POINT Entry = {};
  std::memcpy(Entry.AnchorString, "_SM_", 4);
  std::memcpy(Entry.IntermediateAnchorString, "_DMI_", 5);
  Entry.EntryPointLength = sizeof(SMBIOS_ENTRY_POINT);
  Entry.MajorVersion = 2;
  Entry.MinorVersion = 8;
  Entry.MaxStructureSize = 64;
  Entry.TableLength = TableLength;
  Entry.TableAddress = Address;
  Entry.NumberOfSmbiosStructures = Structures;
  Entry.SmbiosBcdRevision = 0x28;
  // Sealing comes last, because a field changed afterwards would upset the sums.
  SealEntryPoint(Entry);
  return Entry;
}

void SealEntryPoint(SMBIOS_ENTRY_POINT &Entry) {
  constexpr size_t Intermediate = offsetof(SMBIOS_ENTRY_POINT, IntermediateAnchorString);
  // Cleared first so that an old checksum stays out of the sum, which lets an edited entry point
  // be sealed again. If the other bytes sum to 0xF0, the checksum becomes 0x10.
  Entry.IntermediateChecksum = 0;
  Entry.IntermediateChecksum = (uint8_t)(0 - ByteSum(Entry.IntermediateAnchorString, sizeof Entry - Intermediate));
  Entry.EntryPointStructureChecksum = 0;
  Entry.EntryPointStructureChecksum = (uint8_t)(0 - ByteSum(&Entry, sizeof Entry));
}

SMBIOS3_ENTRY_POINT EntryPoint3(uint64_t Address, uint32_t MaximumSize, uint8_t Major, uint8_t Minor) {
  SMBIOS3_ENTRY_POINT Entry = {};
  std::memcpy(Entry.AnchorString, "_SM3_", 5);
  Entry.EntryPointLength = sizeof Entry;
  Entry.MajorVersion = Major;
  Entry.MinorVersion = Minor;
  Entry.EntryPointRevision = 1;
  Entry.TableMaximumSize = MaximumSize;
  Entry.TableAddress = Address;
  // The checksum field is still zero from the initialisation when the sum is taken.
  Entry.EntryPointStructureChecksum = (uint8_t)(0 - ByteSum(&Entry, sizeof Entry));
  return Entry;
}

PlacedTable PlaceTable(sim::Firmware &Fw, const std::vector<uint8_t> &Table, uint16_t Structures,
                       std::optional<uint16_t> TableLength, bool Publish) {
  // The table goes first because the entry point needs its address, which fits 32 bits below 4
  // GiB.
  auto *Placed = static_cast<uint8_t *>(Fw.PlaceBelow4G(Table.data(), Table.size()));
  const SMBIOS_ENTRY_POINT Entry =
      EntryPoint2((uint32_t)(uintptr_t)Placed, TableLength.value_or((uint16_t)Table.size()), Structures);
  auto *EntryPoint = static_cast<SMBIOS_ENTRY_POINT *>(Fw.PlaceBelow4G(&Entry, sizeof Entry));
  if (Publish) {
    Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, EntryPoint);
  }
  return {EntryPoint, Placed};
}

ConfigEntries ConfigTableEntries(sim::Firmware &Fw) {
  ConfigEntries Entries;
  const EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = St->ConfigurationTable[Index];
    // The explicit length keeps GUID bytes that are zero from ending the string.
    Entries.emplace_back(std::string(reinterpret_cast<const char *>(&Entry.VendorGuid), sizeof(EFI_GUID)),
                         Entry.VendorTable);
  }
  return Entries;
}

} // namespace support
