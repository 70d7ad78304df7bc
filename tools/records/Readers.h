// Where a stick's records come from: a record file, a mounted stick's root, or a stick's image or device read in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace records {

struct InputFile {
  std::string Name; // as the summary names it: the path given, or STICK:BOARDS1.TSV
  std::string Bytes;
};

// One PATH of an import: a file is one record file; a stick (a directory or an image) is every
// record file in its root (BOARDS.TSV, then BOARDS1.TSV, BOARDS2.TSV ... that a board writes to
// when it finds another header in the one before).
struct Input {
  std::string Name;
  bool Stick = false;
  // BOARDID.CFG in the stick's root: a BoardId stick, which has no record until its first board.
  bool Choices = false;
  std::vector<InputFile> Files;
};

// Reads PATH, never writing to it; nullopt with Why (one line) when it cannot be read.
std::optional<Input> ReadInput(const std::string &Path, std::string &Why);

// Up to Limit bytes from the start of a file or device, without reading the rest; nullopt with
// Why ("cannot be read (REASON)") when it cannot be opened or read.
std::optional<std::string> ReadBytes(const std::string &Path, size_t Limit, std::string &Why);

// BOARDS.TSV, or BOARDS<digits>.TSV, in any case (FAT keeps names case-insensitive): the number
// after BOARDS (0 for BOARDS.TSV), or nullopt for any other name.
std::optional<uint64_t> RecordFileNumber(std::string_view Name);

// Where the FAT volume of an image starts, in bytes: the first FAT or EFI system partition of its
// partition table (MBR, or GPT behind a protective MBR), or 0 for a volume without one. Head is
// the image's first bytes (its first MiB, or all of a smaller image); nullopt with Why when no
// FAT volume is found there.
std::optional<uint64_t> FatVolumeOffset(std::string_view Head, std::string &Why);

} // namespace records
