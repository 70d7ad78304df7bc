// BOARDID.CFG's grammar: the one parser of the line's choices, for the board and the line server.
#include "rules/LineChoices.h"

#include "rules/LineText.h"

namespace {

TEXT_SPAN Trim(TEXT_SPAN Span) { return TrimBlanks(Span.Bytes, Span.Length); }

bool SpanIs(TEXT_SPAN Span, const char *Word) { return SameWordNoCase(Span.Bytes, Span.Length, Word); }

bool StartsWithNoCase(TEXT_SPAN Span, const char *Word) {
  size_t Index = 0;
  for (; Word[Index] != 0; ++Index) {
    if (Index >= Span.Length || LowerAscii(Span.Bytes[Index]) != LowerAscii(Word[Index])) {
      return false;
    }
  }
  return true;
}

bool Copy(TEXT_SPAN Value, char *Out, size_t Capacity) {
  if (Value.Length >= Capacity) {
    return false;
  }
  for (size_t Index = 0; Index < Value.Length; ++Index) {
    Out[Index] = Value.Bytes[Index];
  }
  Out[Value.Length] = 0;
  return true;
}

// One key: its name, what a bad value is told, how a value is taken (FALSE: not a value), whether
// its value is a secret that no message may show, and whether it may be given on several lines.
struct CHOICE_KEY {
  const char *Name;
  const char16_t *BadValue;
  bool (*Take)(TEXT_SPAN Value, LINE_CHOICES *Choices);
  bool Secret, Repeats;
};

// Whole seconds of Least to Most, in at most Digits digits, into Out.
bool TakeSeconds(TEXT_SPAN Value, size_t Least, size_t Most, size_t Digits, size_t *Out) {
  if (Value.Length == 0) {
    return false;
  }
  size_t Seconds = 0;
  for (size_t Index = 0; Index < Value.Length; ++Index) {
    const char Digit = Value.Bytes[Index];
    if (Digit < '0' || Digit > '9' || Index >= Digits) {
      return false;
    }
    Seconds = Seconds * 10 + (size_t)(Digit - '0');
  }
  if (Seconds < Least || Seconds > Most) {
    return false;
  }
  *Out = Seconds;
  return true;
}

bool TakeCountdown(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return TakeSeconds(Value, 0, COUNTDOWN_MAX, 3, &Choices->Countdown);
}

bool TakeLabelSeconds(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return TakeSeconds(Value, 1, LABEL_SECONDS_MAX, 3, &Choices->LabelSeconds);
}

bool TakeFailSeconds(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return TakeSeconds(Value, 0, FAIL_SECONDS_MAX, 4, &Choices->FailSeconds);
}

// One of a key's words, into Out.
struct CHOICE_WORD {
  const char *Word;
  uint8_t Value;
};

template <size_t Count> bool TakeOneOf(TEXT_SPAN Value, const CHOICE_WORD (&Words)[Count], uint8_t *Out) {
  for (const CHOICE_WORD &Word : Words) {
    if (SpanIs(Value, Word.Word)) {
      *Out = Word.Value;
      return true;
    }
  }
  return false;
}

bool TakeRequired(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  constexpr CHOICE_WORD WORDS[] = {
      {"version", RequireVersion}, {"serial", RequireSerial}, {"both", RequireBoth}, {"none", RequireNone}};
  return TakeOneOf(Value, WORDS, &Choices->Required);
}

bool TakeLabel(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  constexpr CHOICE_WORD WORDS[] = {{"serial", LabelSerial}, {"version", LabelVersion}, {"none", LabelNone}};
  return TakeOneOf(Value, WORDS, &Choices->Label);
}

bool TakeUuid(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  if (!SpanIs(Value, "note") && !SpanIs(Value, "fail")) {
    return false;
  }
  Choices->UuidFails = SpanIs(Value, "fail");
  return true;
}

// Text of printable ASCII without blanks, at most Capacity - 1 bytes, into Out (NUL-terminated).
bool TakeWord(TEXT_SPAN Value, char *Out, size_t Capacity) {
  if (Value.Length == 0) {
    return false;
  }
  for (size_t Index = 0; Index < Value.Length; ++Index) {
    if (Value.Bytes[Index] <= ' ' || Value.Bytes[Index] > '~') {
      return false;
    }
  }
  return Copy(Value, Out, Capacity);
}

bool TakeRecordUrl(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return RecordUrlProblem(Value.Bytes, Value.Length) == nullptr &&
         TakeWord(Value, Choices->RecordUrl, sizeof Choices->RecordUrl);
}

bool TakeToken(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return TakeWord(Value, Choices->Token, sizeof Choices->Token);
}

// Blanks inside are the placeholder's own ("Board SN Here"); the string rules fold them.
bool TakePlaceholder(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  if (Value.Length == 0 || Choices->Placeholders == LINE_PLACEHOLDERS_MAX) {
    return false;
  }
  if (!Copy(Value, Choices->Placeholder[Choices->Placeholders], LINE_PLACEHOLDER_BYTES)) {
    return false;
  }
  ++Choices->Placeholders;
  return true;
}

// A pattern of printable characters; a blank inside one would never match a trimmed serial's ends
// but may stand inside it.
bool TakeSerialPattern(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  return Value.Length != 0 && Copy(Value, Choices->SerialPattern, sizeof Choices->SerialPattern);
}

bool Number(TEXT_SPAN Span, uint32_t Most, uint32_t *Value);
bool Ipv4Host(TEXT_SPAN Host, uint8_t *Address = nullptr);

uint32_t Ipv4Value(const uint8_t *Address) {
  return (uint32_t)Address[0] << 24 | (uint32_t)Address[1] << 16 | (uint32_t)Address[2] << 8 | Address[3];
}

uint32_t MaskOf(uint32_t Prefix) { return Prefix == 0 ? 0 : ~(uint32_t)0 << (32 - Prefix); }

// A host's own address on a subnet of that prefix: not 0.0.0.0, loopback, multicast or beyond, and
// below /31 (where both addresses are hosts') not the subnet's own address or its broadcast.
bool IsHostOn(uint32_t Address, uint32_t Prefix) {
  const uint32_t Host = Address & ~MaskOf(Prefix), First = Address >> 24;
  return Address != 0 && First != 127 && First < 224 && (Prefix >= 31 || (Host != 0 && Host != ~MaskOf(Prefix)));
}

bool TakeAddress(TEXT_SPAN Value, LINE_CHOICES *Choices) {
  size_t Slash = 0;
  while (Slash < Value.Length && Value.Bytes[Slash] != '/') {
    ++Slash;
  }
  uint8_t Address[4] = {};
  uint32_t Prefix = 0;
  if (Slash == Value.Length || !Ipv4Host({Value.Bytes, Slash}, Address) ||
      !Number({Value.Bytes + Slash + 1, Value.Length - Slash - 1}, 32, &Prefix) ||
      !IsHostOn(Ipv4Value(Address), Prefix)) {
    return false;
  }
  for (size_t Index = 0; Index < 4; ++Index) {
    Choices->Address[Index] = Address[Index];
  }
  Choices->Prefix = (uint8_t)Prefix;
  return true;
}

// Judged against the address once the whole file is read (ParseLineChoices): either may come first.
bool TakeGateway(TEXT_SPAN Value, LINE_CHOICES *Choices) { return Ipv4Host(Value, Choices->Gateway); }

constexpr CHOICE_KEY CHOICE_KEYS[] = {
    {"countdown", u"countdown takes 0 to 60 seconds, not", TakeCountdown, false, false},
    {"require", u"require takes version, serial, both or none, not", TakeRequired, false, false},
    {"uuid", u"uuid takes note or fail, not", TakeUuid, false, false},
    {"placeholder", u"placeholder takes 1 to 79 characters, on at most 16 lines, not", TakePlaceholder, false, true},
    {"serial", u"serial takes a pattern of 1 to 79 characters (?, * and [0-9]), not", TakeSerialPattern, false, false},
    {"record-url",
     u"record-url takes http://HOST[:PORT]/PATH of at most 255 characters (HOST an IPv4 address or a name, PORT 1 to "
     u"65535), not",
     TakeRecordUrl, false, false},
    {"label", u"label takes serial, version or none, not", TakeLabel, false, false},
    {"label-seconds", u"label-seconds takes 1 to 600 seconds, not", TakeLabelSeconds, false, false},
    {"fail-seconds", u"fail-seconds takes 0 to 3600 seconds, not", TakeFailSeconds, false, false},
    {"token", u"token takes 1 to 127 printable characters without blanks (the value is not shown)", TakeToken, true,
     false},
    {"address", u"address takes A.B.C.D/N (N 1 to 32), a host's own IPv4 address on its subnet, not", TakeAddress,
     false, false},
    {"gateway", u"gateway takes the IPv4 address of another host within the address's subnet, not", TakeGateway, false,
     false},
};
constexpr size_t CHOICE_KEY_COUNT = sizeof CHOICE_KEYS / sizeof CHOICE_KEYS[0];

bool Refuse(LINE_CHOICES_FAULT *Fault, size_t Line, const char16_t *Why, TEXT_SPAN Text = {nullptr, 0}) {
  *Fault = {Line, Why, Text.Bytes, Text.Length, 0};
  return false;
}

// The line's text up to its comment: a '#' at its start or after a blank.
TEXT_SPAN WithoutComment(TEXT_SPAN Line) {
  for (size_t Index = 0; Index < Line.Length; ++Index) {
    if (Line.Bytes[Index] == '#' && (Index == 0 || IsLineBlank(Line.Bytes[Index - 1]))) {
      return {Line.Bytes, Index};
    }
  }
  return Line;
}

// A line without '=' shows its text, unless it starts with a secret key's name: "token abc" and
// "tokenS3cr3t" would show the secret.
bool RefuseNoEquals(LINE_CHOICES_FAULT *Fault, size_t Number, TEXT_SPAN Line) {
  for (const CHOICE_KEY &Choice : CHOICE_KEYS) {
    if (Choice.Secret && StartsWithNoCase(Line, Choice.Name)) {
      return Refuse(Fault, Number, u"not a 'key = value' line, for the key", {Choice.Name, TextLength(Choice.Name)});
    }
  }
  return Refuse(Fault, Number, u"not a 'key = value' line:", Line);
}

// One line without its line end and comment, already trimmed and not empty.
bool TakeLine(TEXT_SPAN Line, size_t Number, size_t *SetOn, TEXT_SPAN *Given, LINE_CHOICES *Choices,
              LINE_CHOICES_FAULT *Fault) {
  size_t Equals = 0;
  while (Equals < Line.Length && Line.Bytes[Equals] != '=') {
    ++Equals;
  }
  if (Equals == Line.Length) {
    return RefuseNoEquals(Fault, Number, Line);
  }
  const TEXT_SPAN Key = Trim({Line.Bytes, Equals});
  const TEXT_SPAN Value = Trim({Line.Bytes + Equals + 1, Line.Length - Equals - 1});
  for (size_t Index = 0; Index < CHOICE_KEY_COUNT; ++Index) {
    const CHOICE_KEY &Choice = CHOICE_KEYS[Index];
    if (!SpanIs(Key, Choice.Name)) {
      continue;
    }
    if (SetOn[Index] != 0 && !Choice.Repeats) {
      Refuse(Fault, Number, u"set a second time:", Key);
      Fault->EarlierLine = SetOn[Index];
      return false;
    }
    if (!Choice.Take(Value, Choices)) {
      return Choice.Secret ? Refuse(Fault, Number, Choice.BadValue) : Refuse(Fault, Number, Choice.BadValue, Value);
    }
    SetOn[Index] = Number;
    Given[Index] = Value;
    return true;
  }
  return Refuse(Fault, Number, u"unknown key", Key);
}

bool IsDigit(char Char) { return Char >= '0' && Char <= '9'; }

size_t KeyIndex(const char *Name) {
  size_t Index = 0;
  while (Index < CHOICE_KEY_COUNT && !SpanIs({Name, TextLength(Name)}, CHOICE_KEYS[Index].Name)) {
    ++Index;
  }
  return Index;
}

// A gateway needs the address, and must be another host on its subnet; its own line is named.
bool GatewayFits(const LINE_CHOICES *Choices, const size_t *SetOn, const TEXT_SPAN *Given, LINE_CHOICES_FAULT *Fault) {
  const size_t Key = KeyIndex("gateway");
  if (SetOn[Key] == 0) {
    return true;
  }
  if (Choices->Prefix == 0) {
    return Refuse(Fault, SetOn[Key], u"gateway without an address = A.B.C.D/N line:", Given[Key]);
  }
  const uint32_t Address = Ipv4Value(Choices->Address), Gateway = Ipv4Value(Choices->Gateway);
  if (((Address ^ Gateway) & MaskOf(Choices->Prefix)) != 0 || Gateway == Address ||
      !IsHostOn(Gateway, Choices->Prefix)) {
    return Refuse(Fault, SetOn[Key], CHOICE_KEYS[Key].BadValue, Given[Key]);
  }
  return true;
}

// The decimal number of Span, when it is one of 1 to Most without leading zeros.
bool Number(TEXT_SPAN Span, uint32_t Most, uint32_t *Value) {
  if (Span.Length == 0 || Span.Length > 5 || (Span.Bytes[0] == '0')) {
    return false;
  }
  uint32_t Sum = 0;
  for (size_t Index = 0; Index < Span.Length; ++Index) {
    if (!IsDigit(Span.Bytes[Index])) {
      return false;
    }
    Sum = Sum * 10 + (uint32_t)(Span.Bytes[Index] - '0');
  }
  *Value = Sum;
  return Sum >= 1 && Sum <= Most;
}

// Four dotted decimals of 0 to 255, without leading zeros: an IPv4 address. A host of digits and
// dots alone that is not one ("10.0.2", "300.1.1.1") is no name either.
bool Ipv4Host(TEXT_SPAN Host, uint8_t *Address) {
  size_t Parts = 0, At = 0;
  while (At <= Host.Length) {
    size_t End = At;
    while (End < Host.Length && Host.Bytes[End] != '.') {
      ++End;
    }
    const TEXT_SPAN Part = {Host.Bytes + At, End - At};
    uint32_t Value = 0;
    const bool Zero = Part.Length == 1 && Part.Bytes[0] == '0';
    if (!Zero && !Number(Part, 255, &Value)) {
      return false;
    }
    if (Address != nullptr && Parts < 4) {
      Address[Parts] = (uint8_t)Value;
    }
    ++Parts;
    At = End + 1;
  }
  return Parts == 4;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters, not starting or
// ending with a hyphen.
bool NameHost(TEXT_SPAN Host) {
  size_t Label = 0;
  bool AllDigits = true;
  for (size_t Index = 0; Index <= Host.Length; ++Index) {
    const char Char = Index < Host.Length ? Host.Bytes[Index] : '.';
    if (Char == '.') {
      if (Label == 0 || Label > 63 || Host.Bytes[Index - 1] == '-') {
        return false;
      }
      Label = 0;
      continue;
    }
    const bool Letter = (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z');
    if (!Letter && !IsDigit(Char) && !(Char == '-' && Label > 0)) {
      return false;
    }
    AllDigits = AllDigits && !Letter && Char != '-';
    ++Label;
  }
  return !AllDigits;
}

} // namespace

const char16_t *RecordUrlProblem(const char *Url, size_t Length) {
  constexpr char SCHEME[] = "http://";
  constexpr size_t SchemeLength = sizeof SCHEME - 1;
  const TEXT_SPAN Whole = {Url, Length};
  if (!StartsWithNoCase(Whole, SCHEME)) {
    return u"not an http:// URL (plain HTTP only: the firmware's HTTP driver would need the line's certificates for "
           u"more)";
  }
  size_t End = SchemeLength;
  while (End < Length && Url[End] != '/' && Url[End] != '?' && Url[End] != '#') {
    ++End;
  }
  const TEXT_SPAN Authority = {Url + SchemeLength, End - SchemeLength};
  for (size_t Index = 0; Index < Authority.Length; ++Index) {
    if (Authority.Bytes[Index] == '@') {
      return u"user information in a URL is not sent: name the host alone";
    }
    if (Authority.Bytes[Index] == '[') {
      return u"an IPv6 address: the board posts over IPv4";
    }
  }
  size_t Colon = 0;
  while (Colon < Authority.Length && Authority.Bytes[Colon] != ':') {
    ++Colon;
  }
  const TEXT_SPAN Host = {Authority.Bytes, Colon};
  if (Host.Length == 0) {
    return u"no host";
  }
  if (Colon < Authority.Length) {
    uint32_t Port = 0;
    if (!Number({Authority.Bytes + Colon + 1, Authority.Length - Colon - 1}, 65535, &Port)) {
      return u"the port is not 1 to 65535";
    }
  }
  if (!Ipv4Host(Host) && !NameHost(Host)) {
    return u"the host is neither an IPv4 address nor a name";
  }
  for (size_t Index = End; Index < Length; ++Index) {
    if (Url[Index] <= ' ' || Url[Index] > '~') {
      return u"not printable ASCII without blanks";
    }
  }
  return nullptr;
}

bool NextLineChoicesLine(const char *Text, size_t Size, size_t *At, LINE_CHOICES_LINE *Line) {
  if (*At == 0 && Size >= 3 && (uint8_t)Text[0] == 0xEF && (uint8_t)Text[1] == 0xBB && (uint8_t)Text[2] == 0xBF) {
    *At = 3;
  }
  if (*At >= Size) {
    return false;
  }
  size_t End = *At;
  while (End < Size && Text[End] != '\n') {
    ++End;
  }
  TEXT_SPAN Whole = {Text + *At, End - *At};
  Line->Start = *At;
  Line->Length = Whole.Length;
  *At = End + 1;
  if (Whole.Length > 0 && Whole.Bytes[Whole.Length - 1] == '\r') {
    --Whole.Length;
  }
  const TEXT_SPAN Body = Trim(WithoutComment(Whole));
  size_t Equals = 0;
  while (Equals < Body.Length && Body.Bytes[Equals] != '=') {
    ++Equals;
  }
  const TEXT_SPAN Key = Trim({Body.Bytes, Equals < Body.Length ? Equals : 0});
  Line->Key = Key.Bytes;
  Line->KeyLength = Key.Length;
  return true;
}

bool ParseLineChoices(const char *Text, size_t Size, LINE_CHOICES *Choices, LINE_CHOICES_FAULT *Fault) {
  size_t SetOn[CHOICE_KEY_COUNT] = {};
  TEXT_SPAN Given[CHOICE_KEY_COUNT] = {};
  size_t At = 0;
  LINE_CHOICES_LINE Split = {};
  for (size_t Number = 1; NextLineChoicesLine(Text, Size, &At, &Split); ++Number) {
    TEXT_SPAN Line = {Text + Split.Start, Split.Length};
    if (Line.Length > 0 && Line.Bytes[Line.Length - 1] == '\r') {
      --Line.Length;
    }
    for (size_t Index = 0; Index < Line.Length; ++Index) {
      const uint8_t Char = (uint8_t)Line.Bytes[Index];
      if ((Char < 0x20 && Char != '\t') || Char > 0x7E) {
        return Refuse(Fault, Number, u"not plain text");
      }
    }
    Line = Trim(WithoutComment(Line));
    if (Line.Length != 0 && !TakeLine(Line, Number, SetOn, Given, Choices, Fault)) {
      return false;
    }
  }
  return GatewayFits(Choices, SetOn, Given, Fault);
}
