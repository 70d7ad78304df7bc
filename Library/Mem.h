// Pool blocks in the image's data memory type, byte fills and moves.
#pragma once

#include "efi/Base.h"

VOID *AllocatePool(UINTN Size);
VOID *AllocateZeroedPool(UINTN Size);
VOID *ReallocatePoolBlock(VOID *OldPool, UINTN OldSize, UINTN NewSize);
EFI_STATUS ReleasePool(VOID *Buffer);
VOID FillBytes(VOID *Buffer, UINTN Size, UINT8 Value);
VOID ZeroBytes(VOID *Buffer, UINTN Size);
VOID MoveBytes(VOID *Dest, const VOID *Src, UINTN Size);
