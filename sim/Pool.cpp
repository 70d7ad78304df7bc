// Simulated pool: every block tracked, filled when handed out, poisoned when freed, faults injectable.
#include <algorithm>
#include <cstdlib>

#include "sim/Internal.h"

namespace sim {

namespace {

// A request this large is a size computed wrongly (a negative length, say); firmware answers
// EFI_OUT_OF_RESOURCES, and the host is spared the attempt.
constexpr UINTN LargestBlock = (UINTN)1 << 30;

constexpr size_t ServiceIndex(Service Which) { return (size_t)Which; }

bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  const UINT32 T = Type;
  if (T == EfiPersistentMemory) return false;
  return T < EfiMaxMemoryType || T >= 0x70000000u;  // OEM and OS-loader ranges are allowed
}

void *NewBlock(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type) {
  auto *Bytes = static_cast<UINT8 *>(std::malloc(Size + GuardBytes));
  if (!Bytes) Fatal("host out of memory for a pool block of %zu bytes", Size);
  std::memset(Bytes, NewBlockFill, Size);
  std::memset(Bytes + Size, GuardFill, GuardBytes);
  S.Live.emplace(Bytes, PoolBlock{Size, Type, ++S.BlockSeq});
  return Bytes;
}

// Freed blocks stay poisoned and out of the host allocator for a while, so that a use after
// free reads the poison and a second FreePool of the pointer is not mistaken for a new block.
void Retire(FirmwareState &S, void *Address, size_t Bytes) {
  std::memset(Address, FreedBlockFill, Bytes);
  S.Quarantine.emplace_back(Address, Bytes);
  S.QuarantineBytes += Bytes;
  while (S.QuarantineBytes > QuarantineLimit && !S.Quarantine.empty()) {
    S.QuarantineBytes -= S.Quarantine.front().second;
    std::free(S.Quarantine.front().first);
    S.Quarantine.pop_front();
  }
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  FirmwareState &S = State();
  EFI_STATUS Status = EFI_SUCCESS;
  bool Fail = InjectedFailure(S, Service::AllocatePool, Status);
  const size_t Call = S.Calls[ServiceIndex(Service::AllocatePool)];
  if (!Buffer || !ValidPoolType(PoolType)) return EFI_INVALID_PARAMETER;
  if (!Fail && S.FailAllocationAt == Call) {
    S.FailAllocationAt = 0;
    Fail = true;
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (!Fail && S.FailAllocationsFrom != 0 && Call >= S.FailAllocationsFrom) {
    Fail = true;
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (!Fail && Size > LargestBlock) {
    Fail = true;
    Status = EFI_OUT_OF_RESOURCES;
  }
  // On failure *Buffer is left as it was: firmware promises nothing about it, and code that
  // uses it anyway should not be helped by a null.
  if (Fail) return Status;
  *Buffer = NewBlock(S, Size, PoolType);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  FirmwareState &S = State();
  // A null pointer is refused, as firmware does; it is not counted as a double free because
  // it frees nothing (the library passes a reported null on by design).
  if (!Buffer) return EFI_INVALID_PARAMETER;
  auto It = S.Live.find(Buffer);
  if (It == S.Live.end()) {
    ++S.DoubleFrees;
    Note("FreePool of %p, which is not a live pool block (freed twice, or never allocated)", Buffer);
    return EFI_INVALID_PARAMETER;
  }
  if (!BlockIntact(Buffer, It->second)) {
    ++S.CorruptFreed;
    Note("pool block %p of %llu bytes was written past its end", Buffer, (unsigned long long)It->second.Size);
  }
  const size_t Bytes = It->second.Size + GuardBytes;
  S.Live.erase(It);
  Retire(S, Buffer, Bytes);
  return EFI_SUCCESS;
}

}  // namespace

bool BlockIntact(void *Address, const PoolBlock &Block) {
  const UINT8 *Guard = static_cast<const UINT8 *>(Address) + Block.Size;
  return std::all_of(Guard, Guard + GuardBytes, [](UINT8 B) { return B == GuardFill; });
}

VOID *FirmwareAllocate(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type) { return NewBlock(S, Size, Type); }

void ReleasePoolState(FirmwareState &S) {
  for (auto &Entry : S.Live) std::free(Entry.first);
  S.Live.clear();
  for (auto &Entry : S.Quarantine) std::free(Entry.first);
  S.Quarantine.clear();
  S.QuarantineBytes = 0;
}

bool InjectedFailure(FirmwareState &S, Service Which, EFI_STATUS &Status) {
  const size_t Call = ++S.Calls[ServiceIndex(Which)];
  for (auto It = S.Faults.begin(); It != S.Faults.end(); ++It) {
    if (It->Which == Which && It->AtCall == Call) {
      Status = It->Status;
      S.Faults.erase(It);
      return true;
    }
  }
  return false;
}

void InstallPoolServices(FirmwareState &S) {
  S.Bs.AllocatePool = AllocatePoolService;
  S.Bs.FreePool = FreePoolService;
}

// ---- Firmware members --------------------------------------------------------------------

std::vector<PoolBlockInfo> Firmware::LiveBlocks() const {
  std::vector<std::pair<uint64_t, PoolBlockInfo>> Ordered;
  for (const auto &[Address, Block] : P->Live) Ordered.push_back({Block.Seq, PoolBlockInfo{Address, Block.Size, Block.Type}});
  std::sort(Ordered.begin(), Ordered.end(), [](const auto &A, const auto &B) { return A.first < B.first; });
  std::vector<PoolBlockInfo> Out;
  for (const auto &Entry : Ordered) Out.push_back(Entry.second);
  return Out;
}

size_t Firmware::Allocations() const { return P->Calls[ServiceIndex(Service::AllocatePool)]; }

size_t Firmware::DoubleFrees() const { return P->DoubleFrees; }

size_t Firmware::CorruptedBlocks() const {
  size_t Count = P->CorruptFreed;
  for (const auto &[Address, Block] : P->Live) Count += BlockIntact(Address, Block) ? 0 : 1;
  return Count;
}

void Firmware::FailAllocationNumber(size_t N) { P->FailAllocationAt = N ? Allocations() + N : 0; }

void Firmware::FailAllocationsAfter(size_t N) { P->FailAllocationsFrom = Allocations() + N + 1; }

void Firmware::StopFailingAllocations() {
  P->FailAllocationAt = 0;
  P->FailAllocationsFrom = 0;
  std::erase_if(P->Faults, [](const InjectedFault &F) { return F.Which == Service::AllocatePool; });
}

void Firmware::FailServiceCall(Service Which, size_t N, EFI_STATUS Status) {
  if (N == 0) return;
  P->Faults.push_back(InjectedFault{Which, P->Calls[ServiceIndex(Which)] + N, Status});
}

size_t Firmware::ServiceCalls(Service Which) const { return P->Calls[ServiceIndex(Which)]; }

}  // namespace sim
