// make-dump COUNT FILE: writes a synthetic table of COUNT structures as a 'dmidecode --dump-bin' file.
//
// The layout is the one the runner and the reference decoder both read: the 2.x entry point at
// offset 0, padded to 0x20, and the structure table right after it, the entry point's table
// address holding that offset (0x20).
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <vector>

#include "tests/support/SmbiosTable.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-dump COUNT FILE\n");
    return 2;
  }
  const long Count = std::strtol(argv[1], nullptr, 10);
  const std::vector<uint8_t> Table = support::SyntheticTable(Count < 2 ? 2 : (size_t)Count);
  if (Count < 2 || Table.size() > 0xFFFF) {
    std::fprintf(stderr, "make-dump: COUNT must be 2 to 10900 (a 2.x table holds at most 65535 bytes)\n");
    return 2;
  }
  constexpr uint32_t TableOffset = 0x20;
  const SMBIOS_ENTRY_POINT Entry = support::EntryPoint2(TableOffset, (uint16_t)Table.size(), (uint16_t)Count);

  std::vector<uint8_t> File(TableOffset, 0);
  std::memcpy(File.data(), &Entry, sizeof Entry);
  File.insert(File.end(), Table.begin(), Table.end());
  FILE *Out = std::fopen(argv[2], "wb");
  if (!Out || std::fwrite(File.data(), 1, File.size(), Out) != File.size() || std::fclose(Out) != 0) {
    std::fprintf(stderr, "make-dump: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
