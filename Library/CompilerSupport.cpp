// Routines the compiler emits calls to in a freestanding firmware image (struct copies, zeroing).
// Built into the firmware images only; on the host the C library provides them.
#include "efi/Base.h"

// no_builtin keeps the compiler from turning these loops back into calls to themselves.
extern "C" {

__attribute__((no_builtin)) void *memset(void *Dest, int Value, size_t Size) {
  UINT8 *Bytes = (UINT8 *)Dest;
  for (size_t Index = 0; Index < Size; ++Index) {
    Bytes[Index] = (UINT8)Value;
  }
  return Dest;
}

__attribute__((no_builtin)) void *memcpy(void *Dest, const void *Src, size_t Size) {
  UINT8 *To = (UINT8 *)Dest;
  const UINT8 *From = (const UINT8 *)Src;
  for (size_t Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
  return Dest;
}

__attribute__((no_builtin)) void *memmove(void *Dest, const void *Src, size_t Size) {
  UINT8 *To = (UINT8 *)Dest;
  const UINT8 *From = (const UINT8 *)Src;
  if (To > From && To < From + Size) {
    while (Size-- > 0) {
      To[Size] = From[Size];
    }
  } else {
    for (size_t Index = 0; Index < Size; ++Index) {
      To[Index] = From[Index];
    }
  }
  return Dest;
}

__attribute__((no_builtin)) int memcmp(const void *Left, const void *Right, size_t Size) {
  const UINT8 *A = (const UINT8 *)Left;
  const UINT8 *B = (const UINT8 *)Right;
  for (size_t Index = 0; Index < Size; ++Index) {
    if (A[Index] != B[Index]) {
      return A[Index] - B[Index];
    }
  }
  return 0;
}

// The linker looks for this symbol when floating point appears; the image uses none.
int _fltused = 0;
}
