// Shared pieces of the fuzz targets: failing loudly and checking the firmware after a step.
#include "fuzz/FuzzSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Library/Init.h"

void FuzzFail(const char *Format, ...) {
  std::va_list Args;
  va_start(Args, Format);
  std::fputs("==fuzz== violation: ", stderr);
  std::vfprintf(stderr, Format, Args);
  std::fputc('\n', stderr);
  va_end(Args);
  std::abort();
}

sim::Firmware *StartFuzzBoard(void (*Prepare)(sim::Firmware &)) {
  // Never freed here: the caller gets the raw pointer, and the board must outlive every later
  // library call.
  sim::Firmware *Board = new sim::Firmware();
  Board->InstallCheckReporter();
  if (Prepare != nullptr) {
    Prepare(*Board);
  }
  ResetApplicationState();
  LibStartup(Board->ImageHandle(), Board->SystemTable());
  return Board;
}

void CheckFirmwareClean(sim::Firmware &Fw, const char *What) {
  const std::vector<std::string> Problems = Fw.Problems();
  if (Problems.empty()) {
    return;
  }
  // FuzzFail does not return, so the later problems are printed first; with three problems, 1 and
  // 2 appear here and 0 becomes the violation.
  for (size_t Index = 1; Index < Problems.size(); ++Index) {
    std::fprintf(stderr, "==fuzz== also: %s\n", Problems[Index].c_str());
  }
  FuzzFail("%s: %s", What, Problems[0].c_str());
}

size_t PoolBlockSize(sim::Firmware &Fw, const VOID *Address) {
  for (const sim::PoolBlockInfo &Block : Fw.LiveBlocks()) {
    // Only a block's exact start matches. A pointer inside a block gives 0, which fails a caller's
    // check for at least one byte.
    if (Block.Address == Address) {
      return Block.Size;
    }
  }
  return 0;
}
