// 64-bit shift and division steps of the value formatters.
#pragma once

#include "efi/Base.h"

// Only the low six bits of Count take effect: a shift by 68 is a shift by 4. This also keeps the
// C++ shift defined for every Count.
inline UINT64 ShiftRight64(UINT64 Operand, UINTN Count) { return Operand >> (Count & 63); }

// The zero-divisor path of DivideWithRemainder64, out of line so that its report names
// math.cpp: the quotient is 0 and the remainder the whole Dividend.
UINT64 DivideByZero64(UINT64 Dividend, UINT64 *Remainder);

// A zero Divisor is reported and never reaches the hardware divide, so Dividend == Quotient *
// Divisor + Remainder still holds. Inline so that a constant divisor (the decimal formatter's
// 10) becomes a multiplication instead of a hardware divide per digit.
inline UINT64 DivideWithRemainder64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Divisor == 0) {
    return DivideByZero64(Dividend, Remainder);
  }
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
