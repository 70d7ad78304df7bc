// The board's identity as its SMBIOS table gives it: the Base Board strings, the System UUID, and whether they were
// programmed.
//
// The record step reads the table again after the run, on its own and without the pool: the
// application's index is gone by then, and the bridge checks the application's files against
// the table rather than taking them on trust.
#include "station/Station.h"

#include "Library/Handle.h"
#include "Library/Mem.h"

namespace {

constexpr UINT8 SMBIOS_TYPE_SYSTEM = 1;
constexpr UINT8 SYSTEM_UUID_OFFSET = 8;
constexpr UINT8 SYSTEM_UUID_END = SYSTEM_UUID_OFFSET + 16; // SMBIOS 2.1 and later
constexpr UINT8 MIN_HEADER_LENGTH = 4;

// The table the application reads: through the 2.x entry point, or, where the firmware
// publishes a 3.x one alone, through the 2.x entry point the bridge builds for it.
bool FindTable(const UINT8 **Table, UINTN *Length) {
  VOID *Entry = nullptr;
  SMBIOS_ENTRY_POINT Built = {};
  const SMBIOS_ENTRY_POINT *Entry2 = nullptr;
  if (!EFI_ERROR(LibFindConfigTable(&SMBIOS_TABLE_GUID, &Entry)) && Entry != nullptr) {
    MoveBytes(&Built, Entry, sizeof Built);
    Entry2 = &Built;
  } else if (!EFI_ERROR(LibFindConfigTable(&SMBIOS3_TABLE_GUID, &Entry)) && Entry != nullptr) {
    const SMBIOS3_VERDICT Verdict = BuildSmbios2EntryPoint((const SMBIOS3_ENTRY_POINT *)Entry, &Built);
    Entry2 = Verdict == Smbios3Whole || Verdict == Smbios3Malformed ? &Built : nullptr;
  }
  if (Entry2 == nullptr || Entry2->TableAddress == 0) {
    return false;
  }
  *Table = (const UINT8 *)(UINTN)Entry2->TableAddress;
  *Length = Entry2->TableLength;
  return true;
}

// String Number of the structure at Structure (Formatted bytes, its strings up to End), as the
// application captures it.
VOID CaptureString(const UINT8 *Structure, UINT8 Formatted, const UINT8 *End, UINT8 Offset, IDENTITY_STRING *String) {
  String->State = IdentityNoString;
  String->Length = 0;
  const UINT8 Number = Offset < Formatted ? Structure[Offset] : 0;
  if (Number == 0) {
    return;
  }
  const UINT8 *At = Structure + Formatted;
  for (UINT8 Index = 1; At < End && *At != 0; ++Index) {
    const UINT8 *Start = At;
    while (At < End && *At != 0) {
      ++At;
    }
    if (Index == Number) {
      const UINTN Length = (UINTN)(At - Start);
      if (Length > IDENTITY_STRING_BYTES) {
        String->State = IdentityTooLong;
        String->Length = Length;
        return;
      }
      String->State = IdentityString;
      String->Length = Length;
      MoveBytes(String->Bytes, Start, Length);
      return;
    }
    ++At;
  }
}

bool SameCapture(const IDENTITY_STRING &String, const CHAR8 *Bytes, UINTN Length) {
  const UINTN Captured = String.State == IdentityString ? String.Length : 0;
  return Captured == Length && __builtin_memcmp(String.Bytes, Bytes, Length) == 0;
}

} // namespace

STRING_JUDGEMENT JudgeIdentityString(const IDENTITY_STRING *String, IDENTITY_FIELD Field, const LINE_CHOICES *Choices) {
  if (String->State == IdentityNoString) {
    return StringMissing;
  }
  if (String->State == IdentityTooLong) {
    return StringTooLong;
  }
  return JudgeIdentityText(Field, String->Bytes, String->Length, Choices);
}

VOID StationReadIdentity(const CHAR8 *Version, UINTN VersionLength, const CHAR8 *Serial, UINTN SerialLength,
                         BOARD_IDENTITY *Identity) {
  ZeroBytes(Identity, sizeof *Identity);
  const UINT8 *Table = nullptr;
  UINTN Length = 0;
  Identity->TableFound = FindTable(&Table, &Length);
  if (!Identity->TableFound) {
    return;
  }
  // Structure by structure up to the End-of-Table structure, never past the table's length:
  // a structure without its double NUL inside it ends the walk.
  const UINT8 *const TableEnd = Table + Length;
  const UINT8 *At = Table;
  while (TableEnd - At >= MIN_HEADER_LENGTH && At[1] >= MIN_HEADER_LENGTH && At[1] <= TableEnd - At) {
    const UINT8 Type = At[0], Formatted = At[1];
    const UINT8 *End = At + Formatted;
    while (End + 1 < TableEnd && (End[0] != 0 || End[1] != 0)) {
      ++End;
    }
    if (End + 1 >= TableEnd) {
      break;
    }
    if (Type == SMBIOS_TYPE_SYSTEM && !Identity->HasUuid && Formatted >= SYSTEM_UUID_END) {
      Identity->HasUuid = TRUE;
      MoveBytes(Identity->Uuid, At + SYSTEM_UUID_OFFSET, sizeof Identity->Uuid);
    }
    if (Type == SMBIOS_TYPE_BASE_BOARD) {
      BASE_BOARD_STRINGS Board = {};
      CaptureString(At, Formatted, End, offsetof(SMBIOS_TYPE2_HEAD, Version), &Board.Version);
      CaptureString(At, Formatted, End, offsetof(SMBIOS_TYPE2_HEAD, SerialNumber), &Board.Serial);
      ++Identity->BoardCount;
      // The files hold the last structure whose strings they match: with one structure, its
      // strings; with several, the application's last one when every string was captured.
      if (SameCapture(Board.Version, Version, VersionLength) && SameCapture(Board.Serial, Serial, SerialLength)) {
        Identity->Matched = Identity->BoardCount;
        Identity->Board = Board;
      }
    }
    if (Type == SMBIOS_TYPE_END_OF_TABLE) {
      break;
    }
    At = End + 2;
  }
}
