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

void CheckFirmwareClean(sim::Firmware &Fw, const char *What) {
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
  if (!Fw.FailedChecks().empty()) {
    const sim::FailedCheck &Check = Fw.FailedChecks().front();
    FuzzFail("%s: argument check failed: %s:%zu %s", What, Check.File.c_str(), (size_t)Check.Line, Check.Expression.c_str());
  }
}

std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}
