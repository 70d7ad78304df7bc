// Simulated pool: every block tracked, filled when handed out, poisoned when freed, faults injectable;
// or, in the lean mode, tracked only. Built with AddressSanitizer, either mode bounds every block for it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "sim/Internal.h"

#if SIM_POOL_SANITIZED
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

namespace {

// A request this large is a size computed wrongly (a negative length, say); firmware answers
// EFI_OUT_OF_RESOURCES, and the host is spared the attempt.
constexpr UINTN LargestBlock = (UINTN)1 << 30;

constexpr size_t ServiceIndex(Service Which) { return (size_t)Which; }

bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  const UINT32 T = Type;
  if (T == EfiPersistentMemory) {
    return false;
  }
  return T < EfiMaxMemoryType || T >= 0x70000000u; // OEM and OS-loader ranges are allowed
}

// ---- Bytes the sanitizer guards (PoolSanitized; no-ops otherwise) ---------------------------

// Fence: no byte of the range belongs to a block; Unfence: the code under test may use them.
void Fence([[maybe_unused]] const void *Address, [[maybe_unused]] size_t Bytes) {
#if SIM_POOL_SANITIZED
  ASAN_POISON_MEMORY_REGION(Address, Bytes);
#endif
}

void Unfence([[maybe_unused]] const void *Address, [[maybe_unused]] size_t Bytes) {
#if SIM_POOL_SANITIZED
  ASAN_UNPOISON_MEMORY_REGION(Address, Bytes);
#endif
}

// The pool's own reads and writes of fenced bytes (guard, poison, lean headers and free-list
// links) are exempt from the sanitizer's checks; plain loops and member copies, since a call
// to a library routine would be checked by the sanitizer's interceptor all the same.
[[gnu::no_sanitize_address]] bool AllBytesAre(const UINT8 *Bytes, size_t Count, UINT8 Value) {
  for (size_t Index = 0; Index < Count; ++Index) {
    if (Bytes[Index] != Value) {
      return false;
    }
  }
  return true;
}

[[gnu::no_sanitize_address]] LeanHeader LoadHeader(const LeanHeader *H) {
  return LeanHeader{H->Tag, H->Size, H->Seq, H->Type};
}

[[gnu::no_sanitize_address]] void StoreHeader(LeanHeader *H, const LeanHeader &Value) {
  H->Tag = Value.Tag;
  H->Size = Value.Size;
  H->Seq = Value.Seq;
  H->Type = Value.Type;
}

// A freed lean block holds the next block of its free list in its first bytes.
[[gnu::no_sanitize_address]] void *LoadLink(const void *Block) { return *static_cast<void *const *>(Block); }

[[gnu::no_sanitize_address]] void StoreLink(void *Block, void *Next) { *static_cast<void **>(Block) = Next; }

// ---- Lean chunks ---------------------------------------------------------------------------

uint32_t LeanTag(const LeanHeader *H, uint32_t Base) { return Base ^ (uint32_t)(uintptr_t)H; }

// The bytes behind a lean header: its size rounded up to LeanGrain, at least one grain (a freed
// block keeps its free-list link there).
constexpr size_t LeanClassBytes(size_t Size) {
  return Size == 0 ? LeanGrain : (Size + LeanGrain - 1) / LeanGrain * LeanGrain;
}

LeanHeader *HeaderOf(void *Block) {
  return reinterpret_cast<LeanHeader *>(static_cast<UINT8 *>(Block) - sizeof(LeanHeader));
}

// A lean block from its size class's free list, or carved from the last chunk; null when the
// chunk is full. No call to host code: the fast services below inline it.
[[gnu::always_inline]] inline void *TakeLeanBlock(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type) {
  const size_t ClassBytes = LeanClassBytes(Size);
  void *&FreeList = S.LeanFree[ClassBytes / LeanGrain];
  UINT8 *Block;
  if (FreeList) {
    Block = static_cast<UINT8 *>(FreeList);
    FreeList = LoadLink(Block);
  } else {
    const size_t Needed = sizeof(LeanHeader) + ClassBytes;
    if (S.LeanChunks.empty() || S.LeanChunks.back().Used + Needed > S.LeanChunks.back().Bytes) {
      return nullptr;
    }
    LeanChunk &Carve = S.LeanChunks.back();
    Block = Carve.Base + Carve.Used + sizeof(LeanHeader);
    Carve.Used += Needed;
  }
  LeanHeader *H = HeaderOf(Block);
  StoreHeader(H, LeanHeader{LeanTag(H, LeanLiveTag), (uint32_t)Size, (uint32_t)++S.BlockSeq, Type});
  Unfence(Block, Size); // the rest of the size class stays fenced
  return Block;
}

// Bytes (a multiple of LeanHugeChunkBytes) on a boundary of LeanHugeChunkBytes, asking for huge
// pages; null when the host has no room for them.
UINT8 *MapHugeChunk(size_t Bytes) {
  const size_t Huge = LeanHugeChunkBytes;
  void *Mapped = mmap(nullptr, Bytes + Huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapped == MAP_FAILED) {
    return nullptr;
  }
  auto *Start = static_cast<UINT8 *>(Mapped);
  auto *Base = reinterpret_cast<UINT8 *>(((uintptr_t)Start + Huge - 1) & ~(uintptr_t)(Huge - 1));
  if (Base != Start) {
    munmap(Start, (size_t)(Base - Start));
  }
  munmap(Base + Bytes, (size_t)(Start + Huge - Base)); // never empty: Base lies below Start + Huge
  madvise(Base, Bytes, MADV_HUGEPAGE);
  return Base;
}

// Maps a chunk of at least AtLeast bytes for the blocks to come. Up to LeanFirstChunkBytes
// (the first chunk, enough for a usual table's index) it is mapped with its pages present: one
// system call instead of a page fault for every 4 KiB carved. A larger one is made of huge
// pages where the kernel offers them: on a virtual machine with shadow page tables every 4 KiB
// page costs 6-13 us the first time it is touched, present or not, and one huge page costs
// about as much as a dozen of them (measured: 10,000 index records 0.75 ms faster than with
// 256 KiB chunks of present pages, which remain where huge pages are not offered).
void AddLeanChunk(FirmwareState &S, size_t AtLeast) {
  size_t Bytes = 0;
  UINT8 *Base = nullptr;
  if (AtLeast > LeanFirstChunkBytes && HugePagesOnRequest()) {
    Bytes = (AtLeast + LeanHugeChunkBytes - 1) / LeanHugeChunkBytes * LeanHugeChunkBytes;
    Base = MapHugeChunk(Bytes);
  }
  if (Base == nullptr) {
    Bytes = (AtLeast + LeanFirstChunkBytes - 1) / LeanFirstChunkBytes * LeanFirstChunkBytes;
    void *Mapped = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (Mapped == MAP_FAILED) {
      Fatal("host out of memory for a pool chunk of %zu bytes", Bytes);
    }
    Base = static_cast<UINT8 *>(Mapped);
  }
  Fence(Base, Bytes);
  S.LeanChunks.push_back(LeanChunk{Base, Bytes, 0});
}

void *NewLeanBlock(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type) {
  if (void *Block = TakeLeanBlock(S, Size, Type)) {
    return Block;
  }
  AddLeanChunk(S, S.LeanChunks.empty() ? LeanFirstChunkBytes : LeanChunkBytes);
  return TakeLeanBlock(S, Size, Type);
}

// The live lean header of Block, or null when Block is not a live block of a lean chunk (it may
// still be a block of the map).
[[gnu::always_inline]] inline LeanHeader *LiveLeanHeader(FirmwareState &S, void *Block) {
  auto *Address = static_cast<UINT8 *>(Block);
  // A handful of chunks even for the largest tables: a linear search is enough.
  for (const LeanChunk &C : S.LeanChunks) {
    if (Address < C.Base || Address >= C.Base + C.Bytes) {
      continue;
    }
    if (Address < C.Base + sizeof(LeanHeader) || Address >= C.Base + C.Used) {
      return nullptr;
    }
    if (((uintptr_t)Address - (uintptr_t)C.Base) % LeanGrain != 0) {
      return nullptr;
    }
    LeanHeader *H = HeaderOf(Block);
    return LoadHeader(H).Tag == LeanTag(H, LeanLiveTag) ? H : nullptr;
  }
  return nullptr;
}

// Frees Block when it is a live lean block: onto its size class's free list, all of it fenced.
[[gnu::always_inline]] inline bool FreeLeanBlock(FirmwareState &S, void *Block) {
  LeanHeader *H = LiveLeanHeader(S, Block);
  if (H == nullptr) {
    return false;
  }
  LeanHeader Freed = LoadHeader(H);
  Freed.Tag = LeanTag(H, LeanFreeTag);
  StoreHeader(H, Freed);
  const size_t ClassBytes = LeanClassBytes(Freed.Size);
  Fence(Block, ClassBytes);
  void *&FreeList = S.LeanFree[ClassBytes / LeanGrain];
  StoreLink(Block, FreeList);
  FreeList = Block;
  return true;
}

void *NewBlock(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type) {
  if (S.LeanPool) {
    if (Size <= LeanLargest) {
      return NewLeanBlock(S, Size, Type);
    }
    void *Bytes = std::malloc(Size);
    if (!Bytes) {
      Fatal("host out of memory for a pool block of %zu bytes", Size);
    }
    S.Live.emplace(Bytes, PoolBlock{Size, Type, ++S.BlockSeq, false});
    return Bytes;
  }
  auto *Bytes = static_cast<UINT8 *>(std::malloc(Size + GuardBytes));
  if (!Bytes) {
    Fatal("host out of memory for a pool block of %zu bytes", Size);
  }
  std::memset(Bytes, NewBlockFill, Size);
  std::memset(Bytes + Size, GuardFill, GuardBytes);
  Fence(Bytes + Size, GuardBytes);
  S.Live.emplace(Bytes, PoolBlock{Size, Type, ++S.BlockSeq, true});
  return Bytes;
}

// Freed blocks stay poisoned and out of the host allocator for a while, so that a use after
// free reads the poison and a second FreePool of the pointer is not mistaken for a new block.
void Retire(FirmwareState &S, void *Address, size_t Bytes) {
  Unfence(Address, Bytes);
  std::memset(Address, FreedBlockFill, Bytes);
  Fence(Address, Bytes);
  S.Quarantine.emplace_back(Address, Bytes);
  S.QuarantineBytes += Bytes;
  ++S.QuarantineUnchecked;
  while (S.QuarantineBytes > QuarantineLimit && !S.Quarantine.empty()) {
    S.WrittenAfterFree += PoisonIntact(S.Quarantine.front().first, S.Quarantine.front().second) ? 0 : 1;
    S.QuarantineBytes -= S.Quarantine.front().second;
    std::free(S.Quarantine.front().first);
    S.Quarantine.pop_front();
    S.QuarantineUnchecked = std::min(S.QuarantineUnchecked, S.Quarantine.size());
  }
}

[[gnu::noinline]] EFI_STATUS EFIAPI AllocatePoolChecked(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  FirmwareState &S = State();
  EFI_STATUS Status = EFI_SUCCESS;
  bool Fail = InjectedFailure(S, Service::AllocatePool, Status);
  const size_t Call = S.Calls[ServiceIndex(Service::AllocatePool)];
  if (!Buffer || !ValidPoolType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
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
  if (Fail) {
    return Status;
  }
  *Buffer = NewBlock(S, Size, PoolType);
  return EFI_SUCCESS;
}

[[gnu::noinline]] EFI_STATUS EFIAPI FreePoolChecked(VOID *Buffer) {
  FirmwareState &S = State();
  // A null pointer is refused, as firmware does; it is not counted as a double free because
  // it frees nothing (the library passes a reported null on by design).
  if (!Buffer) {
    return EFI_INVALID_PARAMETER;
  }
  if (!S.LeanChunks.empty() && FreeLeanBlock(S, Buffer)) {
    return EFI_SUCCESS;
  }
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
  const bool Guarded = It->second.Guarded;
  const size_t Bytes = It->second.Size + GuardBytes;
  S.Live.erase(It);
  if (Guarded) {
    Retire(S, Buffer, Bytes);
  } else {
    std::free(Buffer);
  }
  return EFI_SUCCESS;
}

// The lean pool's usual calls without a call to host code. A service is an EFIAPI function, and
// one that calls host code must keep the ten xmm registers that the firmware convention saves
// and the host's does not: about 40 of the 100 instructions of a lean AllocatePool. Every other
// case goes to the full service, an EFIAPI function too, which the call leaves nothing to save
// for. The fast paths count and account exactly as the full ones.
EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  FirmwareState *S = LiveState;
  if (S != nullptr && S->LeanPool && Buffer != nullptr && Size <= LeanLargest && S->Faults.empty() &&
      S->FailAllocationAt == 0 && S->FailAllocationsFrom == 0 && ValidPoolType(PoolType)) {
    if (void *Block = TakeLeanBlock(*S, Size, PoolType)) {
      ++S->Calls[ServiceIndex(Service::AllocatePool)];
      *Buffer = Block;
      return EFI_SUCCESS;
    }
  }
  return AllocatePoolChecked(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  FirmwareState *S = LiveState;
  if (S != nullptr && Buffer != nullptr && !S->LeanChunks.empty() && FreeLeanBlock(*S, Buffer)) {
    return EFI_SUCCESS;
  }
  return FreePoolChecked(Buffer);
}

} // namespace

// "[always]" or "[madvise]" in the kernel's setting, read once, when huge pages are first wanted.
bool HugePagesOnRequest() {
  static const bool On = [] {
    char Setting[128] = {};
    const int Fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
      return false;
    }
    const ssize_t Got = read(Fd, Setting, sizeof Setting - 1);
    close(Fd);
    return Got > 0 && (std::strstr(Setting, "[always]") || std::strstr(Setting, "[madvise]"));
  }();
  return On;
}

bool BlockIntact(void *Address, const PoolBlock &Block) {
  if (!Block.Guarded) {
    return true; // a lean block has no guard to check
  }
  return AllBytesAre(static_cast<const UINT8 *>(Address) + Block.Size, GuardBytes, GuardFill);
}

bool PoisonIntact(const void *Address, size_t Bytes) {
  return AllBytesAre(static_cast<const UINT8 *>(Address), Bytes, FreedBlockFill);
}

VOID *FirmwareAllocate(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type) { return NewBlock(S, Size, Type); }

size_t LeanBlockBytes(size_t Size) { return sizeof(LeanHeader) + LeanClassBytes(Size); }

// Calls Visit(Address, Header) for every live block of the lean chunks.
template <typename F> void ForEachLiveLeanBlock(const FirmwareState &S, F Visit) {
  for (const LeanChunk &C : S.LeanChunks) {
    for (size_t At = 0; At < C.Used;) {
      const auto *H = reinterpret_cast<const LeanHeader *>(C.Base + At);
      const LeanHeader Header = LoadHeader(H);
      if (Header.Tag == LeanTag(H, LeanLiveTag)) {
        Visit(C.Base + At + sizeof(LeanHeader), Header);
      }
      At += sizeof(LeanHeader) + LeanClassBytes(Header.Size);
    }
  }
}

void ReleasePoolState(FirmwareState &S) {
  for (LeanChunk &C : S.LeanChunks) {
    Unfence(C.Base, C.Bytes); // memory given to the pool goes back as it came; a mapping may be reused
    if (C.Owned) {
      munmap(C.Base, C.Bytes);
    }
  }
  S.LeanChunks.clear();
  S.LeanFree.fill(nullptr);
  for (auto &Entry : S.Live) {
    std::free(Entry.first);
  }
  S.Live.clear();
  for (auto &Entry : S.Quarantine) {
    std::free(Entry.first);
  }
  S.Quarantine.clear();
  S.QuarantineBytes = 0;
  S.QuarantineUnchecked = 0;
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
  for (const auto &[Address, Block] : P->Live) {
    Ordered.push_back({Block.Seq, PoolBlockInfo{Address, Block.Size, Block.Type}});
  }
  ForEachLiveLeanBlock(*P, [&Ordered](UINT8 *Address, const LeanHeader &H) {
    Ordered.push_back({H.Seq, PoolBlockInfo{Address, H.Size, H.Type}});
  });
  std::sort(Ordered.begin(), Ordered.end(), [](const auto &A, const auto &B) { return A.first < B.first; });
  std::vector<PoolBlockInfo> Out;
  for (const auto &Entry : Ordered) {
    Out.push_back(Entry.second);
  }
  return Out;
}

size_t Firmware::Allocations() const { return P->Calls[ServiceIndex(Service::AllocatePool)]; }

size_t Firmware::DoubleFrees() const { return P->DoubleFrees; }

size_t Firmware::CorruptedBlocks() const {
  size_t Count = P->CorruptFreed;
  for (const auto &[Address, Block] : P->Live) {
    Count += BlockIntact(Address, Block) ? 0 : 1;
  }
  return Count;
}

void Firmware::FailAllocationNumber(size_t N) { P->FailAllocationAt = N ? Allocations() + N : 0; }

void Firmware::FailAllocationsAfter(size_t N) { P->FailAllocationsFrom = Allocations() + N + 1; }

void Firmware::SetLeanPool(bool Lean) { P->LeanPool = Lean; }

void Firmware::GiveLeanPool(void *Base, size_t Bytes) {
  if (P->LeanChunks.empty() && Base != nullptr && Bytes >= LeanBlockBytes(0)) {
    P->LeanChunks.push_back(LeanChunk{static_cast<UINT8 *>(Base), Bytes / LeanGrain * LeanGrain, 0, false});
    Fence(Base, P->LeanChunks.back().Bytes);
  }
}

void Firmware::ReserveLeanPool(size_t Blocks, size_t BlockSize) {
  if (BlockSize > LeanLargest) {
    return; // such blocks do not come from the arena
  }
  const size_t Bytes = Blocks * (sizeof(LeanHeader) + LeanClassBytes(BlockSize));
  if (P->LeanChunks.empty() && Bytes > LeanFirstChunkBytes) {
    AddLeanChunk(*P, Bytes);
  }
}

bool Firmware::LeanPool() const { return P->LeanPool; }

void Firmware::StopFailingAllocations() {
  P->FailAllocationAt = 0;
  P->FailAllocationsFrom = 0;
  std::erase_if(P->Faults, [](const InjectedFault &F) { return F.Which == Service::AllocatePool; });
}

void Firmware::FailServiceCall(Service Which, size_t N, EFI_STATUS Status) {
  if (N == 0) {
    return;
  }
  P->Faults.push_back(InjectedFault{Which, P->Calls[ServiceIndex(Which)] + N, Status});
}

size_t Firmware::ServiceCalls(Service Which) const { return P->Calls[ServiceIndex(Which)]; }

} // namespace sim
