// Loading SMBIOS tables from files, with every length checked before a byte is trusted.
#include "tools/boardid-sim/Dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "efi/Smbios.h"

namespace runner {
namespace {

// A dump is a few KiB; the cap only keeps a mistaken --dump /dev/zero from reading forever.
constexpr size_t MaxFileSize = 16u << 20;
// The most table memory served behind a 3.x entry point: as much as the largest dump file.
constexpr size_t MaxServedTableBytes = 16u << 20;
// The longest entry point of either kind.
constexpr size_t MaxEntryPointBytes = 0x20;

// The bytes of one file. A regular file is read where each piece is wanted (the entry point into
// a small buffer, the table straight into its place), after one look at its length: no bounce
// buffer, no copy. Anything else (a pipe, a device) is read whole first, and so is a file whose
// length is not known in advance (sysfs may say 4096 or 0) or turns out shorter than it said.
class FileBytes {
public:
  explicit FileBytes(std::string Name) : Path(std::move(Name)) {}
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;
  ~FileBytes() { CloseFile(); }

  std::optional<std::string> Open() {
    Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
      return CannotRead(errno);
    }
    struct stat Info;
    if (fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && Info.st_size > 0 && (uint64_t)Info.st_size <= MaxFileSize) {
      Length = (uint64_t)Info.st_size;
      return std::nullopt;
    }
    return ReadWhole();
  }

  // Reads the file whole from its start (pread leaves the file position there), sized from its
  // length where one was given (plus one byte, so that the read that finds the end needs no
  // growth).
  std::optional<std::string> ReadWhole() {
    Bytes.resize(Length != 0 && !Whole ? Length + 1 : 4096);
    Whole = true;
    Short = false;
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
        return CannotRead(errno);
      }
      if (Got == 0) {
        break;
      }
      Used += (size_t)Got;
      if (Used > MaxFileSize) {
        CloseFile();
        return Path + " is larger than 16 MiB, which no SMBIOS dump is";
      }
    }
    CloseFile();
    Bytes.resize(Used);
    Length = Used;
    return std::nullopt;
  }

  // Count bytes at Offset, which lie within Size(), to To. A regular file that ends before
  // them is marked Short: the caller reads it whole and starts again.
  std::optional<std::string> Read(uint64_t Offset, size_t Count, uint8_t *To) {
    if (Whole) {
      std::memcpy(To, Bytes.data() + Offset, Count);
      return std::nullopt;
    }
    for (size_t Done = 0; Done < Count;) {
      ssize_t Got = pread(Fd, To + Done, Count - Done, (off_t)(Offset + Done));
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0) {
        return CannotRead(errno);
      }
      if (Got == 0) {
        Short = true;
        return Path + " ends before the length it gave";
      }
      Done += (size_t)Got;
    }
    return std::nullopt;
  }

  const std::string &Name() const { return Path; }
  uint64_t Size() const { return Length; }
  bool EndedShort() const { return Short; }

private:
  std::string CannotRead(int Error) {
    CloseFile();
    Bytes.clear();
    return "cannot read " + Path + ": " + std::strerror(Error);
  }

  void CloseFile() {
    if (Fd >= 0) {
      close(Fd);
    }
    Fd = -1;
  }

  std::string Path;
  int Fd = -1;
  uint64_t Length = 0;
  bool Whole = false;
  bool Short = false;
  std::vector<uint8_t> Bytes; // the whole file, once it was read whole
};

template <typename T> T ReadLittleEndian(const uint8_t *Bytes, size_t Offset) {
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
  size_t Structures;     // 2.x: the number of structures; 3.x: 0, it does not count them
};

// Checks the anchor and the declared length against the Size bytes of the source, of which
// Head holds the first (up to MaxEntryPointBytes). Lengths outside the accepted ranges are
// refused rather than guessed at: 0x1E-0x20 for _SM_ (0x1F is standard, 0x1E was printed in an
// early revision of the standard and used by firmware of that time, 0x20 is found on old Dell
// machines) and 0x18-0x20 for _SM3_.
std::optional<std::string> ParseEntryPoint(const std::string &Source, const uint8_t *Head, uint64_t Size,
                                           EntryPointInfo &Info) {
  auto TooShort = [&](size_t Needed, const char *What) {
    return Source + " is too short for " + What + " (" + std::to_string(Size) + " bytes, need " +
           std::to_string(Needed) + ")";
  };
  if (Size >= 4 && std::memcmp(Head, "_SM_", 4) == 0) {
    if (Size < 6) {
      return TooShort(6, "an SMBIOS entry point");
    }
    size_t Length = Head[5];
    if (Length < 0x1E || Length > 0x20) {
      return Source + ": _SM_ entry point length " + std::to_string(Length) + " is not between 30 and 32";
    }
    if (Size < Length) {
      return TooShort(Length, "its _SM_ entry point");
    }
    Info = {EntryPointKind::Smbios2, Length, ReadLittleEndian<uint32_t>(Head, Smbios2TableAddressOffset),
            ReadLittleEndian<uint16_t>(Head, offsetof(SMBIOS_ENTRY_POINT, TableLength)),
            ReadLittleEndian<uint16_t>(Head, offsetof(SMBIOS_ENTRY_POINT, NumberOfSmbiosStructures))};
    return std::nullopt;
  }
  if (Size >= 5 && std::memcmp(Head, "_SM3_", 5) == 0) {
    if (Size < 7) {
      return TooShort(7, "an SMBIOS entry point");
    }
    size_t Length = Head[6];
    if (Length < sizeof(SMBIOS3_ENTRY_POINT) || Length > 0x20) {
      return Source + ": _SM3_ entry point length " + std::to_string(Length) + " is not between 24 and 32";
    }
    if (Size < Length) {
      return TooShort(Length, "its _SM3_ entry point");
    }
    Info = {EntryPointKind::Smbios3, Length, ReadLittleEndian<uint64_t>(Head, Smbios3TableAddressOffset),
            ReadLittleEndian<uint32_t>(Head, offsetof(SMBIOS3_ENTRY_POINT, TableMaximumSize)), 0};
    return std::nullopt;
  }
  if (Size < 5) {
    return TooShort(5, "an SMBIOS entry point");
  }
  return Source + " does not start with an SMBIOS entry point anchor (_SM_ or _SM3_)";
}

// Takes the table from Body at Offset. A 2.x entry point gives the exact length, which must be
// there in full. A 3.x entry point gives only a maximum, so a shorter table is what the machine
// had (the structures end before it); the table then runs to the end of the bytes, and zeros
// follow it up to the maximum (at most MaxServedTableBytes in all): a reader may walk that far
// (the bridge does, looking for the End-of-Table structure), and zeros are the usual fill
// behind a table. The bytes are read straight into the table's place.
std::optional<std::string> TakeTable(const EntryPointInfo &Info, FileBytes &Body, uint64_t Offset,
                                     size_t SparePerStructure, SmbiosTables &Tables) {
  const std::string &Source = Body.Name();
  const uint64_t Size = Body.Size();
  if (Offset > Size) {
    return Source + ": the structure table offset " + std::to_string(Offset) + " lies beyond its end (" +
           std::to_string(Size) + " bytes)";
  }
  uint64_t Available = Size - Offset;
  uint64_t Length = Info.TableLength;
  if (Info.Kind == EntryPointKind::Smbios3 && Length > Available) {
    Length = Available;
  }
  if (Length > Available) {
    return Source + ": the structure table (offset " + std::to_string(Offset) + ", " + std::to_string(Length) +
           " bytes) runs past its end (" + std::to_string(Size) + " bytes)";
  }
  // An empty table has no room for even the End-of-Table structure; no firmware publishes one.
  if (Length == 0) {
    return Source + ": the entry point declares an empty structure table";
  }
  size_t Served = (size_t)Length;
  if (Info.Kind == EntryPointKind::Smbios3) {
    Served = std::max(Served, (size_t)std::min<uint64_t>(Info.TableLength, MaxServedTableBytes));
  }
  TableBytes Table((size_t)Length, Served, Info.Structures * SparePerStructure);
  if (auto Problem = Body.Read(Offset, (size_t)Length, Table.data())) {
    return Problem;
  }
  Tables.Kind = Info.Kind;
  Tables.Table = std::move(Table);
  return std::nullopt;
}

// The entry point from the start of Head, the table from Body: at the entry point's table
// address in a dump (Head and Body are then the same file), at its start in a sysfs directory.
std::optional<std::string> TakeTables(FileBytes &Head, FileBytes &Body, bool TableAtAddress, size_t SparePerStructure,
                                      SmbiosTables &Tables) {
  uint8_t Bytes[MaxEntryPointBytes];
  if (auto Problem = Head.Read(0, (size_t)std::min<uint64_t>(Head.Size(), sizeof Bytes), Bytes)) {
    return Problem;
  }
  EntryPointInfo Info{};
  if (auto Problem = ParseEntryPoint(Head.Name(), Bytes, Head.Size(), Info)) {
    return Problem;
  }
  if (auto Problem = TakeTable(Info, Body, TableAtAddress ? Info.TableAddress : 0, SparePerStructure, Tables)) {
    return Problem;
  }
  Tables.EntryPoint.assign(Bytes, Bytes + Info.Length);
  return std::nullopt;
}

// TakeTables, once more after reading whole a file that ended before the length it gave.
std::optional<std::string> LoadTables(FileBytes &Head, FileBytes &Body, bool TableAtAddress, size_t SparePerStructure,
                                      SmbiosTables &Tables) {
  auto Problem = TakeTables(Head, Body, TableAtAddress, SparePerStructure, Tables);
  if (!Head.EndedShort() && !Body.EndedShort()) {
    return Problem;
  }
  for (FileBytes *File : {&Head, &Body}) {
    if (File->EndedShort()) {
      if (auto ReadProblem = File->ReadWhole()) {
        return ReadProblem;
      }
    }
  }
  return TakeTables(Head, Body, TableAtAddress, SparePerStructure, Tables);
}

} // namespace

TableBytes::TableBytes(size_t TableLength, size_t ServedLength, size_t Spare)
    : Memory(sim::MapGuarded(ServedLength, true, TableLength, "the SMBIOS structure table", Spare)),
      Length(TableLength), Served(ServedLength) {}

TableBytes::TableBytes(TableBytes &&Other) noexcept
    : Memory(std::exchange(Other.Memory, {})), Length(std::exchange(Other.Length, 0)),
      Served(std::exchange(Other.Served, 0)) {}

TableBytes &TableBytes::operator=(TableBytes &&Other) noexcept {
  if (this != &Other) {
    sim::UnmapGuarded(Memory);
    Memory = std::exchange(Other.Memory, {});
    Length = std::exchange(Other.Length, 0);
    Served = std::exchange(Other.Served, 0);
  }
  return *this;
}

TableBytes::~TableBytes() { sim::UnmapGuarded(Memory); }

size_t DeclaredStructures(const SmbiosTables &Tables) {
  constexpr size_t CountAt = offsetof(SMBIOS_ENTRY_POINT, NumberOfSmbiosStructures);
  if (Tables.Kind != EntryPointKind::Smbios2 || Tables.EntryPoint.size() < CountAt + 2) {
    return 0;
  }
  return ReadLittleEndian<uint16_t>(Tables.EntryPoint.data(), CountAt);
}

std::optional<std::string> LoadDumpFile(const std::string &Path, SmbiosTables &Tables, size_t SparePerStructure) {
  FileBytes Dump(Path);
  if (auto Problem = Dump.Open()) {
    return Problem;
  }
  return LoadTables(Dump, Dump, true, SparePerStructure, Tables);
}

std::optional<std::string> LoadSysfsDirectory(const std::string &Dir, SmbiosTables &Tables, size_t SparePerStructure) {
  FileBytes EntryPoint(Dir + "/smbios_entry_point"), Table(Dir + "/DMI");
  if (auto Problem = EntryPoint.Open()) {
    return Problem;
  }
  if (auto Problem = Table.Open()) {
    return Problem;
  }
  return LoadTables(EntryPoint, Table, false, SparePerStructure, Tables);
}

} // namespace runner
