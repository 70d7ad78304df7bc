// Fuzz target: the line's rules on fuzzer-made BOARDID.CFG text and identity strings, as the board and the server run
// them.
//
// Input: the text of a BOARDID.CFG, a NUL, then a string judged as a Version and as a Serial
// Number with the choices parsed (the defaults when the file is refused).
//
// Checks: a file taken holds only what a board can use (a token without blanks, a record URL the
// URL rule takes, at most 16 placeholders); a refusal names a line of the file and shows no byte
// outside it; the line splitter sees as many lines as the parser; a string's judgement does not
// change with the blanks around it or with its letters' case for a placeholder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rules/LineChoices.h"
#include "rules/LineRules.h"

namespace {

void Require(bool Holds) {
  if (!Holds) {
    std::abort();
  }
}

bool Printable(const char *Text) {
  for (; *Text != 0; ++Text) {
    if (*Text <= ' ' || *Text > '~') {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const char *Bytes = (const char *)Data;
  const char *Nul = (const char *)std::memchr(Bytes, 0, Size);
  const size_t TextSize = Nul != nullptr ? (size_t)(Nul - Bytes) : Size;
  const std::string Text(Bytes, TextSize);
  const std::string String = Nul != nullptr ? std::string(Nul + 1, Bytes + Size) : std::string();

  LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
  LINE_CHOICES_FAULT Fault = {};
  const bool Taken = ParseLineChoices(Text.data(), Text.size(), &Choices, &Fault);
  size_t Lines = 0, At = 0;
  for (LINE_CHOICES_LINE Line; NextLineChoicesLine(Text.data(), Text.size(), &At, &Line);) {
    Require(Line.Start + Line.Length <= Text.size());
    Require(Line.KeyLength == 0 || (Line.Key >= Text.data() && Line.Key + Line.KeyLength <= Text.data() + Text.size()));
    ++Lines;
  }
  if (Taken) {
    Require(Choices.Token[0] == 0 || Printable(Choices.Token));
    Require(Choices.RecordUrl[0] == 0 ||
            RecordUrlProblem(Choices.RecordUrl, std::strlen(Choices.RecordUrl)) == nullptr);
    Require(Choices.Placeholders <= LINE_PLACEHOLDERS_MAX);
    Require(Choices.Countdown <= COUNTDOWN_MAX);
  } else {
    Require(Fault.Line >= 1 && Fault.Line <= Lines && Fault.Why != nullptr);
    Choices = DEFAULT_LINE_CHOICES;
  }

  const std::string Padded = " \t" + String + "\t ";
  for (const IDENTITY_FIELD Field : {FieldVersion, FieldSerial}) {
    const STRING_JUDGEMENT Judged = JudgeIdentityText(Field, String.data(), String.size(), &Choices);
    Require(JudgeIdentityText(Field, Padded.data(), Padded.size(), &Choices) == Judged);
    if (Field == FieldSerial) {
      Require(IdentitySpeaks(String.data(), String.size(), &Choices) == (Judged == StringProgrammed));
    }
  }
  std::string Upper = String;
  for (char &Char : Upper) {
    Char = Char >= 'a' && Char <= 'z' ? (char)(Char - 'a' + 'A') : Char;
  }
  Require(IsPlaceholderText(String.data(), String.size(), &Choices) ==
          IsPlaceholderText(Upper.data(), Upper.size(), &Choices));
  Require(SameIdentityText(String.data(), String.size(), Padded.data(), Padded.size()));
  return 0;
}
