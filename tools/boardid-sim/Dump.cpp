// Loading SMBIOS tables from files, with every length checked before a byte is trusted.
#include "tools/boardid-sim/Dump.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include "efi/Smbios.h"

namespace runner {
namespace {

// A dump is a few KiB; the cap only keeps a mistaken --dump /dev/zero from reading forever.
constexpr size_t MaxFileSize = 16u << 20;

// Reads straight into Bytes, sized from the file's length (plus one byte, so that the read
// that finds the end needs no growth): no bounce buffer, and the bytes are copied once. A file
// whose length is not known in advance (sysfs may say 4096 or 0) grows the buffer as needed.
std::optional<std::string> ReadWholeFile(const std::string &Path, std::vector<uint8_t> &Bytes) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return "cannot read " + Path + ": " + std::strerror(errno);
  }
  struct stat Info;
  const bool SizeKnown = fstat(Fd, &Info) == 0 && Info.st_size > 0 && (uint64_t)Info.st_size <= MaxFileSize;
  Bytes.resize(SizeKnown ? (size_t)Info.st_size + 1 : 4096);
  size_t Used = 0;
  for (;;) {
    if (Used == Bytes.size()) {
      Bytes.resize(Bytes.size() * 2);
    }
    ssize_t Got = read(Fd, Bytes.data() + Used, Bytes.size() - Used);
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got < 0) {
      int Error = errno;
      close(Fd);
      Bytes.clear();
      return "cannot read " + Path + ": " + std::strerror(Error);
    }
    if (Got == 0) {
      break;
    }
    Used += (size_t)Got;
    if (Used > MaxFileSize) {
      close(Fd);
      Bytes.clear();
      return Path + " is larger than 16 MiB, which no SMBIOS dump is";
    }
  }
  close(Fd);
  Bytes.resize(Used);
  return std::nullopt;
}

template <typename T> T ReadLittleEndian(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value = 0;
  for (size_t I = sizeof(T); I-- > 0;) {
    Value = (T)((Value << 8) | Bytes[Offset + I]);
  }
  return Value;
}

// What the entry point says about the table.
struct EntryPointInfo {
  EntryPointKind Kind;
  size_t Length;         // the entry point's declared length
  uint64_t TableAddress; // in a dump: the table's offset in the file
  uint64_t TableLength;  // 2.x: the exact length; 3.x: a maximum
};

// Checks the anchor and the declared length against the bytes available. Lengths outside the
// accepted ranges are refused rather than guessed at: 0x1E-0x20 for _SM_ (0x1F is standard,
// 0x1E was printed in an early revision of the standard and used by firmware of that time,
// 0x20 is found on old Dell machines) and 0x18-0x20 for _SM3_.
std::optional<std::string> ParseEntryPoint(const std::string &Source, const std::vector<uint8_t> &Bytes,
                                           EntryPointInfo &Info) {
  auto TooShort = [&](size_t Needed, const char *What) {
    return Source + " is too short for " + What + " (" + std::to_string(Bytes.size()) + " bytes, need " +
           std::to_string(Needed) + ")";
  };
  if (Bytes.size() >= 4 && std::memcmp(Bytes.data(), "_SM_", 4) == 0) {
    if (Bytes.size() < 6) {
      return TooShort(6, "an SMBIOS entry point");
    }
    size_t Length = Bytes[5];
    if (Length < 0x1E || Length > 0x20) {
      return Source + ": _SM_ entry point length " + std::to_string(Length) + " is not between 30 and 32";
    }
    if (Bytes.size() < Length) {
      return TooShort(Length, "its _SM_ entry point");
    }
    Info = {EntryPointKind::Smbios2, Length, ReadLittleEndian<uint32_t>(Bytes, Smbios2TableAddressOffset),
            ReadLittleEndian<uint16_t>(Bytes, offsetof(SMBIOS_ENTRY_POINT, TableLength))};
    return std::nullopt;
  }
  if (Bytes.size() >= 5 && std::memcmp(Bytes.data(), "_SM3_", 5) == 0) {
    if (Bytes.size() < 7) {
      return TooShort(7, "an SMBIOS entry point");
    }
    size_t Length = Bytes[6];
    if (Length < sizeof(SMBIOS3_ENTRY_POINT) || Length > 0x20) {
      return Source + ": _SM3_ entry point length " + std::to_string(Length) + " is not between 24 and 32";
    }
    if (Bytes.size() < Length) {
      return TooShort(Length, "its _SM3_ entry point");
    }
    Info = {EntryPointKind::Smbios3, Length, ReadLittleEndian<uint64_t>(Bytes, Smbios3TableAddressOffset),
            ReadLittleEndian<uint32_t>(Bytes, offsetof(SMBIOS3_ENTRY_POINT, TableMaximumSize))};
    return std::nullopt;
  }
  if (Bytes.size() < 5) {
    return TooShort(5, "an SMBIOS entry point");
  }
  return Source + " does not start with an SMBIOS entry point anchor (_SM_ or _SM3_)";
}

// Takes the table from Bytes at Offset. A 2.x entry point gives the exact length, which must be
// there in full. A 3.x entry point gives only a maximum, so a shorter table is what the machine
// had (the structures end before it); the table then runs to the end of the bytes. On success
// Bytes becomes the table: its bytes are moved to the front in place, not copied to a new buffer.
std::optional<std::string> TakeTable(const std::string &Source, const EntryPointInfo &Info, std::vector<uint8_t> &Bytes,
                                     uint64_t Offset, SmbiosTables &Tables) {
  if (Offset > Bytes.size()) {
    return Source + ": the structure table offset " + std::to_string(Offset) + " lies beyond its end (" +
           std::to_string(Bytes.size()) + " bytes)";
  }
  uint64_t Available = Bytes.size() - Offset;
  uint64_t Length = Info.TableLength;
  if (Info.Kind == EntryPointKind::Smbios3 && Length > Available) {
    Length = Available;
  }
  if (Length > Available) {
    return Source + ": the structure table (offset " + std::to_string(Offset) + ", " + std::to_string(Length) +
           " bytes) runs past its end (" + std::to_string(Bytes.size()) + " bytes)";
  }
  // An empty table has no room for even the End-of-Table structure; no firmware publishes one.
  if (Length == 0) {
    return Source + ": the entry point declares an empty structure table";
  }
  Tables.Kind = Info.Kind;
  Bytes.erase(Bytes.begin(), Bytes.begin() + (ptrdiff_t)Offset);
  Bytes.resize(Length);
  Tables.Table = std::move(Bytes);
  return std::nullopt;
}

} // namespace

std::optional<std::string> LoadDumpFile(const std::string &Path, SmbiosTables &Tables) {
  std::vector<uint8_t> Bytes;
  if (auto Problem = ReadWholeFile(Path, Bytes)) {
    return Problem;
  }
  EntryPointInfo Info;
  if (auto Problem = ParseEntryPoint(Path, Bytes, Info)) {
    return Problem;
  }
  std::vector<uint8_t> EntryPoint(Bytes.begin(), Bytes.begin() + Info.Length);
  if (auto Problem = TakeTable(Path, Info, Bytes, Info.TableAddress, Tables)) {
    return Problem;
  }
  Tables.EntryPoint = std::move(EntryPoint);
  return std::nullopt;
}

std::optional<std::string> LoadSysfsDirectory(const std::string &Dir, SmbiosTables &Tables) {
  std::string EntryPointPath = Dir + "/smbios_entry_point", TablePath = Dir + "/DMI";
  std::vector<uint8_t> EntryPointBytes, TableBytes;
  if (auto Problem = ReadWholeFile(EntryPointPath, EntryPointBytes)) {
    return Problem;
  }
  if (auto Problem = ReadWholeFile(TablePath, TableBytes)) {
    return Problem;
  }
  EntryPointInfo Info;
  if (auto Problem = ParseEntryPoint(EntryPointPath, EntryPointBytes, Info)) {
    return Problem;
  }
  if (auto Problem = TakeTable(TablePath, Info, TableBytes, 0, Tables)) {
    return Problem;
  }
  Tables.EntryPoint.assign(EntryPointBytes.begin(), EntryPointBytes.begin() + Info.Length);
  return std::nullopt;
}

} // namespace runner
