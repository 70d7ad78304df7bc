// Value formatters (hex, decimal with thousands commas, GUID, status and time texts), and the
// language matching behind the choice of a firmware Unicode collation interface.
#include "Library/Misc.h"

#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Str.h"
#include "Library/math.h"

static constexpr CHAR8 LibModuleFile[] = "Library/Misc.cpp";

SHELL_SERVICES_PROTOCOL *LibGuidShellServices = nullptr;

namespace {

constexpr CHAR16 HexDigits[] = u"0123456789ABCDEF";

// Comma position for thousands grouping, indexed by the digit count modulo 3: the first
// comma comes after this many leading digits (3 digits: none before the first group).
constexpr UINT8 GroupTable[3] = {3, 1, 2};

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

// Powers of ten up to 10^19, the first one beyond every magnitude of an INT64.
constexpr UINT64 PowersOfTen[20] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// The number of decimal digits of Magnitude (0 has one), at most 19. The bit length times
// log10(2) (1233 / 4096) is the digit count or one less; one compare settles it. For example
// 1000 has 10 bits: 10 * 1233 >> 12 is 3, and 1000 >= 10^3 makes it 4.
UINTN DecimalDigits(UINT64 Magnitude) {
  const UINTN Bits = 64 - (UINTN)__builtin_clzll(Magnitude | 1);
  const UINTN Guess = (Bits * 1233) >> 12;
  const UINTN Count = Guess + (Magnitude >= PowersOfTen[Guess] ? 1 : 0);
  return Count == 0 ? 1 : Count;
}

// The two digits of every number below 100, in order: "00", "01", ... "99".
constexpr CHAR8 DigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";
static_assert(sizeof(DigitPairs) == 201, "one pair for each number below 100");

// Puts the two digits of Pair (below 100) just before At and returns where they start.
CHAR16 *PutDigitPair(CHAR16 *At, UINT32 Pair) {
  At[-2] = (CHAR16)DigitPairs[2 * Pair];
  At[-1] = (CHAR16)DigitPairs[2 * Pair + 1];
  return At - 2;
}

// The digits of Magnitude with a comma between groups of three counted from the right.
VOID WriteGroupedDigits(CHAR16 *Buffer, UINT64 Magnitude) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    UINT64 Remainder = 0;
    Magnitude = DivideWithRemainder64(Magnitude, 10, &Remainder);
    Digits[Count++] = (CHAR16)(u'0' + Remainder);
  } while (Magnitude != 0 && Count < 20);

  // K counts down the digits left in the current group; at 0 a comma opens the next one.
  // For 7 digits the first group has 1: '1,234,567'.
  UINTN Out = 0;
  UINTN K = GroupTable[Count % 3] + 1;
  while (Count > 0) {
    if (--K == 0) {
      Buffer[Out++] = u',';
      K = 3;
    }
    Buffer[Out++] = Digits[--Count];
  }
  Buffer[Out] = 0;
}

} // namespace

// Upper-case digits, no leading zeros (the engine pads "%08x" and "X"): 0xABC gives 'ABC'.
// A null Buffer is reported and nothing is written.
VOID FormatHexValue(CHAR16 *Buffer, UINT64 Value) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  // One digit per four significant bits (0 has one digit), written from the last one back.
  const UINTN Bits = Value == 0 ? 1 : 64 - (UINTN)__builtin_clzll(Value);
  CHAR16 *At = Buffer + (Bits + 3) / 4;
  *At = 0;
  do {
    *--At = HexDigits[Value & 0xF];
    Value = ShiftRight64(Value, 4);
  } while (At != Buffer);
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
  if (Grouping) {
    WriteGroupedDigits(Buffer + Out, Magnitude);
    return;
  }
  // The digits go in from the last one back, two per division by 100 through the pair table:
  // 1234567 gives the pairs 67, 45, 23 and the single 1.
  const UINTN Count = DecimalDigits(Magnitude);
  CHAR16 *At = Buffer + Out + Count;
  *At = 0;
  while (Magnitude > 0xFFFFFFFFu) {
    UINT64 Pair = 0;
    Magnitude = DivideWithRemainder64(Magnitude, 100, &Pair);
    At = PutDigitPair(At, (UINT32)Pair);
  }
  // The rest in 32 bits, where a division by 100 is a shorter multiplication.
  UINT32 Rest = (UINT32)Magnitude;
  while (Rest >= 100) {
    At = PutDigitPair(At, Rest % 100);
    Rest /= 100;
  }
  if (Rest >= 10) {
    PutDigitPair(At, Rest);
  } else {
    At[-1] = (CHAR16)(u'0' + Rest);
  }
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
      return; // the name belongs to the shell: not released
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
  Buffer[0] = 0; // empty, not stale, should the formatting find no pool
  FormatToBuffer(Buffer, 0, u"%X", (UINT64)Status);
}

// Month/day/two-digit year, two spaces, a 12-hour clock with the marker behind the minutes:
// 7 March 2009 00:05 gives '03/07/09  12:05a'. Fields are not range-checked; a three-digit
// field widens the text. A null Time writes an empty text; a null Buffer writes nothing.
VOID FormatTimeText(CHAR16 *Buffer, const EFI_TIME *Time) {
  if (!LIB_CHECK_NOT_NULL(Buffer)) {
    return;
  }
  Buffer[0] = 0; // empty, not stale, should the formatting find no pool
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

// ---- Collation selection and language matching ----------------------------------------------

namespace {

constexpr UINTN ISO639_CODE_LENGTH = 3;
constexpr CHAR8 DefaultIso639Language[] = "eng";
constexpr CHAR8 DefaultRfc4646Language[] = "en-US";

// A new pool copy of the Length characters at Entry, zero-terminated; null without pool.
CHAR8 *CopyLanguageEntry(const CHAR8 *Entry, UINTN Length) {
  CHAR8 *Copy = (CHAR8 *)AllocateZeroedPool(Length + 1);
  if (Copy != nullptr) {
    MoveBytes(Copy, Entry, Length);
  }
  return Copy;
}

// One walk of an ISO 639-2 list for the first Length characters of Candidate: the codes sit
// every 3 characters. Steps stop at the terminator, so a list whose length is no multiple of 3
// ("engfr") is never read past its end; its short last entry is copied as far as it goes.
// Sets *Found when an entry matched; the result is its copy, null also when the copy found no pool.
CHAR8 *WalkIso639List(const CHAR8 *List, const CHAR8 *Candidate, UINTN Length, bool *Found) {
  for (const CHAR8 *Entry = List; *Entry != 0;) {
    UINTN EntryLength = 0;
    while (EntryLength < ISO639_CODE_LENGTH && Entry[EntryLength] != 0) {
      ++EntryLength;
    }
    // The candidate has Length characters before its end, so the compare stops at a mismatch
    // with the list's terminator at the latest.
    if (AsciiStrCompareN(Candidate, Entry, Length) == 0) {
      *Found = true;
      return CopyLanguageEntry(Entry, EntryLength);
    }
    Entry += EntryLength;
  }
  return nullptr;
}

// One walk of an RFC 4646 list for the first Length characters of Candidate. Empty entries
// (";;en-US;") are skipped; an entry matches when it begins with those characters, so 'en'
// matches 'en-GB' and also "eng". Sets *Found as WalkIso639List does.
CHAR8 *WalkRfc4646List(const CHAR8 *List, const CHAR8 *Candidate, UINTN Length, bool *Found) {
  const CHAR8 *Entry = List;
  for (;;) {
    while (*Entry == ';') {
      ++Entry;
    }
    if (*Entry == 0) {
      return nullptr;
    }
    UINTN EntryLength = 0;
    while (Entry[EntryLength] != 0 && Entry[EntryLength] != ';') {
      ++EntryLength;
    }
    if (EntryLength >= Length && AsciiStrCompareN(Entry, Candidate, Length) == 0) {
      *Found = true;
      return CopyLanguageEntry(Entry, EntryLength);
    }
    Entry += EntryLength;
  }
}

// The length of a candidate as a search key: at most 3 characters of an ISO 639-2 code; the
// first tag of an RFC 4646 text, up to its first ';'.
UINTN CandidateLength(const CHAR8 *Candidate, BOOLEAN Iso639Language) {
  UINTN Length = 0;
  if (Iso639Language) {
    while (Length < ISO639_CODE_LENGTH && Candidate[Length] != 0) {
      ++Length;
    }
  } else {
    while (Candidate[Length] != 0 && Candidate[Length] != ';') {
      ++Length;
    }
  }
  return Length;
}

// The platform language as a zero-terminated pool text, or null when the variable is absent or
// cannot be read. The variable read hands back exactly the bytes the firmware stored, and a value
// of 100 bytes or more stored without a terminator would come back unterminated; such a value
// is terminated in a copy one byte longer, so the search never reads past the block.
CHAR8 *ReadTerminatedPlatformLanguage(BOOLEAN Iso639Language) {
  // The same variables as ReadPlatformLanguage: "Lang" holds 'eng', "PlatformLang" 'en-US'.
  UINTN Size = 0;
  CHAR8 *Value =
      (CHAR8 *)LibReadVariableWithSize(Iso639Language ? u"Lang" : u"PlatformLang", &EFI_GLOBAL_VARIABLE, &Size);
  if (Value == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Size; ++Index) {
    if (Value[Index] == 0) {
      return Value;
    }
  }
  Value = (CHAR8 *)ReallocatePoolBlock(Value, Size, Size + 1);
  if (Value != nullptr) {
    Value[Size] = 0;
  }
  return Value;
}

} // namespace

// Each candidate in turn; an ISO 639-2 code is looked for once, an RFC 4646 tag also in its
// shorter forms, cut back to each '-': 'zh-Hant-TW' is tried as 'zh-Hant-TW', 'zh-Hant', 'zh'.
// The list's entries are compared byte for byte. A failed allocation ends the search with null,
// which callers take as no match. After a failed check the result is null.
CHAR8 *SearchLanguageListV(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Language, const CHAR8 *const *Languages) {
  const bool ListValid = LIB_CHECK_NOT_NULL(SupportedLanguages);
  const bool CandidatesValid = LIB_CHECK_NOT_NULL(Languages);
  if (!ListValid || !CandidatesValid) {
    return nullptr;
  }
  for (; *Languages != nullptr; ++Languages) {
    const CHAR8 *Candidate = *Languages;
    UINTN Length = CandidateLength(Candidate, Iso639Language);
    while (Length > 0) {
      bool Found = false;
      CHAR8 *Match = Iso639Language ? WalkIso639List(SupportedLanguages, Candidate, Length, &Found)
                                    : WalkRfc4646List(SupportedLanguages, Candidate, Length, &Found);
      if (Found) {
        return Match;
      }
      if (Iso639Language) {
        break;
      }
      // 'en-US' -> 'en': one character off, then on until the character past the end is '-'.
      --Length;
      while (Length > 0 && Candidate[Length] != '-') {
        --Length;
      }
    }
  }
  return nullptr;
}

// ISO 639-2: exactly three letters 'a'..'z'. RFC 4646: a non-empty text of at most three leading
// lower-case letters, where a single letter must be followed by '-'. Nothing more is tested:
// 'EN-us' and 'x-abc' pass, 'e' and 'engl' do not. A null Language is reported and invalid.
BOOLEAN IsLanguageCodeValid(const CHAR8 *Language, BOOLEAN Iso639Language) {
  if (!LIB_CHECK_NOT_NULL(Language)) {
    return FALSE;
  }
  const UINTN Length = AsciiStrLength(Language);
  UINTN Letters = 0;
  while (Language[Letters] >= 'a' && Language[Letters] <= 'z') {
    ++Letters;
  }
  if (Iso639Language) {
    return Length == 3 && Letters == 3;
  }
  return Length > 0 && Letters <= 3 && (Letters != 1 || Language[1] == '-');
}

// A caller's Language must be a valid code; without one the platform language is tried, then
// the default English ("eng" or "en-US"). The platform value itself is not validated.
CHAR8 *LibMatchLanguage(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Language, const CHAR8 *Language) {
  if (Language != nullptr) {
    if (!IsLanguageCodeValid(Language, Iso639Language)) {
      return nullptr;
    }
    return SearchLanguageList(SupportedLanguages, Iso639Language, Language);
  }
  CHAR8 *Platform = ReadTerminatedPlatformLanguage(Iso639Language);
  CHAR8 *Match = SearchLanguageList(SupportedLanguages, Iso639Language, Platform != nullptr ? Platform : "",
                                    Iso639Language ? DefaultIso639Language : DefaultRfc4646Language);
  if (Platform != nullptr) {
    ReleasePool(Platform);
  }
  return Match;
}

// The first interface of Protocol, in the firmware's handle order, that supports the platform
// language (or English). Interfaces opened with GET_PROTOCOL need no close. An interface that is
// null or lists no languages is passed over. With a null Protocol the check is reported and the
// firmware is not asked: EFI_INVALID_PARAMETER.
EFI_STATUS SelectCollationByProtocol(EFI_HANDLE ImageHandle, const EFI_GUID *Protocol) {
  if (!LIB_CHECK_NOT_NULL(Protocol)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  const EFI_STATUS Status = LibBootServices->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const BOOLEAN Iso639Language = GuidsDiffer(Protocol, &EFI_UNICODE_COLLATION_PROTOCOL_GUID) == 0;
  bool Selected = false;
  for (UINTN Index = 0; Index < HandleCount && !Selected; ++Index) {
    EFI_UNICODE_COLLATION_PROTOCOL *Interface = nullptr;
    if (EFI_ERROR(LibBootServices->OpenProtocol(Handles[Index], Protocol, (VOID **)&Interface, ImageHandle, nullptr,
                                                EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    if (Interface == nullptr || Interface->SupportedLanguages == nullptr) {
      continue;
    }
    CHAR8 *Match = LibMatchLanguage(Interface->SupportedLanguages, Iso639Language, nullptr);
    if (Match != nullptr) {
      ReleasePool(Match);
      LibCollation = Interface;
      Selected = true;
    }
  }
  if (Handles != nullptr) {
    ReleasePool(Handles);
  }
  return Selected ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The UEFI 2 interface (RFC 4646 tags) first, then the EFI 1.10 one (ISO 639-2 codes); the
// status is the last attempt's.
EFI_STATUS LibSelectCollation(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = SelectCollationByProtocol(ImageHandle, &EFI_UNICODE_COLLATION2_PROTOCOL_GUID);
  if (EFI_ERROR(Status)) {
    Status = SelectCollationByProtocol(ImageHandle, &EFI_UNICODE_COLLATION_PROTOCOL_GUID);
  }
  return Status;
}
