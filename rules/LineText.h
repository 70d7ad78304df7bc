// The few text helpers every rule of the line reads its ASCII with: blanks, case, lengths.
#pragma once

#include <stddef.h>

// A blank of the line's texts: a space or a tab, the two an editor or a firmware pads with.
constexpr bool IsLineBlank(char Char) { return Char == ' ' || Char == '\t'; }

// An ASCII letter in lower case; every other byte as it is.
constexpr char LowerAscii(char Char) { return Char >= 'A' && Char <= 'Z' ? (char)(Char - 'A' + 'a') : Char; }

// The length of a NUL-terminated text.
constexpr size_t TextLength(const char *Text) {
  size_t Length = 0;
  while (Text[Length] != 0) {
    ++Length;
  }
  return Length;
}
