// The end-of-run check: what must hold whenever code under test is done with the firmware.
#include <cstdio>

#include "sim/Internal.h"

namespace sim {

namespace {

template <typename... Args> std::string Line(const char *Format, Args... Values) {
  char Text[512];
  std::snprintf(Text, sizeof Text, Format, Values...);
  return Text;
}

} // namespace

std::vector<std::string> Firmware::Problems() const {
  const FirmwareState &S = *P;
  std::vector<std::string> Out;
  for (const PoolBlockInfo &Block : LiveBlocks()) {
    Out.push_back(Line("pool block leaked: %llu bytes of memory type %u at %p", (unsigned long long)Block.Size,
                       (unsigned)Block.Type, Block.Address));
  }
  if (S.DoubleFrees != 0) {
    Out.push_back(
        Line("pool block freed twice (or a pointer that never was one): %zu FreePool call(s)", S.DoubleFrees));
  }
  for (const auto &[Address, Block] : S.Live) {
    if (!BlockIntact(Address, Block)) {
      Out.push_back(Line("pool block written past its end: %llu bytes at %p (still allocated)",
                         (unsigned long long)Block.Size, Address));
    }
  }
  if (S.CorruptFreed != 0) {
    Out.push_back(Line("pool block written past its end: %zu block(s), noticed when freed", S.CorruptFreed));
  }
  // Only the blocks freed since the last check are scanned (a fuzz target's quarantine holds up
  // to QuarantineLimit bytes); a block found written stays in the scan, so every later check
  // names it too, and any block is scanned once more when it leaves the quarantine.
  size_t StillUnchecked = 0;
  for (size_t Index = S.Quarantine.size() - S.QuarantineUnchecked; Index < S.Quarantine.size(); ++Index) {
    const auto &[Address, Bytes] = S.Quarantine[Index];
    if (!PoisonIntact(Address, Bytes)) {
      Out.push_back(Line("pool block written after it was freed: %zu bytes at %p", Bytes - GuardBytes, Address));
      StillUnchecked = StillUnchecked != 0 ? StillUnchecked : S.Quarantine.size() - Index;
    }
  }
  P->QuarantineUnchecked = StillUnchecked;
  if (S.WrittenAfterFree != 0) {
    Out.push_back(Line("pool block written after it was freed: %zu block(s), noticed when reused", S.WrittenAfterFree));
  }
  // A started driver stays resident by design; an image loaded and neither started nor unloaded
  // was left behind by its caller.
  for (const auto &R : S.Images) {
    if (R->State == ImageRecord::Loaded) {
      Out.push_back(Line("image left loaded: %p, never started or unloaded", R->Handle));
    }
  }
  for (const auto &V : S.Volumes) {
    const std::string Map = ToUtf8(V->MapName);
    if (V->Counters.OpenHandles != 0) {
      Out.push_back(Line("file handle left open: %zu on %s", V->Counters.OpenHandles, Map.c_str()));
    }
    if (V->Counters.StaleCalls != 0) {
      Out.push_back(Line("file handle used after close: %zu call(s) on %s", V->Counters.StaleCalls, Map.c_str()));
    }
  }
  for (const auto &Child : S.Network.Children) {
    if (!Child->Destroyed) {
      Out.push_back(Line("HTTP child left: %p, never destroyed", Child->Handle));
    }
  }
  if (S.Network.AbandonedTokens != 0) {
    Out.push_back(Line("HTTP tokens left pending on a child reset or destroyed: %zu", S.Network.AbandonedTokens));
  }
  for (const auto &[Handle, Event] : S.Events) {
    if (Event.get() != S.WaitForKey) { // ConIn's key event is the firmware's own
      Out.push_back(Line("event left open: %p of type 0x%08x", Handle, (unsigned)Event->Type));
    }
  }
  if (S.HungWaits != 0) {
    Out.push_back(
        Line("wait that could never end: %zu WaitForEvent call(s) on events nothing could signal", S.HungWaits));
  }
  for (const FailedCheck &Check : S.Checks) {
    if (!Check.Expected) {
      Out.push_back(Line("unexpected failed check: %s:%llu %s", Check.File.c_str(), (unsigned long long)Check.Line,
                         Check.Expression.c_str()));
    }
  }
  return Out;
}

void Firmware::MarkChecksExpected(size_t From, size_t To) {
  for (size_t Index = From; Index < To && Index < P->Checks.size(); ++Index) {
    P->Checks[Index].Expected = true;
  }
}

void Firmware::ForgiveCountedFaults() {
  FirmwareState &S = *P;
  S.DoubleFrees = 0;
  S.CorruptFreed = 0;
  S.WrittenAfterFree = 0;
  S.HungWaits = 0;
  S.Network.AbandonedTokens = 0;
  for (auto &V : S.Volumes) {
    V->Counters.StaleCalls = 0;
  }
}

} // namespace sim
