// CHAR16 and CHAR8 string primitives, and the library's built-in Unicode collation.
#pragma once

#include "efi/Base.h"
#include "efi/Protocols.h"

VOID WideStrCopy(CHAR16 *Dest, const CHAR16 *Src);
UINTN WideStrLength(const CHAR16 *Str);
VOID WideStrTrim(CHAR16 *str, CHAR16 Char);
UINTN AsciiStrLength(const CHAR8 *s1);
INTN AsciiStrCompareN(const CHAR8 *s1, const CHAR8 *s2, UINTN Count);

// The collation interface of the library's own: ASCII-only case folding and the wildcard match;
// FatToStr, StrToFat and SupportedLanguages are null. It is constant-initialised and never
// changes, but it is not declared const: the protocol's members take a non-const This, and
// LibCollation (which starts out pointing here) is a plain interface pointer, so a const object
// could only be stored there through a cast that would turn any write through LibCollation into
// a write to read-only data. The built-in members never write to their interface.
extern EFI_UNICODE_COLLATION_PROTOCOL BuiltinCollation;

// The pattern character that makes the next one ordinary: "\x03*" matches only "*".
constexpr CHAR16 PATTERN_ESCAPE_CHAR = 3;

BOOLEAN MatchPattern(const CHAR16 *String, const CHAR16 *Pattern);
CHAR16 CharToUpper(CHAR16 Char);
CHAR16 CharToLower(CHAR16 Char);
