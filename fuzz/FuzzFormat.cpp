// Fuzz target: fuzzer-made formats and arguments through every entry point of the format engine.
//
// Input: a flags byte, the format's length in characters, the FormatToBuffer size in bytes, the
// number of argument slots, the console attribute, the column, then the format (one byte per
// character, or two with flag 1), then 8 bytes per slot, then the bytes of the strings, GUIDs
// and times that pointer directives point to.
//
// Pointer directives must get valid pointers and widths must stay small, so the slots are
// filled by what the engine's parse stage says each directive takes (ArgumentKinds): a pointer
// slot picks one of a few valid objects (or null), a "*" slot a width below 1024, a number slot
// keeps its 64 bits. A convert stage that takes its slots otherwise than the parse counted
// them shows as a crash.
//
// Checks: FormatToBuffer never writes past StrSize bytes (the buffer is a heap block of exactly
// that size under the address sanitizer), leaves a buffer of 2 or 3 bytes untouched and
// otherwise stores the start of the text with a terminator inside the buffer; FormatToPool and
// AppendFormat give the whole text in a pool block large enough for it; the CHAR8 and CHAR16
// forms of one format print the same on a console, and DebugPrintMasked the same text on the
// error console; no pool block is left, overrun or freed twice.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "fuzz/FuzzSupport.h"
#include "sim/Sim.h"

namespace {

constexpr uint8_t FLAG_WIDE_FORMAT = 0x1;
constexpr size_t MAX_SLOTS = 32;
constexpr size_t MAX_DIGIT_RUN = 3; // widths up to 999: output stays small per directive
constexpr UINT64 STAR_LIMIT = 1024; // "*" widths below this

// What the engine reads a slot as.
enum class Kind { Number, MinWidthStar, FieldSizeStar, Wide, Ascii, Guid, Time };

// What the slot of a directive's value is, by its conversion letter.
Kind ValueKind(CHAR16 Letter) {
  switch (Letter) {
    case u's':
      return Kind::Wide;
    case u'a':
      return Kind::Ascii;
    case u'g':
      return Kind::Guid;
    case u't':
      return Kind::Time;
    default:
      return Kind::Number; // c d x X r
  }
}

// The slots a format takes, in order, as the engine's own parse stage reads its directives:
// each "*" a width (for MinWidth before the ".", for FieldSize after it), then the value of the
// conversion. A lower-case attribute letter lets the directive go on; an upper-case one ends it
// only where attributes are not 0 (a console), and with the string sinks the directive goes
// on. A directive cut short by the terminator takes nothing: the format ends there.
std::vector<Kind> ArgumentKinds(const std::u16string &Format, bool Console) {
  std::vector<Kind> Kinds;
  TEXT_CURSOR Cursor = {FALSE, 0, Format.c_str()};
  for (;;) {
    const CHAR16 C = NextTextChar(&Cursor);
    if (C == 0) {
      return Kinds;
    }
    if (C != u'%') {
      continue;
    }
    FORMAT_DIRECTIVE D;
    ResetDirective(&D);
    for (bool Going = true; Going;) {
      const FORMAT_STOP Stop = ParseDirective(&Cursor, &D);
      if (Stop == FORMAT_STOP_END) {
        return Kinds;
      }
      Going = Stop == FORMAT_STOP_SWITCH || (Stop == FORMAT_STOP_ATTRIBUTE && !Console);
    }
    for (UINTN Star = 1; Star <= D.Stars; ++Star) {
      Kinds.push_back(Star <= D.WidthStars ? Kind::MinWidthStar : Kind::FieldSizeStar);
    }
    if (D.ArgSlots > D.Stars) {
      Kinds.push_back(ValueKind(D.Letter));
    }
  }
}

// Heap copies of exactly the bytes of each object, so that a read past one is an overflow.
struct Objects {
  std::vector<std::unique_ptr<CHAR8[]>> Ascii;
  std::vector<std::unique_ptr<CHAR16[]>> Wide;
  std::vector<std::unique_ptr<EFI_GUID>> Guids;
  std::vector<std::unique_ptr<EFI_TIME>> Times;

  // Pointer for a slot: value 0 of the choice is null (the engine prints "(null)").
  template <class T> static UINT64 Pick(const std::vector<std::unique_ptr<T>> &From, UINT64 Raw) {
    const UINT64 Choice = Raw % (From.size() + 1);
    return Choice == 0 ? 0 : (UINT64)(uintptr_t)From[Choice - 1].get();
  }
  template <class T> static UINT64 Pick(const std::vector<std::unique_ptr<T[]>> &From, UINT64 Raw) {
    const UINT64 Choice = Raw % (From.size() + 1);
    return Choice == 0 ? 0 : (UINT64)(uintptr_t)From[Choice - 1].get();
  }
};

Objects MakeObjects(InputReader &In) {
  Objects O;
  for (int Index = 0; Index < 3; ++Index) {
    const std::vector<uint8_t> Bytes = In.Bytes(In.Byte() % 64);
    auto Text = std::make_unique<CHAR8[]>(Bytes.size() + 1);
    for (size_t At = 0; At < Bytes.size(); ++At) {
      Text[At] = Bytes[At] != 0 ? (CHAR8)Bytes[At] : 'z';
    }
    Text[Bytes.size()] = 0;
    O.Ascii.push_back(std::move(Text));
  }
  for (int Index = 0; Index < 3; ++Index) {
    const size_t Length = In.Byte() % 48;
    auto Text = std::make_unique<CHAR16[]>(Length + 1);
    for (size_t At = 0; At < Length; ++At) {
      const CHAR16 C = In.Word();
      Text[At] = C != 0 ? C : u'z';
    }
    Text[Length] = 0;
    O.Wide.push_back(std::move(Text));
  }
  for (int Index = 0; Index < 2; ++Index) {
    auto Guid = std::make_unique<EFI_GUID>();
    const std::vector<uint8_t> Bytes = In.Bytes(sizeof(EFI_GUID));
    if (!Bytes.empty()) {
      std::memcpy(Guid.get(), Bytes.data(), Bytes.size());
    }
    O.Guids.push_back(std::move(Guid));
  }
  for (int Index = 0; Index < 2; ++Index) {
    auto Time = std::make_unique<EFI_TIME>();
    const std::vector<uint8_t> Bytes = In.Bytes(sizeof(EFI_TIME));
    if (!Bytes.empty()) {
      std::memcpy(Time.get(), Bytes.data(), Bytes.size());
    }
    O.Times.push_back(std::move(Time));
  }
  return O;
}

std::vector<UINT64> MakeSlots(const std::vector<UINT64> &Raw, const std::vector<Kind> &Kinds, const Objects &O) {
  std::vector<UINT64> Slots(Raw.size() + 1, 0); // one more, so the array is never empty
  for (size_t Index = 0; Index < Raw.size(); ++Index) {
    const Kind K = Index < Kinds.size() ? Kinds[Index] : Kind::Number;
    const UINT64 R = Raw[Index];
    switch (K) {
      case Kind::Number:
        Slots[Index] = R;
        break;
      case Kind::MinWidthStar:
        Slots[Index] = R % STAR_LIMIT;
        break;
      // All ones is "not given" for FieldSize.
      case Kind::FieldSizeStar:
        Slots[Index] = (R >> 63) ? ~(UINT64)0 : R % STAR_LIMIT;
        break;
      case Kind::Wide:
        Slots[Index] = Objects::Pick(O.Wide, R);
        break;
      case Kind::Ascii:
        Slots[Index] = Objects::Pick(O.Ascii, R);
        break;
      case Kind::Guid:
        Slots[Index] = Objects::Pick(O.Guids, R);
        break;
      case Kind::Time:
        Slots[Index] = Objects::Pick(O.Times, R);
        break;
    }
  }
  return Slots;
}

size_t WideLength(const CHAR16 *Text) {
  size_t Length = 0;
  while (Text[Length] != 0) {
    ++Length;
  }
  return Length;
}

sim::Firmware *Board = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Board = StartFuzzBoard([](sim::Firmware &Fw) {
    // Every debug message is shown, so that DebugPrintMasked always formats.
    Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, std::vector<UINT8>(8, 0xFF));
    Fw.ProtocolNames[u"00000000-0000-0000-0000-000000000000"] = std::u16string(150, u'N');
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Firmware &Fw = *Board;
  InputReader In(Data, Size);
  const uint8_t Flags = In.Byte();
  const size_t FormatLength = In.Byte();
  const size_t StrSize = In.Byte();
  const size_t SlotCount = In.Byte() % (MAX_SLOTS + 1);
  const INT32 Attribute = (INT32)(INT8)In.Byte();
  const uint8_t Column = In.Byte();
  const UINTN Mask = (UINTN)In.Byte() << 24;

  std::u16string Format;
  for (size_t Index = 0; Index < FormatLength; ++Index) {
    const char16_t C = (Flags & FLAG_WIDE_FORMAT) ? In.Word() : In.Byte();
    if (C == 0) {
      break;
    }
    Format += C;
  }
  // A long run of digits is a width of millions: the engine would spend its time padding.
  size_t Digits = 0;
  for (char16_t C : Format) {
    Digits = (C >= u'0' && C <= u'9') ? Digits + 1 : 0;
    if (Digits > MAX_DIGIT_RUN) {
      return 0;
    }
  }
  std::vector<UINT64> Raw;
  for (size_t Index = 0; Index < SlotCount; ++Index) {
    Raw.push_back(In.Quad());
  }
  const Objects O = MakeObjects(In);

  // The format as a heap block of exactly its characters and terminator.
  auto Wide = std::make_unique<CHAR16[]>(Format.size() + 1);
  std::memcpy(Wide.get(), Format.data(), Format.size() * sizeof(CHAR16));
  Wide[Format.size()] = 0;

  const std::vector<UINT64> StringSlots = MakeSlots(Raw, ArgumentKinds(Format, false), O);
  const FORMAT_ARGS StringArgs = {StringSlots.data(), (UINT32)Raw.size(), 0};

  // FormatToPool: the reference text.
  CHAR16 *Pool = FormatToPoolV(Wide.get(), StringArgs);
  if (Pool == nullptr) {
    FuzzFail("FormatToPool returned null with pool to spare");
  }
  const std::u16string Text(Pool, WideLength(Pool));
  if (PoolBlockSize(Fw, Pool) < (Text.size() + 1) * sizeof(CHAR16)) {
    FuzzFail("FormatToPool's block is smaller than its text");
  }
  ReleasePool(Pool);

  // FormatToBuffer into exactly StrSize bytes. Sizes 0 and 1 mean no limit: the buffer then
  // has room for the whole text, which it must receive.
  const size_t BufferBytes = StrSize >= 2 ? StrSize : (Text.size() + 1) * sizeof(CHAR16);
  std::unique_ptr<uint8_t[]> Buffer(new uint8_t[BufferBytes]);
  std::memset(Buffer.get(), 0xA5, BufferBytes);
  const UINTN Stored = FormatToBufferV(reinterpret_cast<CHAR16 *>(Buffer.get()), StrSize, Wide.get(), StringArgs);
  const size_t MaxChars = StrSize >= 2 ? StrSize / 2 - 1 : Text.size();
  if (StrSize == 2 || StrSize == 3) {
    for (size_t Index = 0; Index < BufferBytes; ++Index) {
      if (Buffer[Index] != 0xA5) {
        FuzzFail("FormatToBuffer wrote into a buffer of %zu bytes", StrSize);
      }
    }
    if (Stored != 0) {
      FuzzFail("FormatToBuffer stored %zu characters in a buffer of %zu bytes", (size_t)Stored, StrSize);
    }
  } else {
    // The terminator lies within the buffer: (Expected + 1) characters are at most StrSize bytes.
    const size_t Expected = Text.size() < MaxChars ? Text.size() : MaxChars;
    const auto *Got = reinterpret_cast<const CHAR16 *>(Buffer.get());
    if (Stored != Expected) {
      FuzzFail("FormatToBuffer of size %zu stored %zu characters, not %zu", StrSize, (size_t)Stored, Expected);
    }
    if (std::u16string(Got, Expected) != Text.substr(0, Expected) || Got[Expected] != 0) {
      FuzzFail("FormatToBuffer of size %zu did not store the start of the text, terminated", StrSize);
    }
  }

  // AppendFormat twice onto one string: both texts, in a block that holds MaxChars.
  STRING_BUFFER Grown = {nullptr, 0, 0};
  AppendFormatV(&Grown, Wide.get(), StringArgs);
  AppendFormatV(&Grown, Wide.get(), StringArgs);
  if (Grown.Text == nullptr) {
    FuzzFail("AppendFormat returned null with pool to spare");
  }
  if (Grown.CharCount != 2 * Text.size() || std::u16string(Grown.Text, WideLength(Grown.Text)) != Text + Text) {
    FuzzFail("AppendFormat twice did not give the text twice");
  }
  if (Grown.CharCount >= Grown.MaxChars || PoolBlockSize(Fw, Grown.Text) < Grown.MaxChars * sizeof(CHAR16)) {
    FuzzFail("AppendFormat's string claims more room than its block has");
  }
  ReleasePool(Grown.Text);

  // Consoles: the CHAR16 and the CHAR8 form of the format print the same, and so does the
  // debug print on the error console (in its own colours).
  const std::vector<UINT64> ConsoleSlots = MakeSlots(Raw, ArgumentKinds(Format, true), O);
  const FORMAT_ARGS ConsoleArgs = {ConsoleSlots.data(), (UINT32)Raw.size(), 0};
  const UINTN At = Column < 0x80 ? Column % 80 : CONSOLE_AT_CURSOR;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Fw.SystemTable()->ConOut;
  Fw.ConOut().Clear();
  Fw.ConOut().Mode().Attribute = Attribute;
  const UINTN WideResult = ConsolePrintAt(At, 0, ConOut, Wide.get(), nullptr, ConsoleArgs);
  const std::u16string WideShown = Fw.ConOut().Text();
  const std::vector<UINTN> WideAttributes = Fw.ConOut().Attributes();

  bool Narrow = true;
  for (char16_t C : Format) {
    Narrow = Narrow && C <= 0xFF;
  }
  if (Narrow) {
    auto Ascii = std::make_unique<CHAR8[]>(Format.size() + 1);
    for (size_t Index = 0; Index < Format.size(); ++Index) {
      Ascii[Index] = (CHAR8)Format[Index];
    }
    Ascii[Format.size()] = 0;
    Fw.ConOut().Clear();
    Fw.ConOut().Mode().Attribute = Attribute;
    const UINTN AsciiResult = ConsolePrintAt(At, 0, ConOut, nullptr, Ascii.get(), ConsoleArgs);
    if (AsciiResult != WideResult || Fw.ConOut().Text() != WideShown || Fw.ConOut().Attributes() != WideAttributes) {
      FuzzFail("the CHAR8 and CHAR16 forms of a format print differently");
    }

    Fw.StdErr().Clear();
    Fw.StdErr().Mode().Attribute = Attribute;
    DebugPrintMaskedV(Mask, Ascii.get(), ConsoleArgs);
    const std::u16string DebugShown = Fw.StdErr().Text();
    if (Mask == 0 ? !DebugShown.empty() : DebugShown != WideShown) {
      FuzzFail("DebugPrintMasked with mask 0x%zx printed another text", (size_t)Mask);
    }
  }
  Fw.ConOut().Clear();
  Fw.StdErr().Clear();

  CheckFirmwareClean(Fw, "the format calls");
  return 0;
}
