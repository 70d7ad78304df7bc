// CHAR16 and CHAR8 string primitives.
#pragma once

#include "efi/Base.h"

VOID WideStrCopy(CHAR16 *Dest, const CHAR16 *Src);
UINTN WideStrLength(const CHAR16 *Str);
VOID WideStrTrim(CHAR16 *str, CHAR16 Char);
UINTN AsciiStrLength(const CHAR8 *s1);
INTN AsciiStrCompareN(const CHAR8 *s1, const CHAR8 *s2, UINTN Count);
