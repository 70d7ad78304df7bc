// The format engine against the C library: FormatToBuffer, swprintf and snprintf on the same texts.
//
// The engine's directives map to printf's as: %d -> %d, %x -> %X (the engine's hex is upper
// case), %04x -> %04X, %X -> %08X (eight digits, zero padded), %s (CHAR16) -> %ls in swprintf
// and %s of the same text as bytes in snprintf, %a (CHAR8) -> %s. Before timing, every case is
// checked to produce the same text in all three, so that the three do the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bench/BenchBoard.h"
#include "Library/IO.h"

namespace {

constexpr size_t BufferChars = 256;

const CHAR16 VersionText16[] = u"Rev 1.02 BENCH";
const wchar_t VersionTextWide[] = L"Rev 1.02 BENCH";
const char VersionText8[] = "Rev 1.02 BENCH";
const char SerialText[] = "BENCH-SN-0001";

enum Case { Decimal, Hex, String, Mixed };

// The three forms of one case's call, each writing into its own buffer. Never inlined, so that
// callgrind can count each one's instructions (--toggle-collect='*RunEngine*').
[[gnu::noinline]] UINTN RunEngine(Case Which, CHAR16 *Out) {
  const UINTN Size = BufferChars * sizeof(CHAR16);
  switch (Which) {
    case Decimal:
      return FormatToBuffer(Out, Size, u"Index %d Length %d", 9876, -1234567);
    case Hex:
      return FormatToBuffer(Out, Size, u"Handle %x Address %X", 0xFEFFu, 0x000F0000u);
    case String:
      return FormatToBuffer(Out, Size, u"Version '%s' Serial '%a'", VersionText16, SerialText);
    case Mixed:
      return FormatToBuffer(Out, Size, u"Index %2d Type %2d Handle %04x Address %X Length %d (%d+%d) '%a'", 7, 2, 0x1Fu,
                            0x000F1234u, 39, 15, 24, SerialText);
  }
  return 0;
}

[[gnu::noinline]] int RunWide(Case Which, wchar_t *Out) {
  switch (Which) {
    case Decimal:
      return std::swprintf(Out, BufferChars, L"Index %d Length %d", 9876, -1234567);
    case Hex:
      return std::swprintf(Out, BufferChars, L"Handle %X Address %08X", 0xFEFFu, 0x000F0000u);
    case String:
      return std::swprintf(Out, BufferChars, L"Version '%ls' Serial '%s'", VersionTextWide, SerialText);
    case Mixed:
      return std::swprintf(Out, BufferChars, L"Index %2d Type %2d Handle %04X Address %08X Length %d (%d+%d) '%s'", 7,
                           2, 0x1Fu, 0x000F1234u, 39, 15, 24, SerialText);
  }
  return 0;
}

[[gnu::noinline]] int RunNarrow(Case Which, char *Out) {
  switch (Which) {
    case Decimal:
      return std::snprintf(Out, BufferChars, "Index %d Length %d", 9876, -1234567);
    case Hex:
      return std::snprintf(Out, BufferChars, "Handle %X Address %08X", 0xFEFFu, 0x000F0000u);
    case String:
      return std::snprintf(Out, BufferChars, "Version '%s' Serial '%s'", VersionText8, SerialText);
    case Mixed:
      return std::snprintf(Out, BufferChars, "Index %2d Type %2d Handle %04X Address %08X Length %d (%d+%d) '%s'", 7, 2,
                           0x1Fu, 0x000F1234u, 39, 15, 24, SerialText);
  }
  return 0;
}

// The engine needs the library started on a firmware for its two pool blocks per call.
bench::BenchBoard &Board() {
  static bench::BenchBoard *Shared = [] {
    auto *Made = new bench::BenchBoard(2);
    LibStartup(Made->Fw.ImageHandle(), Made->Fw.SystemTable());
    return Made;
  }();
  return *Shared;
}

// Stops the program when the three forms of a case do not give the same text.
void CheckSameText(Case Which) {
  Board();
  CHAR16 Engine[BufferChars];
  wchar_t Wide[BufferChars];
  char Narrow[BufferChars];
  RunEngine(Which, Engine);
  RunWide(Which, Wide);
  RunNarrow(Which, Narrow);
  std::string FromEngine, FromWide;
  for (const CHAR16 *C = Engine; *C; ++C) {
    FromEngine += (char)*C;
  }
  for (const wchar_t *C = Wide; *C; ++C) {
    FromWide += (char)*C;
  }
  if (FromEngine != Narrow || FromWide != Narrow) {
    std::fprintf(stderr, "bench: case %d gives different texts:\n  engine   '%s'\n  swprintf '%s'\n  snprintf '%s'\n",
                 (int)Which, FromEngine.c_str(), FromWide.c_str(), Narrow);
    std::exit(2);
  }
}

// pool:0 runs on the simulator's checking pool (fills, guards, quarantine), pool:1 on its lean
// pool, closer to firmware's free-list allocator: the engine's two blocks per call cost less.
void BM_FormatToBuffer(benchmark::State &State) {
  const Case Which = (Case)State.range(0);
  Board().Fw.SetLeanPool(State.range(1) != 0);
  CheckSameText(Which);
  CHAR16 Out[BufferChars];
  for (auto _ : State) {
    benchmark::DoNotOptimize(RunEngine(Which, Out));
    benchmark::ClobberMemory();
  }
  if (!Board().Fw.LiveBlocks().empty()) {
    State.SkipWithError("the engine leaked pool blocks");
  }
  Board().Fw.SetLeanPool(false);
}

void BM_swprintf(benchmark::State &State) {
  const Case Which = (Case)State.range(0);
  CheckSameText(Which);
  wchar_t Out[BufferChars];
  for (auto _ : State) {
    benchmark::DoNotOptimize(RunWide(Which, Out));
    benchmark::ClobberMemory();
  }
}

void BM_snprintf(benchmark::State &State) {
  const Case Which = (Case)State.range(0);
  CheckSameText(Which);
  char Out[BufferChars];
  for (auto _ : State) {
    benchmark::DoNotOptimize(RunNarrow(Which, Out));
    benchmark::ClobberMemory();
  }
}

// The engine on the lean pool and swprintf in alternating batches of BatchCalls calls, each
// batch timed on its own: both meet the same neighbours, caches and clock within a few
// microseconds, which separate benchmarks minutes apart do not. Reports the median of the
// per-pair ratios (engine batch / swprintf batch) and each side's median time per call.
void BM_EngineAgainstSwprintf(benchmark::State &State) {
  constexpr int BatchCalls = 64;
  const Case Which = (Case)State.range(0);
  Board().Fw.SetLeanPool(true);
  CheckSameText(Which);
  CHAR16 Engine[BufferChars];
  wchar_t Wide[BufferChars];
  std::vector<double> Ratios, EngineNs, WideNs;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    for (int Call = 0; Call < BatchCalls; Call++) {
      benchmark::DoNotOptimize(RunEngine(Which, Engine));
      benchmark::ClobberMemory();
    }
    const auto Middle = std::chrono::steady_clock::now();
    for (int Call = 0; Call < BatchCalls; Call++) {
      benchmark::DoNotOptimize(RunWide(Which, Wide));
      benchmark::ClobberMemory();
    }
    const auto End = std::chrono::steady_clock::now();
    const double Ours = std::chrono::duration<double, std::nano>(Middle - Start).count() / BatchCalls;
    const double Theirs = std::chrono::duration<double, std::nano>(End - Middle).count() / BatchCalls;
    Ratios.push_back(Ours / Theirs);
    EngineNs.push_back(Ours);
    WideNs.push_back(Theirs);
  }
  if (!Board().Fw.LiveBlocks().empty()) {
    State.SkipWithError("the engine leaked pool blocks");
  }
  Board().Fw.SetLeanPool(false);
  auto Median = [](std::vector<double> &Values) {
    std::nth_element(Values.begin(), Values.begin() + Values.size() / 2, Values.end());
    return Values[Values.size() / 2];
  };
  State.counters["ratio"] = Median(Ratios);
  State.counters["engine_ns"] = Median(EngineNs);
  State.counters["swprintf_ns"] = Median(WideNs);
}

void Cases(benchmark::internal::Benchmark *B) {
  B->ArgName("case");
  for (Case Which : {Decimal, Hex, String, Mixed}) {
    B->Arg(Which);
  }
}

void EngineCases(benchmark::internal::Benchmark *B) {
  B->ArgNames({"case", "pool"});
  for (Case Which : {Decimal, Hex, String, Mixed}) {
    for (int Lean : {0, 1}) {
      B->Args({Which, Lean});
    }
  }
}

BENCHMARK(BM_FormatToBuffer)->Apply(EngineCases);
BENCHMARK(BM_swprintf)->Apply(Cases);
BENCHMARK(BM_snprintf)->Apply(Cases);
BENCHMARK(BM_EngineAgainstSwprintf)->Apply(Cases);

// format-bench --count engine|engine-lean|swprintf|snprintf CASE N: N calls of one form and
// nothing else timed, for instruction counts under callgrind (engine-lean: on the lean pool).
int CountCalls(const char *Form, int Which, long Calls) {
  if (std::strcmp(Form, "engine-lean") == 0) {
    Board().Fw.SetLeanPool(true);
    Form = "engine";
  }
  CheckSameText((Case)Which);
  CHAR16 Engine[BufferChars];
  wchar_t Wide[BufferChars];
  char Narrow[BufferChars];
  for (long Call = 0; Call < Calls; ++Call) {
    if (std::strcmp(Form, "engine") == 0) {
      RunEngine((Case)Which, Engine);
    } else if (std::strcmp(Form, "swprintf") == 0) {
      RunWide((Case)Which, Wide);
    } else if (std::strcmp(Form, "snprintf") == 0) {
      RunNarrow((Case)Which, Narrow);
    } else {
      std::fprintf(stderr, "format-bench: --count needs engine, engine-lean, swprintf or snprintf\n");
      return 2;
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--count") == 0) {
    const int Which = std::atoi(argv[3]);
    if (Which < Decimal || Which > Mixed) {
      std::fprintf(stderr, "format-bench: CASE is 0 to 3\n");
      return 2;
    }
    return CountCalls(argv[2], Which, std::atol(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
