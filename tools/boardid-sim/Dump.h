// Loading a machine's SMBIOS tables from a dmidecode dump or a sysfs-style directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runner {

enum class EntryPointKind { Smbios2, Smbios3 };

// The tables as the runner will publish them: the entry point's own bytes (its declared length)
// and the structure table's bytes. The entry point's table address still holds the value from
// the source; placing the tables rewrites it.
struct SmbiosTables {
  EntryPointKind Kind = EntryPointKind::Smbios2;
  std::vector<uint8_t> EntryPoint;
  std::vector<uint8_t> Table;
};

// A dump as `dmidecode --dump-bin` writes it: the entry point at offset 0, its table address
// giving the table's offset in the file. Returns the problem as one line, or nothing on success.
std::optional<std::string> LoadDumpFile(const std::string &Path, SmbiosTables &Tables);

// A directory laid out like /sys/firmware/dmi/tables: the entry point in smbios_entry_point,
// the table in DMI. The entry point's table address (a physical address there) is not used.
std::optional<std::string> LoadSysfsDirectory(const std::string &Dir, SmbiosTables &Tables);

// Byte offset of the table address in each kind of entry point, and its width.
constexpr size_t Smbios2TableAddressOffset = 0x18; // UINT32
constexpr size_t Smbios3TableAddressOffset = 0x10; // UINT64

} // namespace runner
