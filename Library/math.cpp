// 64-bit logical shift and division with remainder, the arithmetic steps of the value formatters.
#include "Library/math.h"

#include "Library/Init.h"

static constexpr CHAR8 LibModuleFile[] = "Library/math.cpp";

// Only the low six bits of Count take effect: a shift by 68 is a shift by 4. This also keeps the
// C++ shift defined for every Count.
UINT64 ShiftRight64(UINT64 Operand, UINTN Count) { return Operand >> (Count & 63); }

// A zero Divisor is reported and never reaches the hardware divide: the quotient is 0 and the
// remainder the whole Dividend, so Dividend == Quotient * Divisor + Remainder still holds.
UINT64 DivideWithRemainder64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (!LIB_CHECK(Divisor != 0, "Divisor != 0")) {
    if (Remainder != nullptr) {
      *Remainder = Dividend;
    }
    return 0;
  }
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
