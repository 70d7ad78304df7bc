// A simulated board publishing a synthetic SMBIOS table, shared by the benchmark programs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/BoardId.h"
#include "Library/Init.h"
#include "sim/Sim.h"
#include "tests/support/HostFiles.h"
#include "tests/support/ApplicationState.h"
#include "tests/support/SmbiosTable.h"

namespace bench {

class BenchBoard {
public:
  // Publishes a table of Count structures; with a volume, a fresh temporary directory is fs0:.
  // Lean: the simulator's lean pool (accounting kept, no fills, guards or quarantine).
  explicit BenchBoard(size_t Count, bool WithVolume = false, bool Lean = false) {
    Fw.SetLeanPool(Lean);
    const std::vector<uint8_t> Table = support::SyntheticTable(Count);
    support::PlaceTable(Fw, Table, (uint16_t)Count);
    if (WithVolume) {
      Volume.emplace("boardid-bench");
      Root = Volume->Path();
      Fw.AddVolume(u"fs0:", Root);
    }
    ResetApplicationState();
  }
  ~BenchBoard() { ResetApplicationState(); }
  BenchBoard(const BenchBoard &) = delete;
  BenchBoard &operator=(const BenchBoard &) = delete;

  // The state AppMain has reached just before its walk: library started, entry point found.
  void PrepareWalk() {
    ResetApplicationState();
    LibStartup(Fw.ImageHandle(), Fw.SystemTable());
    if (EFI_ERROR(LocateSmbiosEntryPoint())) {
      Die("the synthetic entry point was not found");
    }
  }

  [[noreturn]] static void Die(const char *Problem) {
    std::fprintf(stderr, "bench: %s\n", Problem);
    std::exit(2);
  }

  std::optional<support::TempDir> Volume; // fs0: when asked for, removed with the board
  sim::Firmware Fw;
  std::filesystem::path Root;
};

} // namespace bench
