// The line's rules: the string rules, the placeholders, which strings speak for an identity, clone or repeat.
#include "rules/LineRules.h"

#include "Library/Str.h"
#include "rules/LineText.h"

namespace {

// Strings that firmware leaves in a field nobody programmed. Compared after folding (case, dots
// and runs of blanks, see Fold), so "To be filled by O.E.M", "TO BE FILLED BY OEM." and
// "To  Be Filled By OEM" are the first entry. Kept to strings that no real board carries as its
// identity.
constexpr const char *PLACEHOLDER_STRINGS[] = {
    // Template defaults of the commercial firmware cores most boards are built on, the most
    // common entries of the firmware test suites' and the Linux distributions' lists of
    // "default strings" gathered from real tables.
    "To Be Filled By O.E.M.",
    "To Be Defined By O.E.M.",
    "To Be Filled",
    "Fill By OEM",
    "Default string",
    "Default",
    "O.E.M.",
    "OEM Default String",
    // The field's own name, left by board vendors' templates (a serial number field that reads
    // "Serial Number").
    "System Serial Number",
    "System Version",
    "System Product Name",
    "Base Board Serial Number",
    "Base Board Version",
    "Board Serial Number",
    "Board Version",
    "Chassis Serial Number",
    "Serial Number",
    "SerialNumber",
    "Serial",
    "Type2 - Board Serial Number",
    "Type2 - Board Version",
    "Version",
    // Words that say there is no value, which SMBIOS has no use for: a string number of 0 says
    // it.
    "Not Specified",
    "Not Applicable",
    "Not Available",
    "Not Defined",
    "Not Settable",
    "Not Present",
    "Unknown",
    "Undefined",
    "Empty",
    "None",
    "N/A",
    "NA",
    "Null",
    "Invalid",
    // Counting sequences typed into templates.
    "0123456789",
    "1234567890",
    "123456789",
    "12345678",
    "01234567",
    "0123456789ABCDEF",
    // Vendor templates in the boards' own tables (tests/data/smbios): a notebook vendor's serial
    // template, and a desktop board vendor's version template "x.x" (folded "xx").
    "BSN12345678901234567",
    "x.x",
    "x.xx",
    // Reported by inventory tools' users from real machines, in their blacklists' issue threads.
    "OEM Default String Inject XXXXXXXXXX",
    "Base Board Product Name",
};

// A folding reader of a string: letters in lower case, dots dropped, each run of blanks one
// space, none at either end. "To  Be.Filled " reads "to befilled".
struct FOLDED {
  const char *Bytes;
  size_t Length, At;
};

// The next folded character, or 0 at the end.
char NextFolded(FOLDED *Text) {
  bool Blank = false;
  while (Text->At < Text->Length && (Text->Bytes[Text->At] == '.' || IsLineBlank(Text->Bytes[Text->At]))) {
    Blank = Blank || IsLineBlank(Text->Bytes[Text->At]);
    ++Text->At;
  }
  if (Text->At == Text->Length) {
    return 0;
  }
  if (Blank) {
    return ' '; // the character after the blank is read next time
  }
  return LowerAscii(Text->Bytes[Text->At++]);
}

bool SameFolded(const char *Bytes, size_t Length, const char *Word, size_t WordLength) {
  const TEXT_SPAN Left = TrimBlanks(Bytes, Length), Right = TrimBlanks(Word, WordLength);
  FOLDED A = {Left.Bytes, Left.Length, 0}, B = {Right.Bytes, Right.Length, 0};
  for (;;) {
    const char Next = NextFolded(&A), Other = NextFolded(&B);
    if (Next != Other) {
      return false;
    }
    if (Next == 0) {
      return true;
    }
  }
}

// Characters that fill a field nobody typed a serial into: zeros, blanks and separators.
// "0", "-", ".", "/       /              /" and "00-000" are fills; "A", "1" and "7" are not.
bool IsSerialFill(char Char) {
  constexpr char FILL[] = " \t0-./_*#?:=~";
  for (const char *Fill = FILL; *Fill != 0; ++Fill) {
    if (Char == *Fill) {
      return true;
    }
  }
  return false;
}

// The same for a version, without the zero: a version "0" or "1.0" is a real one, "-" or "." not.
bool IsVersionFill(char Char) { return Char != '0' && IsSerialFill(Char); }

// A serial is written in printable ASCII; a version may carry UTF-8 beyond it, but never control
// bytes or 0xFF, which no text encoding uses and erased flash reads as.
bool IsText(IDENTITY_FIELD Field, uint8_t Byte) {
  if (Field == FieldSerial) {
    return Byte >= 0x20 && Byte <= 0x7E;
  }
  return Byte >= 0x20 && Byte != 0x7F && Byte != 0xFF;
}

// The line's serial shape, through the library's pattern matcher (?, * and [0-9], without regard
// to case). The serial is trimmed and shorter than the pattern buffer allows.
bool HasShape(const char *Bytes, size_t Length, const char *Pattern) {
  constexpr size_t MOST = 128;
  CHAR16 Serial[MOST + 1] = {}, Shape[LINE_PATTERN_BYTES] = {};
  if (Length > MOST) {
    return false;
  }
  for (size_t Index = 0; Index < Length; ++Index) {
    Serial[Index] = (CHAR16)(uint8_t)Bytes[Index];
  }
  for (size_t Index = 0; Pattern[Index] != 0 && Index + 1 < LINE_PATTERN_BYTES; ++Index) {
    Shape[Index] = (CHAR16)(uint8_t)Pattern[Index];
  }
  return MatchPattern(Serial, Shape);
}

} // namespace

bool IsPlaceholderText(const char *Bytes, size_t Length, const LINE_CHOICES *Choices) {
  for (const char *Placeholder : PLACEHOLDER_STRINGS) {
    if (SameFolded(Bytes, Length, Placeholder, TextLength(Placeholder))) {
      return true;
    }
  }
  for (size_t Index = 0; Choices != nullptr && Index < Choices->Placeholders; ++Index) {
    if (SameFolded(Bytes, Length, Choices->Placeholder[Index], TextLength(Choices->Placeholder[Index]))) {
      return true;
    }
  }
  return false;
}

STRING_JUDGEMENT JudgeIdentityText(IDENTITY_FIELD Field, const char *Bytes, size_t Length,
                                   const LINE_CHOICES *Choices) {
  const TEXT_SPAN Text = TrimBlanks(Bytes, Length);
  if (Text.Length == 0) {
    return StringBlank;
  }
  size_t SameAsFirst = 0, Fills = 0;
  for (size_t Index = 0; Index < Text.Length; ++Index) {
    const char Char = Text.Bytes[Index];
    if (!IsText(Field, (uint8_t)Char)) {
      return StringNotText;
    }
    SameAsFirst += Char == Text.Bytes[0] ? 1 : 0;
    Fills += (Field == FieldSerial ? IsSerialFill(Char) : IsVersionFill(Char)) ? 1 : 0;
  }
  if (Fills == Text.Length || (Text.Length >= REPEATED_CHARACTER_LIMIT && SameAsFirst == Text.Length)) {
    return StringFill;
  }
  if (IsPlaceholderText(Text.Bytes, Text.Length, Choices)) {
    return StringPlaceholder;
  }
  if (Field == FieldSerial && Choices != nullptr && Choices->SerialPattern[0] != 0 &&
      !HasShape(Text.Bytes, Text.Length, Choices->SerialPattern)) {
    return StringOtherShape;
  }
  return StringProgrammed;
}

RECORD_CHECK CheckOfString(STRING_JUDGEMENT Judgement) {
  return Judgement == StringPlaceholder  ? CheckPlaceholder
         : Judgement == StringOtherShape ? CheckPattern
                                         : CheckUnprogrammed;
}

bool IdentitySpeaks(const char *Serial, size_t SerialLength, const LINE_CHOICES *Choices) {
  return JudgeIdentityText(FieldSerial, Serial, SerialLength, Choices) == StringProgrammed;
}

bool SameIdentityText(const char *Left, size_t LeftLength, const char *Right, size_t RightLength) {
  const TEXT_SPAN A = TrimBlanks(Left, LeftLength), B = TrimBlanks(Right, RightLength);
  if (A.Length != B.Length) {
    return false;
  }
  for (size_t Index = 0; Index < A.Length; ++Index) {
    if (A.Bytes[Index] != B.Bytes[Index]) {
      return false;
    }
  }
  return true;
}

RECORD_CHECK CloneOrRepeat(const char *MineUuid, size_t MineLength, const char *TheirUuid, size_t TheirLength) {
  const bool BothUsable = RecordUuidUsable(MineUuid, MineLength) && RecordUuidUsable(TheirUuid, TheirLength);
  return BothUsable && !SameIdentityText(MineUuid, MineLength, TheirUuid, TheirLength) ? CheckClone : CheckRepeat;
}
