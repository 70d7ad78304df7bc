// Value formatters behind the format engine's number, GUID, status and time directives.
#pragma once

#include "efi/Uefi.h"

extern SHELL_SERVICES_PROTOCOL *LibGuidShellServices;

VOID FormatHexValue(CHAR16 *Buffer, UINT64 Value);
VOID FormatDecimalValue(CHAR16 *Buffer, BOOLEAN Grouping, INT64 Value);
VOID FormatGuidText(CHAR16 *Buffer, const EFI_GUID *Guid);
VOID FormatStatusText(CHAR16 *Buffer, EFI_STATUS Status);
VOID FormatTimeText(CHAR16 *Buffer, const EFI_TIME *Time);
