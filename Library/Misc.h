// Value formatters behind the format engine's number, GUID, status and time directives, and the
// language matching that selects a firmware Unicode collation interface.
#pragma once

#include "efi/Uefi.h"

extern SHELL_SERVICES_PROTOCOL *LibGuidShellServices;

VOID FormatHexValue(CHAR16 *Buffer, UINT64 Value);
VOID FormatDecimalValue(CHAR16 *Buffer, BOOLEAN Grouping, INT64 Value);
VOID FormatGuidText(CHAR16 *Buffer, const EFI_GUID *Guid);
VOID FormatStatusText(CHAR16 *Buffer, EFI_STATUS Status);
VOID FormatTimeText(CHAR16 *Buffer, const EFI_TIME *Time);

// ---- Collation selection and language matching ----------------------------------------------
//
// Iso639Language picks the form of language texts: TRUE for three-letter ISO 639-2 codes
// written back to back ("engfra"), FALSE for RFC 4646 tags separated by ';' ("en-US;fr-FR").

EFI_STATUS LibSelectCollation(EFI_HANDLE ImageHandle);
EFI_STATUS SelectCollationByProtocol(EFI_HANDLE ImageHandle, const EFI_GUID *Protocol);
CHAR8 *LibMatchLanguage(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Language, const CHAR8 *Language);
BOOLEAN IsLanguageCodeValid(const CHAR8 *Language, BOOLEAN Iso639Language);

// The array form of SearchLanguageList: Languages is a list of candidates ended by a null.
CHAR8 *SearchLanguageListV(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Language, const CHAR8 *const *Languages);

// The first entry of SupportedLanguages that a candidate matches, tried in the candidates'
// order, as a new pool text (the caller releases it), or null. The closing null of the list is
// added here, so a caller cannot forget it:
//   SearchLanguageList("en-GB;de-DE", FALSE, "de-AT", "en-US") gives "de-DE".
template <class... T>
CHAR8 *SearchLanguageList(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Language, T... Languages) {
  const CHAR8 *const List[] = {static_cast<const CHAR8 *>(Languages)..., nullptr};
  return SearchLanguageListV(SupportedLanguages, Iso639Language, List);
}
