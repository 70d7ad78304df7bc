// Loading a machine's SMBIOS tables from a dmidecode dump or a sysfs-style directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/Sim.h"

namespace runner {

enum class EntryPointKind { Smbios2, Smbios3 };

// The structure table where the runner publishes it: below 4 GiB, followed by the zeros that a
// 3.x entry point's maximum size promises, the last served byte right before an unmapped page.
// The loader reads the table straight into it; it is moved, never copied, and unmapped when it
// goes. It may have spare room in front of the table (see sim::MapGuarded), for the index.
class TableBytes {
public:
  TableBytes() = default;
  TableBytes(size_t Length, size_t Served, size_t Spare = 0);
  TableBytes(TableBytes &&Other) noexcept;
  TableBytes &operator=(TableBytes &&Other) noexcept;
  TableBytes(const TableBytes &) = delete;
  TableBytes &operator=(const TableBytes &) = delete;
  ~TableBytes();

  uint8_t *data() { return Memory.Bytes; }
  const uint8_t *data() const { return Memory.Bytes; }
  size_t size() const { return Length; }          // the table's own bytes
  size_t ServedBytes() const { return Served; }   // the table and the zeros behind it
  uint8_t *Spare() const { return Memory.Spare; } // room in front of the table, if any
  size_t SpareBytes() const { return Memory.SpareBytes; }

private:
  sim::GuardedBytes Memory;
  size_t Length = 0, Served = 0;
};

// The tables as the runner will publish them: the entry point's own bytes (its declared length)
// and the structure table in its place. The entry point's table address still holds the value
// from the source; publishing the tables rewrites it.
struct SmbiosTables {
  EntryPointKind Kind = EntryPointKind::Smbios2;
  std::vector<uint8_t> EntryPoint;
  TableBytes Table;
};

// A dump as `dmidecode --dump-bin` writes it: the entry point at offset 0, its table address
// giving the table's offset in the file. Returns the problem as one line, or nothing on success.
// SparePerStructure asks for that much room in front of the table for every structure a 2.x
// entry point declares (the runner's pool keeps BoardId's index records there).
std::optional<std::string> LoadDumpFile(const std::string &Path, SmbiosTables &Tables, size_t SparePerStructure = 0);

// A directory laid out like /sys/firmware/dmi/tables: the entry point in smbios_entry_point,
// the table in DMI. The entry point's table address (a physical address there) is not used.
std::optional<std::string> LoadSysfsDirectory(const std::string &Dir, SmbiosTables &Tables,
                                              size_t SparePerStructure = 0);

// The number of structures a 2.x entry point declares; 0 for a 3.x one, which does not count them.
size_t DeclaredStructures(const SmbiosTables &Tables);

// Byte offset of the table address in each kind of entry point, and its width.
constexpr size_t Smbios2TableAddressOffset = 0x18; // UINT32
constexpr size_t Smbios3TableAddressOffset = 0x10; // UINT64

} // namespace runner
