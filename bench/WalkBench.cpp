// Walk and whole-run benchmarks over synthetic tables of 100, 1,000 and 10,000 structures.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/BenchBoard.h"

namespace {

using Clock = std::chrono::steady_clock;

// ScanStructureTable alone, in quiet mode as AppMain calls it. Releasing the index between
// walks is not timed.
void BM_Walk(benchmark::State &State) {
  const size_t Count = (size_t)State.range(0);
  bench::BenchBoard Board(Count);
  Board.PrepareWalk();
  for (auto _ : State) {
    const auto Start = Clock::now();
    const EFI_STATUS Status = ScanStructureTable(TRUE);
    const auto Stop = Clock::now();
    ReleaseStructureIndex();
    if (Status != EFI_SUCCESS) {
      State.SkipWithError("the walk failed on a well-formed table");
      break;
    }
    State.SetIterationTime(std::chrono::duration<double>(Stop - Start).count());
  }
  State.counters["structures"] = (double)Count;
  State.counters["ns_per_structure"] =
      benchmark::Counter((double)Count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole run as the shell starts it: binding, walk, report, SN.txt and PN.txt on fs0:.
// Clearing the recorded console between runs is not timed.
void BM_WholeRun(benchmark::State &State) {
  const size_t Count = (size_t)State.range(0);
  bench::BenchBoard Board(Count, true, State.range(1) != 0);
  for (auto _ : State) {
    ResetApplicationState();
    Board.Fw.ConOut().Clear();
    Board.Fw.StdErr().Clear();
    const auto Start = Clock::now();
    const EFI_STATUS Status = Board.Fw.RunImage(AppMain);
    const auto Stop = Clock::now();
    if (Status != EFI_SUCCESS) {
      State.SkipWithError("the run failed on a well-formed table");
      break;
    }
    State.SetIterationTime(std::chrono::duration<double>(Stop - Start).count());
  }
  if (!Board.Fw.LiveBlocks().empty()) {
    State.SkipWithError("the run leaked pool blocks");
  }
  State.counters["structures"] = (double)Count;
}

BENCHMARK(BM_Walk)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
// pool:0 on the simulator's checking pool, pool:1 on its lean pool (as boardid-sim runs).
BENCHMARK(BM_WholeRun)
    ->ArgNames({"", "pool"})
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
