// Pool blocks in the image's data memory type, byte fills and overlap-safe moves.
#include "Library/Mem.h"

#include "Library/IO.h"
#include "Library/Init.h"

static constexpr CHAR8 LibModuleFile[] = "Library/Mem.cpp";

// Out of line and marked cold, so that AllocatePool itself is a firmware call and a test, small
// enough to go inline into AllocateZeroedPool.
[[gnu::noinline, gnu::cold]] static VOID ReportPoolExhausted(EFI_STATUS Status) {
  DebugPrintMasked(DEBUG_MASK_ERROR, "AllocatePool: out of pool  %x\n", Status);
}

// The memory type is read afresh on every call, so blocks follow the image's data type once
// LibStartup has set it. A size of 0 goes to the firmware unchanged.
VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  const EFI_STATUS Status = LibBootServices->AllocatePool(LibPoolType, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    ReportPoolExhausted(Status);
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroedPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    FillBytes(Buffer, Size, 0);
  }
  return Buffer;
}

// The old block is released in every case, also when the new allocation fails or NewSize is 0:
// a caller that gets null back has lost the old contents and must drop its reference.
VOID *ReallocatePoolBlock(VOID *OldPool, UINTN OldSize, UINTN NewSize) {
  VOID *NewPool = NewSize != 0 ? AllocatePool(NewSize) : nullptr;
  if (OldPool != nullptr) {
    if (NewPool != nullptr) {
      MoveBytes(NewPool, OldPool, OldSize < NewSize ? OldSize : NewSize);
    }
    ReleasePool(OldPool);
  }
  return NewPool;
}

// A null Buffer is reported and still handed to FreePool, which rejects it; nothing here reads
// through it.
EFI_STATUS ReleasePool(VOID *Buffer) {
  LIB_CHECK(Buffer != nullptr, "Buffer");
  return LibBootServices->FreePool(Buffer);
}

// After a failed check nothing is written.
VOID FillBytes(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  // The compiler's memset (CompilerSupport's on firmware): one copy of the fill loop in the
  // image instead of one in every caller the loop would be inlined and vectorised into.
  __builtin_memset(Buffer, Value, Size);
}

VOID ZeroBytes(VOID *Buffer, UINTN Size) { FillBytes(Buffer, Size, 0); }

// Copies as if through a separate buffer. Only a destination above the source and inside its range
// needs the downward copy: 'ABCD' moved one byte up must give 'AABCD', and an upward copy would
// give 'AAAAA'. After a failed check nothing is copied.
VOID MoveBytes(VOID *Dest, const VOID *Src, UINTN Size) {
  const bool DestValid = LIB_CHECK_NOT_NULL(Dest);
  const bool SrcValid = LIB_CHECK_NOT_NULL(Src);
  if (!DestValid || !SrcValid) {
    return;
  }
  // memmove has exactly these semantics: on firmware CompilerSupport's does the two byte loops
  // described above, on the host the C library's copies a word at a time.
  __builtin_memmove(Dest, Src, Size);
}
