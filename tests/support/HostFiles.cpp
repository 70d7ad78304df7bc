// Host files for tests, fuzz targets and benchmarks: temporary directories and whole-file reads and writes.
#include "tests/support/HostFiles.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace support {

std::optional<std::string> ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return std::nullopt;
  }
  std::ostringstream Bytes;
  Bytes << In.rdbuf();
  return Bytes.str();
}

void WriteFile(const std::filesystem::path &Path, const std::string &Bytes) {
  if (Path.has_parent_path()) {
    std::filesystem::create_directories(Path.parent_path());
  }
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), (std::streamsize)Bytes.size());
}

std::map<std::string, std::string> FilesUnder(const std::filesystem::path &Dir) {
  std::map<std::string, std::string> Files;
  for (const auto &Entry : std::filesystem::recursive_directory_iterator(Dir)) {
    if (Entry.is_regular_file()) {
      Files[std::filesystem::relative(Entry.path(), Dir).string()] = ReadFile(Entry.path()).value_or("");
    }
  }
  return Files;
}

TempDir::TempDir(const std::string &Prefix) {
  std::string Pattern = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
  if (!mkdtemp(Pattern.data())) {
    // Nothing a test could do without it; say why rather than fail later on an empty path.
    std::perror("mkdtemp");
    std::abort();
  }
  Dir = Pattern;
}

TempDir::~TempDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(Dir, Ignored);
}

void TempDir::Clear() const {
  for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
    std::filesystem::remove_all(Entry.path());
  }
}

} // namespace support
