// Value formatters: hex, decimal with thousands commas, GUID, status and time texts.
#include "Library/Misc.h"

#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Str.h"
#include "Library/math.h"

static constexpr CHAR8 LibModuleFile[] = "Library/Misc.cpp";

SHELL_SERVICES_PROTOCOL *LibGuidShellServices = nullptr;

namespace {

constexpr CHAR16 HexDigits[] = u"0123456789ABCDEF";

// Comma position for thousands grouping, indexed by the digit count modulo 3: the first
// comma comes after this many leading digits (3 digits: none before the first group).
constexpr UINT8 GroupTable[3] = {3, 1, 2};
constexpr UINT8 NoGrouping = 255;  // more digits than an INT64 has: no comma

struct STATUS_TEXT {
  EFI_STATUS Status;
  const CHAR16 *Text;
};

constexpr STATUS_TEXT StatusTexts[] = {
    {EFI_SUCCESS, u"Success"},
    {EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, u"Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, u"Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, u"Warning Buffer Too Small"},
    {5, u"Warning Return From Long Jump"},
    {EFI_LOAD_ERROR, u"Load Error"},
    {EFI_INVALID_PARAMETER, u"Invalid Parameter"},
    {EFI_UNSUPPORTED, u"Unsupported"},
    {EFI_BAD_BUFFER_SIZE, u"Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, u"Buffer Too Small"},
    {EFI_NOT_READY, u"Not Ready"},
    {EFI_DEVICE_ERROR, u"Device Error"},
    {EFI_WRITE_PROTECTED, u"Write Protected"},
    {EFI_OUT_OF_RESOURCES, u"Out of Resources"},
    {EFI_VOLUME_CORRUPTED, u"Volume Corrupted"},
    {EFI_VOLUME_FULL, u"Volume Full"},
    {EFI_NO_MEDIA, u"No Media"},
    {EFI_MEDIA_CHANGED, u"Media Changed"},
    {EFI_NOT_FOUND, u"Not Found"},
    {EFI_ACCESS_DENIED, u"Access Denied"},
    {EFI_NO_RESPONSE, u"No Response"},
    {EFI_NO_MAPPING, u"No Mapping"},
    {EFI_TIMEOUT, u"Time Out"},
    {EFI_NOT_STARTED, u"Not Started"},
    {EFI_ALREADY_STARTED, u"Already Started"},
    {EFI_ABORTED, u"Aborted"},
    {EFI_ICMP_ERROR, u"ICMP Error"},
    {EFI_TFTP_ERROR, u"TFTP Error"},
    {EFI_PROTOCOL_ERROR, u"Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, u"Incompatible Version"},
    {EFI_SECURITY_VIOLATION, u"Security Violation"},
    {EFI_CRC_ERROR, u"CRC Error"},
    {0xC000000000000000ULL, u"Not Available Yet"},
    {0xC000000000000001ULL, u"Unload Image"},
};
static_assert(sizeof(StatusTexts) / sizeof(StatusTexts[0]) == 35);

}  // namespace

// Upper-case digits, no leading zeros (the engine pads "%08x" and "X"): 0xABC gives 'ABC'.
// A null Buffer is reported and nothing is written.
VOID FormatHexValue(CHAR16 *Buffer, UINT64 Value) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  CHAR16 Digits[16];
  UINTN Count = 0;
  do {
    Digits[Count++] = HexDigits[Value & 0xF];
    Value = ShiftRight64(Value, 4);
  } while (Value != 0 && Count < 16);

  UINTN Out = 0;
  while (Count > 0) {
    Buffer[Out++] = Digits[--Count];
  }
  Buffer[Out] = 0;
}

// The sign comes first, then commas between groups of three counted from the right:
// -1234567 with Grouping gives '-1,234,567'. The most negative INT64 is negated as an
// unsigned number, so it keeps all 19 digits. A null Buffer is reported and nothing written.
VOID FormatDecimalValue(CHAR16 *Buffer, BOOLEAN Grouping, INT64 Value) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  UINTN Out = 0;
  UINT64 Magnitude = (UINT64)Value;
  if (Value < 0) {
    Buffer[Out++] = u'-';
    Magnitude = 0 - Magnitude;
  }

  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    UINT64 Remainder = 0;
    Magnitude = DivideWithRemainder64(Magnitude, 10, &Remainder);
    Digits[Count++] = (CHAR16)(u'0' + Remainder);
  } while (Magnitude != 0 && Count < 20);

  // K counts down the digits left in the current group; at 0 a comma opens the next one.
  // For 7 digits the first group has 1: '1,234,567'.
  UINTN K = (Grouping ? GroupTable[Count % 3] : NoGrouping) + 1;
  while (Count > 0) {
    if (--K == 0) {
      Buffer[Out++] = u',';
      K = 3;
    }
    Buffer[Out++] = Digits[--Count];
  }
  Buffer[Out] = 0;
}

// The shell's name for the GUID when it knows one, else the registry form
// 'EB9D2D31-2D88-11D3-9A16-0090273FC14D'. The shell's name may be of any length, so it is cut
// to what the engine's scratch block holds (FORMAT_SCRATCH_CHARS - 1 characters).
// A null Guid writes an empty text; a null Buffer writes nothing.
VOID FormatGuidText(CHAR16 *Buffer, const EFI_GUID *Guid) {
  const bool HaveGuid = LIB_CHECK_NOT_NULL(Guid);
  const bool HaveBuffer = LIB_CHECK_NOT_NULL(Buffer);
  if (!HaveBuffer) {
    return;
  }
  // Should the formatting below find no pool, the buffer holds an empty text rather than
  // whatever it held before (in the engine: the previous item of the same format).
  Buffer[0] = 0;
  if (!HaveGuid) {
    return;
  }

  if (LibGuidShellServices == nullptr) {
    VOID *Interface = nullptr;
    // On failure it stays null, and the next call looks again.
    if (!EFI_ERROR(LibLocateProtocol(&SHELL_SERVICES_PROTOCOL_GUID, &Interface))) {
      LibGuidShellServices = static_cast<SHELL_SERVICES_PROTOCOL *>(Interface);
    }
  }
  if (LibGuidShellServices != nullptr && LibGuidShellServices->ShellProtocolName != nullptr) {
    CHAR16 *Name = LibGuidShellServices->ShellProtocolName(Guid, nullptr);
    if (Name != nullptr) {
      FormatToBuffer(Buffer, FORMAT_SCRATCH_BYTES, u"%s", Name);
      return;  // the name belongs to the shell: not released
    }
  }

  FormatToBuffer(Buffer, 0, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (UINT64)Guid->Data1,
                 (UINT64)Guid->Data2, (UINT64)Guid->Data3, (UINT64)Guid->Data4[0], (UINT64)Guid->Data4[1],
                 (UINT64)Guid->Data4[2], (UINT64)Guid->Data4[3], (UINT64)Guid->Data4[4], (UINT64)Guid->Data4[5],
                 (UINT64)Guid->Data4[6], (UINT64)Guid->Data4[7]);
}

// A known status gives its name; any other value its hex form of at least 8 digits:
// 6 gives '00000006', 0x8000000000030004 gives '8000000000030004'. A null Buffer writes
// nothing.
VOID FormatStatusText(CHAR16 *Buffer, EFI_STATUS Status) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  for (const STATUS_TEXT &Entry : StatusTexts) {
    if (Entry.Status == Status) {
      WideStrCopy(Buffer, Entry.Text);
      return;
    }
  }
  Buffer[0] = 0;  // empty, not stale, should the formatting find no pool
  FormatToBuffer(Buffer, 0, u"%X", (UINT64)Status);
}

// Month/day/two-digit year, two spaces, a 12-hour clock with the marker behind the minutes:
// 7 March 2009 00:05 gives '03/07/09  12:05a'. Fields are not range-checked; a three-digit
// field widens the text. A null Time writes an empty text; a null Buffer writes nothing.
VOID FormatTimeText(CHAR16 *Buffer, const EFI_TIME *Time) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  Buffer[0] = 0;  // empty, not stale, should the formatting find no pool
  if (!LIB_CHECK_NOT_NULL(Time)) {
    return;
  }
  CHAR16 Marker = u'a';
  UINT64 Hour = Time->Hour;
  if (Hour == 0) {
    Hour = 12;
  } else if (Hour >= 12) {
    Marker = u'p';
    if (Hour >= 13) {
      Hour -= 12;
    }
  }
  FormatToBuffer(Buffer, 0, u"%02d/%02d/%02d  %02d:%02d%c", (UINT64)Time->Month, (UINT64)Time->Day,
                 (UINT64)(Time->Year % 100), Hour, (UINT64)Time->Minute, Marker);
}
