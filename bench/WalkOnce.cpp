// walk-once COUNT [--no-walk]: one walk of a synthetic table, for instruction counts under callgrind.
//
// Under valgrind --tool=callgrind --toggle-collect='ScanStructureTable*' only the walk (and
// what it calls) is counted. --no-walk does all the same set-up without the walk, so the
// walk's share can also be had by differencing two whole-program counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/BenchBoard.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--no-walk") != 0)) {
    std::fprintf(stderr, "usage: walk-once COUNT [--no-walk]\n");
    return 2;
  }
  const long Count = std::strtol(argv[1], nullptr, 10);
  if (Count < 2 || Count > 10900) {
    std::fprintf(stderr, "walk-once: COUNT must be 2 to 10900 (a 2.x table holds at most 65535 bytes)\n");
    return 2;
  }
  bench::BenchBoard Board((size_t)Count);
  Board.PrepareWalk();
  if (argc == 3) {
    return 0;
  }
  const EFI_STATUS Status = ScanStructureTable(TRUE);
  ReleaseStructureIndex();
  if (Status != EFI_SUCCESS) {
    std::fprintf(stderr, "walk-once: the walk failed with 0x%llx\n", (unsigned long long)Status);
    return 1;
  }
  return 0;
}
