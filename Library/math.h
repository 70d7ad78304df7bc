// 64-bit shift and division steps of the value formatters.
#pragma once

#include "efi/Base.h"

UINT64 ShiftRight64(UINT64 Operand, UINTN Count);
UINT64 DivideWithRemainder64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
