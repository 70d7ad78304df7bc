// The few text helpers every rule of the line reads its ASCII with: blanks, case, lengths, spans.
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

// Length bytes at Bytes, not NUL-terminated: a field, a key, a value.
struct TEXT_SPAN {
  const char *Bytes;
  size_t Length;
};

// Bytes trimmed of the blanks around them: " SN-1\t" is "SN-1".
constexpr TEXT_SPAN TrimBlanks(const char *Bytes, size_t Length) {
  while (Length > 0 && IsLineBlank(Bytes[0])) {
    ++Bytes;
    --Length;
  }
  while (Length > 0 && IsLineBlank(Bytes[Length - 1])) {
    --Length;
  }
  return {Bytes, Length};
}

// Length bytes at Bytes are Word (NUL-terminated), ASCII letters in either case.
constexpr bool SameWordNoCase(const char *Bytes, size_t Length, const char *Word) {
  size_t Index = 0;
  for (; Index < Length && Word[Index] != 0; ++Index) {
    if (LowerAscii(Bytes[Index]) != LowerAscii(Word[Index])) {
      return false;
    }
  }
  return Index == Length && Word[Index] == 0;
}
