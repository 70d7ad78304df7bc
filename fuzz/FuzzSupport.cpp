// Shared pieces of the fuzz targets: failing loudly and checking the firmware after a step.
#include "fuzz/FuzzSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void FuzzFail(const char *Format, ...) {
  std::va_list Args;
  va_start(Args, Format);
  std::fputs("==fuzz== violation: ", stderr);
  std::vfprintf(stderr, Format, Args);
  std::fputc('\n', stderr);
  va_end(Args);
  std::abort();
}

void CheckFirmwareClean(sim::Firmware &Fw, const char *What, size_t FirstCheck) {
  const std::vector<sim::PoolBlockInfo> Blocks = Fw.LiveBlocks();
  if (!Blocks.empty()) {
    FuzzFail("%s: %zu pool block(s) leaked, the first of %zu bytes", What, Blocks.size(), (size_t)Blocks[0].Size);
  }
  if (Fw.DoubleFrees() != 0) {
    FuzzFail("%s: a pool block was freed twice", What);
  }
  if (Fw.CorruptedBlocks() != 0) {
    FuzzFail("%s: a pool block was written past its end", What);
  }
  if (Fw.OpenFileHandles() != 0) {
    FuzzFail("%s: %zu file handle(s) left open", What, Fw.OpenFileHandles());
  }
  if (Fw.FailedChecks().size() > FirstCheck) {
    const sim::FailedCheck &Check = Fw.FailedChecks()[FirstCheck];
    FuzzFail("%s: argument check failed: %s:%zu %s", What, Check.File.c_str(), (size_t)Check.Line,
             Check.Expression.c_str());
  }
}

size_t PoolBlockSize(sim::Firmware &Fw, const VOID *Address) {
  for (const sim::PoolBlockInfo &Block : Fw.LiveBlocks()) {
    if (Block.Address == Address) {
      return Block.Size;
    }
  }
  return 0;
}
