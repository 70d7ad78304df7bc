// Fuzz target: the wildcard match and the language matching against straightforward readings
// of their rules.
//
// Input: a flags byte, then four texts, each a length byte and its characters: the string and
// the pattern for MatchPattern (bytes widened to CHAR16, or two bytes per character with flag
// 1), the supported-language list and the language for LibMatchLanguage (bytes). Flag 2: the
// ISO 639-2 form; flag 4: no language given, so the platform language is read from the variable
// ("Lang" or "PlatformLang"), which holds the language text; flag 8: that variable is absent;
// flag 16: it is stored without its terminator.
//
// The references: MatchPattern as the recursive reading of the rules (a '*' tries every extent
// of the string), memoised so that it stays quick; LibMatchLanguage as a direct walk of the
// candidates and the list. Every text is a heap block of exactly its characters and terminator,
// so a read past one is an overflow. The results must agree, a matched language must be a pool
// block holding its copy, and nothing of the pool may be left, overrun or freed twice.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "fuzz/FuzzSupport.h"
#include "sim/Sim.h"

namespace {

constexpr uint8_t FLAG_WIDE_TEXTS = 0x1;
constexpr uint8_t FLAG_ISO639 = 0x2;
constexpr uint8_t FLAG_PLATFORM = 0x4;
constexpr uint8_t FLAG_NO_VARIABLE = 0x8;
constexpr uint8_t FLAG_UNTERMINATED = 0x10;

constexpr char16_t ESCAPE = 3;

char16_t Upper(char16_t C) { return (C >= u'a' && C <= u'z') ? (char16_t)(C - 32) : C; }

// The rules of MatchPattern read literally: each element in turn, '*' trying every extent.
class PatternReference {
public:
  PatternReference(const std::u16string &String, const std::u16string &Pattern)
      : S(String), P(Pattern), Memo((S.size() + 1) * (P.size() + 2), -1) {}

  bool Match(size_t At, size_t Pos) {
    int8_t &Known = Memo[At * (P.size() + 2) + Pos];
    if (Known < 0) {
      Known = Decide(At, Pos) ? 1 : 0;
    }
    return Known == 1;
  }

private:
  char16_t PatternAt(size_t Pos) const { return Pos < P.size() ? P[Pos] : u'\0'; }

  bool Decide(size_t At, size_t Pos) {
    bool Escaped = false;
    char16_t C = PatternAt(Pos);
    if (C == ESCAPE) {
      Escaped = true;
      C = PatternAt(++Pos);
    }
    if (C == u'\0') {
      return At == S.size(); // the end of the pattern, escaped or not
    }
    if (!Escaped && C == u'*') {
      for (size_t From = At; From < S.size(); ++From) {
        if (Match(From, Pos + 1)) {
          return true;
        }
      }
      return Match(S.size(), Pos + 1);
    }
    if (At == S.size()) {
      return false;
    }
    const char16_t Char = S[At];
    if (!Escaped && C == u'?') {
      return Match(At + 1, Pos + 1);
    }
    if (!Escaped && C == u'[') {
      // The first unescaped ']' closes the set; an escape makes the next character escaped.
      std::optional<size_t> Close;
      for (size_t Scan = Pos + 1; PatternAt(Scan) != u'\0'; ++Scan) {
        if (PatternAt(Scan) == ESCAPE) {
          if (PatternAt(++Scan) == u'\0') {
            break;
          }
        } else if (PatternAt(Scan) == u']') {
          Close = Scan;
          break;
        }
      }
      if (!Close) {
        return Char == u'[' && Match(At + 1, Pos + 1);
      }
      std::u16string Members;
      std::vector<bool> MemberEscaped;
      for (size_t Scan = Pos + 1; Scan < *Close; ++Scan) {
        const bool Esc = P[Scan] == ESCAPE;
        if (Esc) {
          ++Scan;
        }
        Members += P[Scan];
        MemberEscaped.push_back(Esc);
      }
      bool In = false;
      if (Members.size() == 3 && Members[1] == u'-' && !MemberEscaped[1]) {
        In = Upper(Members[0]) <= Upper(Char) && Upper(Char) <= Upper(Members[2]);
      } else {
        for (char16_t Member : Members) {
          In = In || Upper(Member) == Upper(Char);
        }
      }
      return In && Match(At + 1, *Close + 1);
    }
    return Upper(Char) == Upper(C) && Match(At + 1, Pos + 1);
  }

  const std::u16string &S;
  const std::u16string &P;
  std::vector<int8_t> Memo;
};

// The language rules read literally. Candidates are tried in order; an ISO 639-2 candidate
// (at most 3 characters) is compared at every third position of the list, an RFC 4646
// candidate (up to its first ';') against the start of every entry at least as long, and
// shortened to each '-' in turn. The result is the whole entry (3 characters in ISO form).
std::optional<std::string> SearchReference(const std::string &List, bool Iso,
                                           const std::vector<std::string> &Candidates) {
  for (const std::string &Candidate : Candidates) {
    size_t Length = Iso ? std::min<size_t>(Candidate.size(), 3) : Candidate.find(';');
    if (Length == std::string::npos) {
      Length = Candidate.size();
    }
    while (Length > 0) {
      if (Iso) {
        for (size_t At = 0; At < List.size(); At += 3) {
          if (std::strncmp(List.c_str() + At, Candidate.c_str(), Length) == 0) {
            return List.substr(At, 3);
          }
        }
        break;
      }
      for (size_t At = 0; At < List.size();) {
        if (List[At] == ';') {
          ++At;
          continue;
        }
        size_t End = List.find(';', At);
        if (End == std::string::npos) {
          End = List.size();
        }
        if (End - At >= Length && List.compare(At, Length, Candidate, 0, Length) == 0) {
          return List.substr(At, End - At);
        }
        At = End;
      }
      --Length;
      while (Length > 0 && Candidate[Length] != '-') {
        --Length;
      }
    }
  }
  return std::nullopt;
}

bool LanguageValid(const std::string &Language, bool Iso) {
  size_t Letters = 0;
  while (Letters < Language.size() && Language[Letters] >= 'a' && Language[Letters] <= 'z') {
    ++Letters;
  }
  if (Iso) {
    return Language.size() == 3 && Letters == 3;
  }
  return !Language.empty() && Letters <= 3 && (Letters != 1 || Language[1] == '-');
}

// A text of the input: a length byte and its characters, without NULs (a NUL would end it).
std::u16string ReadText(InputReader &In, bool Wide) {
  const size_t Length = In.Byte();
  std::u16string Text;
  for (size_t Index = 0; Index < Length && In.Left() > 0; ++Index) {
    const char16_t C = Wide ? In.Word() : In.Byte();
    Text += C != 0 ? C : u'*';
  }
  return Text;
}

std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out += (char)(uint8_t)C;
  }
  return Out;
}

template <class C> std::unique_ptr<C[]> HeapText(const std::basic_string<C> &Text) {
  auto Copy = std::make_unique<C[]>(Text.size() + 1);
  std::memcpy(Copy.get(), Text.data(), Text.size() * sizeof(C));
  Copy[Text.size()] = 0;
  return Copy;
}

sim::Firmware *Board = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Board = StartFuzzBoard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Firmware &Fw = *Board;
  InputReader In(Data, Size);
  const uint8_t Flags = In.Byte();
  const std::u16string String = ReadText(In, Flags & FLAG_WIDE_TEXTS);
  const std::u16string Pattern = ReadText(In, Flags & FLAG_WIDE_TEXTS);
  const std::string List = Narrow(ReadText(In, false));
  const std::string Language = Narrow(ReadText(In, false));
  const bool Iso = Flags & FLAG_ISO639;

  // The wildcard match, directly and through the built-in collation interface.
  const auto StringCopy = HeapText(String);
  const auto PatternCopy = HeapText(Pattern);
  const bool Expected = PatternReference(String, Pattern).Match(0, 0);
  if ((MatchPattern(StringCopy.get(), PatternCopy.get()) != FALSE) != Expected) {
    FuzzFail("MatchPattern answers %s, the rules %s", Expected ? "FALSE" : "TRUE", Expected ? "TRUE" : "FALSE");
  }
  if ((BuiltinCollation.MetaiMatch(&BuiltinCollation, StringCopy.get(), PatternCopy.get()) != FALSE) != Expected) {
    FuzzFail("MetaiMatch disagrees with MatchPattern");
  }

  // Language matching, with the caller's language or the platform's.
  const auto ListCopy = HeapText(List);
  std::optional<std::string> Want;
  CHAR8 *Got = nullptr;
  if (Flags & FLAG_PLATFORM) {
    const char16_t *Variable = Iso ? u"Lang" : u"PlatformLang";
    std::vector<UINT8> Value(Language.begin(), Language.end());
    if (!(Flags & FLAG_UNTERMINATED)) {
      Value.push_back(0);
    }
    Fw.DeleteVariable(u"Lang", EFI_GLOBAL_VARIABLE);
    Fw.DeleteVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE);
    if (!(Flags & FLAG_NO_VARIABLE)) {
      Fw.SetVariable(Variable, EFI_GLOBAL_VARIABLE, Value);
    }
    const std::string Platform = (Flags & FLAG_NO_VARIABLE) ? std::string() : Language;
    Want = SearchReference(List, Iso, {Platform, Iso ? "eng" : "en-US"});
    Got = LibMatchLanguage(ListCopy.get(), Iso ? TRUE : FALSE, nullptr);
  } else {
    const auto LanguageCopy = HeapText(Language);
    if (LanguageValid(Language, Iso)) {
      Want = SearchReference(List, Iso, {Language});
    }
    Got = LibMatchLanguage(ListCopy.get(), Iso ? TRUE : FALSE, LanguageCopy.get());
  }
  if (Want.has_value() != (Got != nullptr)) {
    FuzzFail("LibMatchLanguage %s, the rules %s", Got ? "matched" : "found nothing", Want ? "match" : "find nothing");
  }
  if (Got != nullptr) {
    const std::string Text(Got);
    if (Text != *Want) {
      FuzzFail("LibMatchLanguage gave '%s', the rules '%s'", Text.c_str(), Want->c_str());
    }
    if (PoolBlockSize(Fw, Got) < Text.size() + 1) {
      FuzzFail("the matched language's block is smaller than its text");
    }
    ReleasePool(Got);
  }
  Fw.ConOut().Clear();
  Fw.StdErr().Clear();
  CheckFirmwareClean(Fw, "the matches");
  return 0;
}
