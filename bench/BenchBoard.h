// A simulated board publishing a synthetic SMBIOS table, shared by the benchmark programs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/BoardId.h"
#include "bench/SyntheticTable.h"
#include "Library/Init.h"
#include "sim/Sim.h"

// Puts every library and application global back to its load-time value (tests/support).
void ResetLibraryState();

namespace bench {

class BenchBoard {
public:
  // Publishes a table of Count structures; with a volume, a fresh temporary directory is fs0:.
  // Lean: the simulator's lean pool (accounting kept, no fills, guards or quarantine).
  explicit BenchBoard(size_t Count, bool WithVolume = false, bool Lean = false) {
    Fw.SetLeanPool(Lean);
    const std::vector<uint8_t> Table = SyntheticTable(Count);
    auto *Placed = static_cast<uint8_t *>(Fw.PlaceBelow4G(Table.data(), Table.size()));
    SMBIOS_ENTRY_POINT Entry = EntryPointFor(Table, Count);
    Entry.TableAddress = (uint32_t)(uintptr_t)Placed;
    SealEntryPoint(Entry);
    Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, Fw.PlaceBelow4G(&Entry, sizeof Entry));
    if (WithVolume) {
      Root = std::filesystem::temp_directory_path() /
             ("boardid-bench-" + std::to_string(::getpid()) + "-" + std::to_string(Count));
      std::filesystem::remove_all(Root);
      std::filesystem::create_directories(Root);
      Fw.AddVolume(u"fs0:", Root);
    }
    ResetLibraryState();
  }
  ~BenchBoard() {
    ResetLibraryState();
    if (!Root.empty()) {
      std::filesystem::remove_all(Root);
    }
  }
  BenchBoard(const BenchBoard &) = delete;
  BenchBoard &operator=(const BenchBoard &) = delete;

  // The state AppMain has reached just before its walk: library started, entry point found.
  void PrepareWalk() {
    ResetLibraryState();
    LibStartup(Fw.ImageHandle(), Fw.SystemTable());
    if (EFI_ERROR(LocateSmbiosEntryPoint())) {
      Die("the synthetic entry point was not found");
    }
  }

  [[noreturn]] static void Die(const char *Problem) {
    std::fprintf(stderr, "bench: %s\n", Problem);
    std::exit(2);
  }

  sim::Firmware Fw;
  std::filesystem::path Root;
};

} // namespace bench
