// Record files read line by line on the shared definition of include/record/BoardRecord.h.
#include "tools/records/RecordFile.h"

#include <algorithm>
#include <cstring>

#include "rules/LineRules.h"

namespace records {

namespace {

// This is compared with the whole first line, and only to give such a file its own refusal; no
// code here reads its five columns.
constexpr std::string_view OLDER_HEADER = "time\tresult\tstatus\tversion\tserial";

bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsUpperHex(char C) { return RecordHexValue(C) >= 0; }

// YYYY-MM-DDTHH:MM:SS, then nothing or +HH:MM / -HH:MM: the form, not the calendar (a board's
// clock may be wrong, and its line is still its line).
bool TimeFormOk(std::string_view Text) {
  // The form is 19 characters and the offset 6, so 19 or 25 characters can pass, and the length
  // test below keeps the index into Offset in range.
  constexpr std::string_view Form = "dddd-dd-ddTdd:dd:dd";
  constexpr std::string_view Offset = "+dd:dd";
  if (Text.size() != Form.size() && Text.size() != Form.size() + Offset.size()) {
    return false;
  }
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    const char Want = Index < Form.size() ? Form[Index] : Offset[Index - Form.size()];
    // In the form d stands for a digit and + for either sign; other characters stand for
    // themselves. 2026-13-45T99:99:99 passes, 2026-1-05T10:00:00 fails on its length.
    const bool Ok = Want == 'd'   ? IsDigit(Text[Index])
                    : Want == '+' ? (Text[Index] == '+' || Text[Index] == '-')
                                  : Text[Index] == Want;
    if (!Ok) {
      return false;
    }
  }
  return true;
}

// 0x and upper-case hex digits without leading zeros, at most 64 bits.
bool StatusFormOk(std::string_view Text) {
  // The range is 0x plus 1 to 16 digits, and 16 hex digits are 64 bits.
  if (Text.size() < 3 || Text.size() > 18 || Text.substr(0, 2) != "0x") {
    return false;
  }
  // A zero may stand only alone: 0x0 passes, 0x01 does not. So a status has one spelling, and
  // equal values are equal strings.
  if (Text[2] == '0' && Text.size() > 3) {
    return false;
  }
  return std::all_of(Text.begin() + 2, Text.end(), IsUpperHex);
}

// Hex digits must be upper case, as in the status; a lower-case UUID makes its whole line foreign.
bool UuidFormOk(std::string_view Text) {
  if (Text.size() != RECORD_UUID_CHARS) {
    return false;
  }
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    const bool Dash = Index == 8 || Index == 13 || Index == 18 || Index == 23;
    if (Dash ? Text[Index] != '-' : !IsUpperHex(Text[Index])) {
      return false;
    }
  }
  return true;
}

// The first line, one line and short, for a refusal.
std::string Shown(std::string_view Bytes) {
  // Without an LF find gives npos, the largest size_t, so min falls back to 40 and substr cuts
  // that to the bytes there are.
  const std::string_view First = Bytes.substr(0, std::min(Bytes.find('\n'), (size_t)40));
  // The buffer is sized for the worst case, each byte growing to RECORD_ESCAPE_MAX characters,
  // then cut to the length actually written.
  std::string Out(First.size() * RECORD_ESCAPE_MAX, '\0');
  Out.resize(RecordEscapeField(First.data(), First.size(), Out.data()));
  return Out;
}

// Only the lone character means no value; a longer field that starts with it is a value.
bool IsNoValue(std::string_view Field) { return Field.size() == 1 && Field[0] == RECORD_NO_VALUE; }

// A string field as written (escaped: one line of printable ASCII, equal exactly when the
// strings are), nullopt for "-"; false when it holds an escape no writer makes.
// A string field as the identity's: trimmed of its blanks, as every reader compares identities
// (rules/LineRules.h), and escaped again as written. Bytes gets the trimmed string itself.
bool StringField(std::string_view Field, std::optional<std::string> &Out, std::string &Bytes) {
  // Bytes is left untouched here, so a caller that needs it empty for "-" must pass it in empty,
  // as MakeRow does.
  if (IsNoValue(Field)) {
    Out.reset();
    return true;
  }
  Bytes.assign(Field.size(), '\0');
  size_t Length = 0;
  if (!RecordUnescapeField(Field.data(), Field.size(), Bytes.data(), &Length)) {
    return false;
  }
  const TEXT_SPAN Trimmed = TrimBlanks(Bytes.data(), Length);
  // Equal lengths mean that nothing was trimmed, so the field is kept exactly as written and needs
  // no second escaping.
  if (Trimmed.Length == Length) {
    Bytes.resize(Length);
    Out.emplace(Field);
    return true;
  }
  // This must come before Bytes is assigned: Trimmed points into the storage of Bytes. For "AB12 "
  // Length is 5 and Trimmed.Length 4, so both Out and Bytes end as "AB12".
  std::string Escaped(Trimmed.Length * RECORD_ESCAPE_MAX, '\0');
  Escaped.resize(RecordEscapeField(Trimmed.Bytes, Trimmed.Length, Escaped.data()));
  Bytes.assign(Trimmed.Bytes, Trimmed.Length);
  Out.emplace(std::move(Escaped));
  return true;
}

// The word's index is the enum's value, so RECORD_CHECK_WORDS must stay in the order of
// RECORD_CHECK. The match is exact, case included.
std::optional<RECORD_CHECK> CheckOf(std::string_view Word) {
  for (uint8_t Check = 0; Check < RECORD_CHECK_COUNT; ++Check) {
    if (Word == RECORD_CHECK_WORDS[Check]) {
      return (RECORD_CHECK)Check;
    }
  }
  return std::nullopt;
}

// A line that parsed with a right checksum, made into a row; false for a field no board writes,
// and Why (when given) names it.
bool MakeRow(std::string_view Line, const RECORD_FIELDS &Fields, RecordRow &Row, std::string *Why = nullptr) {
  // The offsets come from RecordParseLine, so MakeRow may run only after that gave RecordLineBoard
  // for this same line.
  auto Field = [&](RECORD_COLUMN Column) { return Line.substr(Fields.Offset[Column], Fields.Length[Column]); };
  // Returns false so that each test can return it directly. What ends in an opening quote, and the
  // closing one is added here. ReadRecordFile passes no Why and keeps only the fault;
  // ReadRecordLine passes one.
  auto Refuse = [&](const char *What, std::string_view Value) {
    if (Why) {
      *Why = What + Shown(Value) + "'";
    }
    return false;
  };
  const std::string_view Time = Field(RecordTime), Result = Field(RecordResult), Uuid = Field(RecordUuid);
  const bool Pass = Result == RECORD_PASS;
  if (!Pass && Result != RECORD_FAIL) {
    return Refuse("the result is not PASS or FAIL: '", Result);
  }
  if (!IsNoValue(Time) && !TimeFormOk(Time)) {
    return Refuse("the time is not YYYY-MM-DDTHH:MM:SS: '", Time);
  }
  // Unlike the time and the UUID, the status has no "-" form: a line without one is refused.
  if (!StatusFormOk(Field(RecordStatus))) {
    return Refuse("the status is not 0x and hex digits: '", Field(RecordStatus));
  }
  if (!IsNoValue(Uuid) && !UuidFormOk(Uuid)) {
    return Refuse("the UUID is not in its text form: '", Uuid);
  }
  const std::optional<RECORD_CHECK> Check = CheckOf(Field(RecordCheck));
  if (!Check) {
    return Refuse("the check is no check word: '", Field(RecordCheck));
  }
  // Both words can be valid and still contradict each other; a row never leaves here with a result
  // and a check that do not fit.
  if (!RecordCheckFitsResult(*Check, Pass)) {
    return Refuse(Pass ? "a PASS line with a FAIL's check: '" : "a FAIL line with a PASS's check: '",
                  Field(RecordCheck));
  }
  std::string Version, Serial;
  // From here on Row is being filled, so after a refusal it may hold a version without the rest.
  // Callers must drop the row when this returns false.
  if (!StringField(Field(RecordVersion), Row.Version, Version)) {
    return Refuse("the version holds an escape no board writes: '", Field(RecordVersion));
  }
  if (!StringField(Field(RecordSerial), Row.Serial, Serial)) {
    return Refuse("the serial holds an escape no board writes: '", Field(RecordSerial));
  }
  // The key is the line as written, blanks in its strings included, while Version and Serial are
  // trimmed. Two lines can therefore share an identity and still be two keys.
  Row.Line.assign(Line);
  if (!IsNoValue(Time)) {
    Row.Time.emplace(Time);
  }
  Row.Result.assign(Result);
  Row.Status.assign(Field(RecordStatus));
  if (!IsNoValue(Uuid)) {
    Row.Uuid.emplace(Uuid);
  }
  Row.Check = *Check;
  Row.Crc.assign(Field(RecordCrc));
  Row.UuidUsable = RecordUuidUsable(Uuid.data(), Uuid.size());
  // The string checks come first in the check order: a later check word means they all passed.
  // The identity speaks by the line's rules: a PASS that the board found anonymous, or a serial
  // that the rules fail (an older board's line), tells no boards apart.
  Row.IdentityJudged = RecordCheckPassedStrings(*Check) && *Check != CheckAnonymous && Row.Version && Row.Serial &&
                       IdentitySpeaks(Serial.data(), Serial.size(), nullptr);
  return true;
}

// Called for lines already refused, and parses again because the refusal does not say which step
// failed. A line that parses as a board here was turned down by MakeRow, hence foreign.
LineFault FaultOf(std::string_view Line) {
  RECORD_FIELDS Fields = {};
  switch (RecordParseLine(Line.data(), Line.size(), &Fields)) {
    case RecordLineBoard:
      return LineFault::Foreign;
    case RecordLineTooLong:
      return LineFault::Foreign;
    case RecordLineTorn:
      break;
  }
  // Tabs separate columns, so there is one more column than tabs; an empty line counts as one
  // column and ends as torn.
  const size_t Columns = (size_t)std::count(Line.begin(), Line.end(), '\t') + 1;
  if (Columns > RECORD_COLUMN_COUNT) {
    return LineFault::Foreign;
  }
  const size_t LastTab = Line.rfind('\t');
  // Only the length of the last field is tested, not its digits. Eight columns with a full-length
  // last field are edited; the same line cut two characters short is torn.
  const bool CrcShaped = LastTab != std::string_view::npos && Line.size() - LastTab - 1 == RECORD_CRC_DIGITS;
  return Columns == RECORD_COLUMN_COUNT && CrcShaped ? LineFault::Edited : LineFault::Torn;
}

// What a file that does not start with the header is, in a few words.
std::string WhatItIs(std::string_view Bytes) {
  if (Bytes.empty()) {
    return "an empty file, not a record file";
  }
  // A byte order mark settles it before the zero bytes are looked at: FF FE is little-endian
  // UTF-16, FE FF below is big-endian.
  if (Bytes.size() >= 2 && ((uint8_t)Bytes[0] == 0xFF && (uint8_t)Bytes[1] == 0xFE)) {
    return "UTF-16 text, not a record file (the board writes ASCII)";
  }
  if (Bytes.size() >= 2 && ((uint8_t)Bytes[0] == 0xFE && (uint8_t)Bytes[1] == 0xFF)) {
    return "UTF-16 text, not a record file (the board writes ASCII)";
  }
  // The first 4096 bytes are enough to tell, so a large binary file is not searched to its end.
  const std::string_view Start = Bytes.substr(0, 4096);
  if (Start.find('\0') != std::string_view::npos) {
    // ASCII as UTF-16 without a byte order mark: every other byte is zero.
    bool Utf16 = Start.size() >= 4;
    // Each pair must have exactly one zero byte, in either place. The bytes 't' 0 'i' 0 pass; one
    // pair of two zeros or of two letters makes the file binary.
    for (size_t Index = 0; Utf16 && Index + 1 < Start.size(); Index += 2) {
      Utf16 = (Start[Index] == 0) != (Start[Index + 1] == 0);
    }
    return Utf16 ? "UTF-16 text, not a record file (the board writes ASCII)" : "binary, not a record file";
  }
  const std::string_view First = Bytes.substr(0, Bytes.find('\n'));
  if (First == OLDER_HEADER) {
    return "the older five-column record (no checksums), not taken: another header";
  }
  // RECORD_HEADER_BYTES counts the header's LF, so one byte less is the header's text, compared
  // with the first line less its CR.
  if (!First.empty() && First.back() == '\r' &&
      First.substr(0, First.size() - 1) == std::string_view(RECORD_HEADER, RECORD_HEADER_BYTES - 1)) {
    return "CR LF line ends (the file was converted), not taken: another header";
  }
  return "another header ('" + Shown(Bytes) + "'), not a record file";
}

} // namespace

size_t RecordFile::Count(LineFault Fault) const {
  // Counted from Bad on each call, so there is no separate tally to keep in step.
  return (size_t)std::count_if(Bad.begin(), Bad.end(), [&](const BadLine &Line) { return Line.Fault == Fault; });
}

// Every line after the header goes into exactly one of Rows and Bad, both in file order, so Lines
// is the sum of their sizes. A bad line never stops the reading. Rows hold copies, so Bytes need
// not outlive the call.
std::optional<RecordFile> ReadRecordFile(std::string_view Bytes, std::string &Why) {
  const std::string_view Header(RECORD_HEADER, RECORD_HEADER_BYTES);
  if (Bytes.substr(0, Header.size()) != Header) {
    Why = WhatItIs(Bytes);
    return std::nullopt;
  }
  RecordFile File;
  // Only a first guess at the number of rows, to spare reallocations: 9600 bytes reserve 100 rows.
  // A wrong guess changes no result.
  File.Rows.reserve(Bytes.size() / 96);
  uint64_t LineNumber = 1;
  for (size_t Start = Header.size(); Start < Bytes.size();) {
    size_t End = Bytes.find('\n', Start);
    if (End == std::string_view::npos) {
      End = Bytes.size(); // the last line without its LF: its checksum still says whether it is whole
    }
    const std::string_view Line = Bytes.substr(Start, End - Start);
    // Steps over the LF. After a last line without one, Start is one past the size and the loop
    // ends; a file that ends in LF gives no extra empty line.
    Start = End + 1;
    ++LineNumber;
    ++File.Lines;
    RECORD_FIELDS Fields = {};
    RecordRow Row;
    // The order matters: MakeRow reads Fields, which hold a board's columns only after this
    // verdict.
    if (RecordParseLine(Line.data(), Line.size(), &Fields) == RecordLineBoard && MakeRow(Line, Fields, Row)) {
      Row.LineNumber = LineNumber;
      File.Rows.push_back(std::move(Row));
    } else {
      File.Bad.push_back({LineNumber, FaultOf(Line)});
    }
  }
  return File;
}

std::optional<RecordRow> ReadRecordLine(std::string_view Line, std::string &Why) {
  RECORD_FIELDS Fields = {};
  RecordRow Row;
  const RECORD_LINE_VERDICT Verdict = RecordParseLine(Line.data(), Line.size(), &Fields);
  if (Verdict == RecordLineBoard && MakeRow(Line, Fields, Row, &Why)) {
    Row.LineNumber = 1;
    return Row;
  }
  // The parse was good, so MakeRow refused a field and Why already names it; only the fault's word
  // goes in front.
  if (Verdict == RecordLineBoard) {
    Why = "foreign: " + Why;
    return std::nullopt;
  }
  const size_t Columns = (size_t)std::count(Line.begin(), Line.end(), '\t') + 1;
  // Where every column is there, the parse has placed the checksum field.
  const std::string_view Crc = Line.substr(Fields.Offset[RecordCrc], Fields.Length[RecordCrc]);
  // The cases run from the coarsest to the finest, and the later ones rely on the earlier: the
  // checksum is looked at only once all columns are known to be there.
  if (Verdict == RecordLineTooLong) {
    Why = "foreign: " + std::to_string(Line.size()) + " bytes, longer than any board's line (" +
          std::to_string(RECORD_LINE_MAX) + ")";
  } else if (Columns != RECORD_COLUMN_COUNT) {
    Why = std::string(Columns < RECORD_COLUMN_COUNT ? "torn: " : "foreign: ") + std::to_string(Columns) +
          (Columns == 1 ? " column, not " : " columns, not ") + std::to_string(RECORD_COLUMN_COUNT);
  } else if (!Line.empty() && Line.back() == '\r') {
    // Asked before the checksum's length, because the CR sits in the last field and makes it 9
    // characters, which would otherwise be reported as torn.
    Why = "CR LF at its end (a board ends its line in LF alone)";
  } else if (Crc.size() != RECORD_CRC_DIGITS) {
    Why = "torn: the checksum field '" + Shown(Crc) + "' is not 8 hex digits";
  } else {
    char Expected[RECORD_CRC_DIGITS];
    // The checksum covers the line up to, but not including, the tab before it: with the field at
    // offset 70, the first 69 bytes. MakeRecordLine must cover the same bytes.
    RecordPutCrc(Expected, RecordCrc32(Line.data(), Fields.Offset[RecordCrc] - 1));
    Why = "torn or edited: the checksum " + std::string(Crc) + " does not match the line (" +
          std::string(Expected, RECORD_CRC_DIGITS) + ")";
  }
  return std::nullopt;
}

// Only the version and the serial are escaped, and nothing is checked. A Result of MAYBE gets a
// matching checksum and is then foreign to ReadRecordLine, which is how a test can make such a
// line.
std::string MakeRecordLine(const RecordFields &Fields) {
  auto Escaped = [](const std::optional<std::string> &Value) {
    if (!Value) {
      return std::string(1, RECORD_NO_VALUE);
    }
    std::string Out(Value->size() * RECORD_ESCAPE_MAX + RECORD_ESCAPE_MAX, '\0');
    Out.resize(RecordEscapeField(Value->data(), Value->size(), Out.data()));
    return Out;
  };
  const std::string NoValue(1, RECORD_NO_VALUE);
  std::string Line = Fields.Time.value_or(NoValue) + '\t' + Fields.Result + '\t' + Fields.Status + '\t' +
                     Escaped(Fields.Version) + '\t' + Escaped(Fields.Serial) + '\t' + Fields.Uuid.value_or(NoValue) +
                     '\t' + Fields.Check + '\t';
  char Crc[RECORD_CRC_DIGITS];
  // Line ends in the tab that goes before the checksum, and the minus one leaves that tab out of
  // the sum.
  RecordPutCrc(Crc, RecordCrc32(Line.data(), Line.size() - 1));
  Line.append(Crc, RECORD_CRC_DIGITS);
  return Line;
}

// Changes only Result, Check and IdentityJudged. Line, Crc and Status stay as the board wrote
// them, so the key holds even when a PASS turns into a FAIL.
void JudgeByChoices(RecordRow &Row, const LINE_CHOICES &Choices) {
  // The row keeps its strings escaped, but the rules judge the bytes themselves, so they are
  // unescaped first; "-" gives an empty string.
  const auto Bytes = [](const std::optional<std::string> &Field) {
    std::string Out(Field ? Field->size() : 0, '\0');
    size_t Length = 0;
    if (Field && RecordUnescapeField(Field->data(), Field->size(), Out.data(), &Length)) {
      Out.resize(Length);
    }
    return Out;
  };
  const std::string Version = Bytes(Row.Version), Serial = Bytes(Row.Serial);
  // Only a PASS can be turned into a FAIL; a line that failed already keeps its own cause.
  if (Row.Result == RECORD_PASS) {
    const struct {
      uint8_t Required;
      IDENTITY_FIELD Field;
      const std::optional<std::string> &Value;
      const std::string &Text;
    } Strings[] = {{RequireVersion, FieldVersion, Row.Version, Version},
                   {RequireSerial, FieldSerial, Row.Serial, Serial}};
    // The version comes before the serial and the first failure returns, so when both fail the
    // check names the version's.
    for (const auto &String : Strings) {
      if ((Choices.Required & String.Required) == 0 || !String.Value) {
        continue;
      }
      const STRING_JUDGEMENT Judged = JudgeIdentityText(String.Field, String.Text.data(), String.Text.size(), &Choices);
      if (Judged != StringProgrammed) {
        Row.Result = RECORD_FAIL;
        Row.Check = CheckOfString(Judged);
        Row.IdentityJudged = false;
        return;
      }
    }
  }
  // Reached by FAIL lines too. IdentityJudged only ever goes from true to false here: choices can
  // silence an identity, never give one to a line that had none.
  if (Row.IdentityJudged && !IdentitySpeaks(Serial.data(), Serial.size(), &Choices)) {
    Row.IdentityJudged = false;
    // An anonymous PASS stays a PASS and only its check word changes; a FAIL keeps the check that
    // says why it failed.
    Row.Check = Row.Result == RECORD_PASS ? CheckAnonymous : Row.Check;
  }
}

} // namespace records
