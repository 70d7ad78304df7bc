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
  // Four characters a round: one loop test for four character tests. It never reads past the
  // terminator.
  UINTN Length = 0;
  for (;; Length += 4) {
    if (Str[Length] == 0) {
      return Length;
    }
    if (Str[Length + 1] == 0) {
      return Length + 1;
    }
    if (Str[Length + 2] == 0) {
      return Length + 2;
    }
    if (Str[Length + 3] == 0) {
      return Length + 3;
    }
  }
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

// ---- Built-in collation --------------------------------------------------------------------

// Only 'a'..'z' fold: the built-in collation knows no alphabet beyond ASCII, so 0xE9 stays 0xE9.
CHAR16 CharToUpper(CHAR16 Char) { return (Char >= u'a' && Char <= u'z') ? (CHAR16)(Char - 32) : Char; }

CHAR16 CharToLower(CHAR16 Char) { return (Char >= u'A' && Char <= u'Z') ? (CHAR16)(Char + 32) : Char; }

namespace {

// Up to the stopping point both texts agree case-insensitively; the difference of the upper-cased
// characters there orders them: 'ab' before 'abc' ('\0' - 'C'), 'abc' before 'ABD'. The loop
// never reads past s2's end: while s1 has not ended, a match means s2 has not ended either.
// After a failed check the texts count as equal (0), and neither is read.
INTN EFIAPI BuiltinStriColl(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *s1, CHAR16 *s2) {
  (VOID) This;
  const bool FirstValid = LIB_CHECK_NOT_NULL(s1);
  const bool SecondValid = LIB_CHECK_NOT_NULL(s2);
  if (!FirstValid || !SecondValid) {
    return 0;
  }
  while (*s1 != 0 && CharToUpper(*s1) == CharToUpper(*s2)) {
    ++s1;
    ++s2;
  }
  return (INTN)CharToUpper(*s1) - (INTN)CharToUpper(*s2);
}

BOOLEAN EFIAPI BuiltinMetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, CHAR16 *Pattern) {
  (VOID) This;
  return MatchPattern(String, Pattern);
}

// A null Str is reported and left alone.
VOID EFIAPI BuiltinStrLwr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str) {
  (VOID) This;
  if (!LIB_CHECK_NOT_NULL(Str)) {
    return;
  }
  for (; *Str != 0; ++Str) {
    *Str = CharToLower(*Str);
  }
}

// A null Str is reported and left alone.
VOID EFIAPI BuiltinStrUpr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str) {
  (VOID) This;
  if (!LIB_CHECK_NOT_NULL(Str)) {
    return;
  }
  for (; *Str != 0; ++Str) {
    *Str = CharToUpper(*Str);
  }
}

// ---- Pattern elements ----

// Whether a bracket set matches Char. The set's contents run from Start up to its closing ']'
// (End); every escape character inside is followed by the member it makes ordinary (the scan
// that found End skipped escaped characters), so the walk stays inside the contents.
// Exactly three members with an unescaped '-' in the middle form a range: '[a-c]' is 'A'..'C'
// after upper-casing, while '[a\x03-c]' is the set {a, -, c}.
bool SetMatches(const CHAR16 *Start, const CHAR16 *End, CHAR16 Char) {
  CHAR16 First[3] = {0, 0, 0};
  bool MiddleEscaped = false;
  UINTN Count = 0;
  for (const CHAR16 *Walk = Start; Walk < End; ++Count) {
    const bool Escaped = *Walk == PATTERN_ESCAPE_CHAR;
    if (Escaped) {
      ++Walk;
    }
    if (Count < 3) {
      First[Count] = *Walk;
      if (Count == 1) {
        MiddleEscaped = Escaped;
      }
    }
    ++Walk;
  }

  const CHAR16 Upper = CharToUpper(Char);
  if (Count == 3 && First[1] == u'-' && !MiddleEscaped) {
    return CharToUpper(First[0]) <= Upper && Upper <= CharToUpper(First[2]);
  }
  for (const CHAR16 *Walk = Start; Walk < End; ++Walk) {
    if (*Walk == PATTERN_ESCAPE_CHAR) {
      ++Walk;
    }
    if (CharToUpper(*Walk) == Upper) {
      return true;
    }
  }
  return false; // also the empty set '[]'
}

// Matches one string character Char (not the terminator) against the element that starts at
// Lead: a '?', a '[' set, or an ordinary character (Escaped says the escape character came just
// before Lead, which makes '?' and '[' ordinary). On a match *Next is where the pattern goes on.
bool ElementMatches(const CHAR16 *Lead, bool Escaped, CHAR16 Char, const CHAR16 **Next) {
  if (!Escaped && *Lead == u'?') {
    *Next = Lead + 1;
    return true;
  }
  if (!Escaped && *Lead == u'[') {
    // The first unescaped ']' closes the set; an escape character just before the pattern's
    // end escapes the terminator, which still ends the scan.
    const CHAR16 *Close = Lead + 1;
    while (*Close != 0 && *Close != u']') {
      if (*Close == PATTERN_ESCAPE_CHAR) {
        if (Close[1] == 0) {
          ++Close;
          break;
        }
        ++Close;
      }
      ++Close;
    }
    if (*Close == 0) {
      // Never closed: the '[' is an ordinary character, and the pattern goes on right after it,
      // so '[abc' matches the text '[abc'.
      *Next = Lead + 1;
      return Char == u'[';
    }
    *Next = Close + 1;
    return SetMatches(Lead + 1, Close, Char);
  }
  *Next = Lead + 1;
  return CharToUpper(Char) == CharToUpper(*Lead);
}

} // namespace

// Case-insensitive wildcard match: '*' any run, '?' any one character, '[...]' a set or range,
// the escape character 3 makes the next character ordinary.
//
// The match is a loop with a single backtrack point, at the latest '*', and no recursion, so a
// pattern of many stars costs at most (string length + 1) passes over the pattern rather than
// exponential time and stack. It answers exactly as trying every extent for every '*' would:
// every element other than '*' (a literal, '?', a set, an unclosed '[' taken as a literal)
// consumes exactly one string character and decides from that character alone, so the pieces
// between stars match runs of a fixed length. When the piece after a star has been placed at
// the leftmost position where it fits, a later placement is never needed: whatever the rest of
// the pattern (which starts with a star) matches from further right, it also matches from here,
// since that star absorbs the extra characters. So only the latest star's extent ever grows, one
// character at a time, and when it has reached the string's end nothing else can match.
// Example, 'a.b.txt' against '*.txt': the star first covers nothing and '.' fails on 'a'; it
// grows to 'a' and '.txt' fails at 't' against 'b'; 'a.' fails at once; 'a.b' lets '.txt'
// match to the end: TRUE.
// After a failed check the result is FALSE and neither text is read.
BOOLEAN MatchPattern(const CHAR16 *String, const CHAR16 *Pattern) {
  const bool StringValid = LIB_CHECK_NOT_NULL(String);
  const bool PatternValid = LIB_CHECK_NOT_NULL(Pattern);
  if (!StringValid || !PatternValid) {
    return FALSE;
  }

  const CHAR16 *StarPattern = nullptr; // the pattern just after the latest '*' (none yet)
  const CHAR16 *StarEnd = nullptr;     // where that star's extent ends in the string
  for (;;) {
    const bool Escaped = *Pattern == PATTERN_ESCAPE_CHAR;
    const CHAR16 *Lead = Escaped ? Pattern + 1 : Pattern;
    if (*Lead == 0) {
      // End of the pattern, escaped or not.
      if (*String == 0) {
        return TRUE;
      }
    } else if (!Escaped && *Lead == u'*') {
      StarPattern = Lead + 1;
      StarEnd = String;
      Pattern = StarPattern;
      continue;
    } else if (*String != 0 && ElementMatches(Lead, Escaped, *String, &Pattern)) {
      ++String;
      continue;
    }
    // This attempt failed: let the latest star take one more character and retry after it.
    if (StarPattern == nullptr || *StarEnd == 0) {
      return FALSE;
    }
    String = ++StarEnd;
    Pattern = StarPattern;
  }
}

constinit EFI_UNICODE_COLLATION_PROTOCOL BuiltinCollation = {
    BuiltinStriColl, BuiltinMetaiMatch, BuiltinStrLwr, BuiltinStrUpr, nullptr, nullptr, nullptr,
};
