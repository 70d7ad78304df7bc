// CHAR16 and CHAR8 string primitives: copy, length, trim and bounded comparison.
#include "Library/Str.h"

#include "Library/Init.h"

static constexpr CHAR8 LibModuleFile[] = "Library/Str.cpp";

// The caller guarantees room for WideStrLength(Src) + 1 units. After a failed check nothing is
// copied.
VOID WideStrCopy(CHAR16 *Dest, const CHAR16 *Src) {
  const bool DestValid = LIB_CHECK_NOT_NULL(Dest);
  const bool SrcValid = LIB_CHECK_NOT_NULL(Src);
  if (!DestValid || !SrcValid) {
    return;
  }
  while (*Src != 0) {
    *Dest++ = *Src++;
  }
  *Dest = 0;
}

// A null string has length 0 after its report.
UINTN WideStrLength(const CHAR16 *Str) {
  if (!LIB_CHECK_NOT_NULL(Str)) {
    return 0;
  }
  UINTN Length = 0;
  while (Str[Length] != 0) {
    ++Length;
  }
  return Length;
}

// Removes every leading and trailing Char; occurrences inside the text stay, so with a blank
// "  a b  " becomes "a b" and "   " becomes "". A null string is left alone after its report.
VOID WideStrTrim(CHAR16 *str, CHAR16 Char) {
  if (!LIB_CHECK_NOT_NULL(str)) {
    return;
  }
  if (str[0] == 0) {
    return;
  }
  UINTN Skip = 0;
  while (str[Skip] != 0 && str[Skip] == Char) {
    ++Skip;
  }
  if (Skip != 0) {
    // Moving down, so a forward copy never overwrites a unit it still has to read.
    UINTN Index = 0;
    do {
      str[Index] = str[Index + Skip];
    } while (str[Index++] != 0);
  }
  UINTN End = WideStrLength(str);
  const UINTN Length = End;
  while (End > 0 && str[End - 1] == Char) {
    --End;
  }
  if (End != Length) {
    str[End] = 0;
  }
}

// A null string has length 0 after its report.
UINTN AsciiStrLength(const CHAR8 *s1) {
  if (!LIB_CHECK_NOT_NULL(s1)) {
    return 0;
  }
  UINTN Length = 0;
  while (s1[Length] != 0) {
    ++Length;
  }
  return Length;
}

// Byte-wise and case-sensitive over at most Count bytes; bytes compare as unsigned values, so
// 0xFF against 0x01 gives 254, and "ab" against "abc" (Count 5) gives 0 - 'c' = -99.
// After a failed check the strings count as equal (0).
INTN AsciiStrCompareN(const CHAR8 *s1, const CHAR8 *s2, UINTN Count) {
  const bool FirstValid = LIB_CHECK_NOT_NULL(s1);
  const bool SecondValid = LIB_CHECK_NOT_NULL(s2);
  if (!FirstValid || !SecondValid) {
    return 0;
  }
  while (Count != 0 && *s1 != 0) {
    if (*s1 != *s2) {
      break;
    }
    ++s1;
    ++s2;
    --Count;
  }
  if (Count == 0) {
    return 0;
  }
  return (INTN)(UINT8)*s1 - (INTN)(UINT8)*s2;
}
