// Host files for tests, fuzz targets and benchmarks: temporary directories and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace support {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path &Path);
// Replaces the file with Bytes, creating the directories above it.
void WriteFile(const std::filesystem::path &Path, const std::string &Bytes);
// Every regular file under Dir, by path relative to Dir ("sub/SN.txt"), with its bytes.
std::map<std::string, std::string> FilesUnder(const std::filesystem::path &Dir);

// A fresh directory under the system's temporary directory, removed with everything in it on
// destruction. Prefix names its owner ("boardid-app-XXXXXX") for whoever finds one left over.
class TempDir {
public:
  explicit TempDir(const std::string &Prefix = "boardid");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &Path() const { return Dir; }
  // Files below the directory, by relative name.
  void Write(const std::filesystem::path &Name, const std::string &Bytes) const { WriteFile(Dir / Name, Bytes); }
  std::optional<std::string> Read(const std::filesystem::path &Name) const { return ReadFile(Dir / Name); }
  // Empties the directory, keeping it.
  void Clear() const;

private:
  std::filesystem::path Dir;
};

} // namespace support
