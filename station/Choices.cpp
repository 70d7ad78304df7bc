// The line's choices: BOARDID.CFG, a plain `key = value` file beside the record, read before the run.
//
//   # BoardId's choices for this line
//   countdown = 5      # seconds before the power-off, 0 to 60; 0 powers off at once
//   require = both     # which strings must be programmed: version, serial, both or none
//   uuid = note        # an unusable System UUID: note it, or fail the board
//   record-url = http://10.0.2.2:8080/boards   # the line server that keeps the record as well
//   token = ...        # the line's token for that server: never shown on a console
//
// Keys and values are taken without regard to case; a `#` starts a comment; blank lines, CR LF
// line ends and a UTF-8 byte order mark (an editor's) are fine. Anything else fails the run
// before it writes a thing: a line that is not understood is never skipped.
#include "station/Station.h"

#include "Library/FileIO.h"
#include "Library/Handle.h"
#include "Library/Mem.h"
#include "Library/Str.h"
#include "record/BoardRecord.h"

namespace {

struct TEXT_SPAN {
  const CHAR8 *Bytes;
  UINTN Length;
};

bool IsBlank(CHAR8 Char) { return Char == ' ' || Char == '\t'; }

TEXT_SPAN Trim(TEXT_SPAN Span) {
  while (Span.Length > 0 && IsBlank(Span.Bytes[0])) {
    ++Span.Bytes;
    --Span.Length;
  }
  while (Span.Length > 0 && IsBlank(Span.Bytes[Span.Length - 1])) {
    --Span.Length;
  }
  return Span;
}

bool SpanIs(TEXT_SPAN Span, const char *Word) { return SameWordNoCase(Span.Bytes, Span.Length, Word); }

// One key: its name, what a bad value is told, how a value is taken (FALSE: not a value), and
// whether its value is a secret that no message may show.
struct CHOICE_KEY {
  const char *Name;
  const CHAR16 *BadValue;
  bool (*Take)(TEXT_SPAN Value, LINE_CHOICES *Choices);
  bool Secret;
};

bool TakeCountdown(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  if (Value.Length == 0) {
    return false;
  }
  UINTN Seconds = 0;
  for (UINTN Index = 0; Index < Value.Length; ++Index) {
    const CHAR8 Digit = Value.Bytes[Index];
    if (Digit < '0' || Digit > '9' || Index >= 3) {
      return false;
    }
    Seconds = Seconds * 10 + (UINTN)(Digit - '0');
  }
  if (Seconds > COUNTDOWN_MAX) {
    return false;
  }
  Choices->Countdown = Seconds;
  return true;
}

bool TakeRequired(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  constexpr struct {
    const char *Word;
    UINT8 Required;
  } WORDS[] = {{"version", RequireVersion}, {"serial", RequireSerial}, {"both", RequireBoth}, {"none", RequireNone}};
  for (const auto &Word : WORDS) {
    if (SpanIs(Value, Word.Word)) {
      Choices->Required = Word.Required;
      return true;
    }
  }
  return false;
}

bool TakeUuid(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  if (!SpanIs(Value, "note") && !SpanIs(Value, "fail")) {
    return false;
  }
  Choices->UuidFails = SpanIs(Value, "fail");
  return true;
}

// Text of printable ASCII without blanks, at most Capacity - 1 bytes, into Out (NUL-terminated).
bool TakeWord(TEXT_SPAN Value, CHAR8 *Out, UINTN Capacity) {
  if (Value.Length == 0 || Value.Length >= Capacity) {
    return false;
  }
  for (UINTN Index = 0; Index < Value.Length; ++Index) {
    if (Value.Bytes[Index] <= ' ' || Value.Bytes[Index] > '~') {
      return false;
    }
  }
  MoveBytes(Out, Value.Bytes, Value.Length);
  Out[Value.Length] = 0;
  return true;
}

// Only plain HTTP: the firmware's HTTP driver would need the line's TLS certificates for more.
bool TakeRecordUrl(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  constexpr char SCHEME[] = "http://";
  constexpr UINTN SchemeLength = sizeof SCHEME - 1;
  return Value.Length > SchemeLength && SpanIs({Value.Bytes, SchemeLength}, SCHEME) &&
         TakeWord(Value, Choices->RecordUrl, sizeof Choices->RecordUrl);
}

bool TakeToken(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return TakeWord(Value, Choices->Token, sizeof Choices->Token);
}

constexpr CHOICE_KEY CHOICE_KEYS[] = {
    {"countdown", u"countdown takes 0 to 60 seconds, not", TakeCountdown, false},
    {"require", u"require takes version, serial, both or none, not", TakeRequired, false},
    {"uuid", u"uuid takes note or fail, not", TakeUuid, false},
    {"record-url", u"record-url takes an http:// URL of at most 255 characters, not", TakeRecordUrl, false},
    {"token", u"token takes 1 to 127 printable characters without blanks (the value is not shown)", TakeToken, true},
};
constexpr UINTN CHOICE_KEY_COUNT = sizeof CHOICE_KEYS / sizeof CHOICE_KEYS[0];

bool Refuse(LINE_CHOICES_FAULT *Fault, UINTN Line, const CHAR16 *Why, TEXT_SPAN Text = {nullptr, 0}) {
  *Fault = {Line, Why, Text.Bytes, Text.Length, 0};
  return false;
}

// One line without its line end and comment, already trimmed and not empty.
bool TakeLine(TEXT_SPAN Line, UINTN Number, UINTN *SetOn, LINE_CHOICES *Choices, LINE_CHOICES_FAULT *Fault) {
  UINTN Equals = 0;
  while (Equals < Line.Length && Line.Bytes[Equals] != '=') {
    ++Equals;
  }
  if (Equals == Line.Length) {
    // A secret key's line without its '=' ("token abc") would show the secret: its key alone.
    UINTN Word = 0;
    while (Word < Line.Length && !IsBlank(Line.Bytes[Word]) && Line.Bytes[Word] != ':') {
      ++Word;
    }
    for (const CHOICE_KEY &Choice : CHOICE_KEYS) {
      if (Choice.Secret && SpanIs({Line.Bytes, Word}, Choice.Name)) {
        return Refuse(Fault, Number, u"not a 'key = value' line, for the key", {Line.Bytes, Word});
      }
    }
    return Refuse(Fault, Number, u"not a 'key = value' line:", Line);
  }
  const TEXT_SPAN Key = Trim({Line.Bytes, Equals});
  const TEXT_SPAN Value = Trim({Line.Bytes + Equals + 1, Line.Length - Equals - 1});
  for (UINTN Index = 0; Index < CHOICE_KEY_COUNT; ++Index) {
    const CHOICE_KEY &Choice = CHOICE_KEYS[Index];
    if (!SpanIs(Key, Choice.Name)) {
      continue;
    }
    if (SetOn[Index] != 0) {
      Refuse(Fault, Number, u"set a second time:", Key);
      Fault->EarlierLine = SetOn[Index];
      return false;
    }
    if (!Choice.Take(Value, Choices)) {
      return Choice.Secret ? Refuse(Fault, Number, Choice.BadValue) : Refuse(Fault, Number, Choice.BadValue, Value);
    }
    SetOn[Index] = Number;
    return true;
  }
  return Refuse(Fault, Number, u"unknown key", Key);
}

// The shell services an application started on Image binds to, for the path of the file before
// the application has bound them itself; null when there are none.
SHELL_SERVICES_PROTOCOL *ServicesFor(EFI_HANDLE Image) {
  SHELL_SERVICES_PROTOCOL *Services = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Image, &SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&Services))) {
    return Services;
  }
  return LibLocateProtocol(&SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&Services) == EFI_SUCCESS ? Services : nullptr;
}

} // namespace

bool SameWordNoCase(const CHAR8 *Bytes, UINTN Length, const CHAR8 *Word) {
  UINTN Index = 0;
  for (; Index < Length && Word[Index] != 0; ++Index) {
    if (CharToLower((UINT8)Bytes[Index]) != CharToLower((UINT8)Word[Index])) {
      return false;
    }
  }
  return Index == Length && Word[Index] == 0;
}

BOOLEAN ParseLineChoices(const CHAR8 *Text, UINTN Size, LINE_CHOICES *Choices, LINE_CHOICES_FAULT *Fault) {
  UINTN SetOn[CHOICE_KEY_COUNT] = {};
  UINTN At = Size >= 3 && (UINT8)Text[0] == 0xEF && (UINT8)Text[1] == 0xBB && (UINT8)Text[2] == 0xBF ? 3 : 0;
  for (UINTN Number = 1; At < Size; ++Number) {
    UINTN End = At;
    while (End < Size && Text[End] != '\n') {
      ++End;
    }
    TEXT_SPAN Line = {Text + At, End - At};
    At = End + 1;
    if (Line.Length > 0 && Line.Bytes[Line.Length - 1] == '\r') {
      --Line.Length;
    }
    for (UINTN Index = 0; Index < Line.Length; ++Index) {
      const UINT8 Char = (UINT8)Line.Bytes[Index];
      if ((Char < 0x20 && Char != '\t') || Char > 0x7E) {
        return Refuse(Fault, Number, u"not plain text");
      }
      if (Char == '#') {
        Line.Length = Index;
      }
    }
    Line = Trim(Line);
    if (Line.Length != 0 && !TakeLine(Line, Number, SetOn, Choices, Fault)) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS StationReadLineChoices(EFI_HANDLE Image, LINE_CHOICES *Choices) {
  static CHAR8 Text[LINE_CHOICES_MAX_BYTES + 1];
  *Choices = DEFAULT_LINE_CHOICES;
  SHELL_SERVICES_PROTOCOL *const Bound = LibShellServices;
  if (Bound == nullptr) {
    LibShellServices = ServicesFor(Image);
  }
  CHAR16 *Path = StationPathInCurrentDir(LINE_CHOICES_NAME);
  UINTN Size = 0;
  const EFI_STATUS Read = StationReadFile(Path, Text, sizeof Text, &Size);
  const bool Found = Read != EFI_NOT_FOUND; // no choices: the defaults
  EFI_STATUS Status = Found ? Read : EFI_SUCCESS;
  LibShellServices = Bound;
  const CHAR16 *Name = Path != nullptr ? Path : LINE_CHOICES_NAME;
  LINE_CHOICES_FAULT Fault = {};
  if (EFI_ERROR(Status)) {
    BridgeError(u"Failed to read the line's choices %s (%r)\n", Name, Status);
  } else if (Size > LINE_CHOICES_MAX_BYTES) {
    BridgeError(u"%s is larger than %d bytes: not the line's choices\n", Name, LINE_CHOICES_MAX_BYTES);
    Status = EFI_BAD_BUFFER_SIZE;
  } else if (Found && !ParseLineChoices(Text, Size, Choices, &Fault)) {
    // The offending text, escaped so that it cannot break the line, cut to a screen's width.
    char Shown[64 * RECORD_ESCAPE_MAX + 1] = {};
    const UINTN Length = RecordEscapeField(Fault.Text, Fault.TextLength < 64 ? Fault.TextLength : 64, Shown);
    Shown[Length] = 0;
    if (Fault.EarlierLine != 0) {
      BridgeError(u"%s line %d: %s '%a' (first set on line %d)\n", Name, Fault.Line, Fault.Why, Shown,
                  Fault.EarlierLine);
    } else if (Fault.Text != nullptr) {
      BridgeError(u"%s line %d: %s '%a'\n", Name, Fault.Line, Fault.Why, Shown);
    } else {
      BridgeError(u"%s line %d: %s\n", Name, Fault.Line, Fault.Why);
    }
    *Choices = DEFAULT_LINE_CHOICES;
    Status = EFI_INVALID_PARAMETER;
  }
  if (Path != nullptr) {
    ReleasePool(Path);
  }
  return Status;
}
