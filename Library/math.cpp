// 64-bit logical shift and division with remainder, the arithmetic steps of the value formatters.
#include "Library/math.h"

#include "Library/Init.h"

static constexpr CHAR8 LibModuleFile[] = "Library/math.cpp";

UINT64 DivideByZero64(UINT64 Dividend, UINT64 *Remainder) {
  LIB_CHECK(false, "Divisor != 0");
  if (Remainder != nullptr) {
    *Remainder = Dividend;
  }
  return 0;
}
