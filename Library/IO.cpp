// The format engine in three stages (parse, convert, write), its sinks and entry points, and console paging.
#include "Library/IO.h"

#include "Library/Event.h"
#include "Library/Handle.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"

static constexpr CHAR8 LibModuleFile[] = "Library/IO.cpp";

// The engine variant is chosen by the build (see "The engine's two variants" in IO.h): the
// hot steps go inline into their callers and take their fast paths only in the variant for
// speed; the variant for size keeps one copy of each.
#if !defined(FORMAT_ENGINE_FOR_SIZE)
#error "FORMAT_ENGINE_FOR_SIZE must be defined: 1 builds the engine for size, 0 for speed"
#elif FORMAT_ENGINE_FOR_SIZE
#define ENGINE_HOT_PATH
constexpr bool EngineForSpeed = false;
#else
#define ENGINE_HOT_PATH [[gnu::always_inline]] inline
constexpr bool EngineForSpeed = true;
#endif

BOOLEAN LibOutputAborted = FALSE;
BOOLEAN LibOutputPaused = FALSE;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *LibDebugOut = nullptr;

BOOLEAN LibPageMode = FALSE;
BOOLEAN LibPageBreakNewline = FALSE;
UINTN LibPageRows = 0;
UINTN LibPageColumns = 0;
UINTN LibPageRowAfterPrompt = 0;
UINTN LibPageRow = 0;
UINTN LibPageColumn = 0;

namespace {

constexpr CHAR16 CHAR_NUL = 0x0000;
constexpr CHAR16 CHAR_SPACE = 0x0020;

// The item text of a null string, GUID or time pointer.
constexpr CHAR16 NullItemText[] = u"(null)";

constexpr CHAR16 PromptText[] = u"Press ENTER to continue, 'q' to exit:";
constexpr CHAR16 LineEndText[] = u"\r\n";

// True when the sink writes to the system console, the one output that paging and the
// abort flag govern. A null context is never the console, even when ConOut is null too.
bool IsConsoleOut(const VOID *SinkContext) {
  return SinkContext != nullptr && LibSystemTable != nullptr && SinkContext == LibSystemTable->ConOut;
}

// True when nothing may be put: no output block (not inside RunFormat), or console output
// aborted at the page prompt.
bool OutputClosed(const FORMAT_STATE *ps) {
  return ps->WritePos == nullptr || (LibOutputAborted && IsConsoleOut(ps->SinkContext));
}

// Hands a fixed text to the sink. The sinks only read the text they are given, so passing a
// constant array through the non-const sink signature is safe.
VOID EmitText(FORMAT_STATE *ps, const CHAR16 *Text) {
  if (ps->Emit != nullptr) {
    ps->Emit(ps->SinkContext, const_cast<CHAR16 *>(Text));
  }
}

// Calls into an output's own operations. FORMAT_EMIT and FORMAT_APPLY_ATTRIBUTE are plain
// functions while OutputString and SetAttribute use the firmware calling convention, so the
// engine goes through these two rather than through a cast of the member pointers.
EFI_STATUS ConsoleEmit(VOID *Context, CHAR16 *Text) {
  auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Context);
  return Out->OutputString(Out, Text);
}

EFI_STATUS ConsoleApplyAttribute(VOID *Context, UINTN Attribute) {
  auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Context);
  return Out->SetAttribute(Out, Attribute);
}

// The mode's Attribute is an INT32; it is widened with its sign.
UINTN ModeAttribute(const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) { return (UINTN)(INTN)Out->Mode->Attribute; }

// The five attributes keep the output's background B and choose the foreground. The console
// normal is the 3-bit complement of B (blue background 0x1? gives 0x16), the debug normal is
// light grey (0x17 on blue).
VOID DeriveAttributes(FORMAT_STATE *ps, bool ForDebug) {
  const UINTN B = (ps->CurrentAttribute >> 4) & 0xF;
  ps->NormalAttribute = ForDebug ? ((B << 4) | 0x07) : ((B << 4) | ((~B) & 7));
  ps->HighlightAttribute = (B << 4) | 0x0F;
  ps->ErrorAttribute = (B << 4) | 0x0E;
  ps->BlueAttribute = (B << 4) | 0x09;
  ps->GreenAttribute = (B << 4) | 0x0A;
}

// The attribute an attribute letter names, upper or lower case: N H E B V.
UINTN AttributeOf(const FORMAT_STATE *ps, CHAR16 Letter) {
  switch (Letter | 0x20) {
    case u'n':
      return ps->NormalAttribute;
    case u'h':
      return ps->HighlightAttribute;
    case u'e':
      return ps->ErrorAttribute;
    case u'b':
      return ps->BlueAttribute;
    default:
      return ps->GreenAttribute; // 'v'
  }
}

// ---- Parse: directive characters to a FORMAT_DIRECTIVE --------------------------------------

// A new directive: no flags, no widths, pad with spaces.
ENGINE_HOT_PATH VOID StartDirective(FORMAT_DIRECTIVE *D) {
  *D = FORMAT_DIRECTIVE{};
  D->FieldSize = FORMAT_NOT_GIVEN;
  D->PadChar = CHAR_SPACE;
}

// What a directive character does. Every character the table does not name (also every one
// from 0x80 on) is Other: an item of one '?'.
enum DirectiveClass : UINT8 {
  ClassOther,
  ClassEnd,       // the terminator
  ClassMinus,     // "-"
  ClassComma,     // ","
  ClassZero,      // "0": always the pad flag, never the first digit of a number
  ClassDigit,     // "1" to "9"
  ClassDot,       // "."
  ClassStar,      // "*"
  ClassLong,      // "l"
  ClassPercent,   // "%": an item that takes no slot
  ClassValue,     // s a c d x X g r t: an item from one slot
  ClassSwitch,    // n h e b v
  ClassAttribute, // N H E B V
};

struct DIRECTIVE_CLASSES {
  UINT8 Of[0x80];
};

constexpr DIRECTIVE_CLASSES MakeDirectiveClasses() {
  DIRECTIVE_CLASSES Table = {};
  auto Set = [&Table](const char *Letters, DirectiveClass Class) {
    for (; *Letters != 0; Letters++) {
      Table.Of[(UINT8)*Letters] = Class;
    }
  };
  Table.Of[0] = ClassEnd;
  Set("-", ClassMinus);
  Set(",", ClassComma);
  Set("0", ClassZero);
  Set("123456789", ClassDigit);
  Set(".", ClassDot);
  Set("*", ClassStar);
  Set("l", ClassLong);
  Set("%", ClassPercent);
  Set("sacdxXgrt", ClassValue);
  Set("nhebv", ClassSwitch);
  Set("NHEBV", ClassAttribute);
  return Table;
}

constexpr DIRECTIVE_CLASSES DirectiveClasses = MakeDirectiveClasses();

// The engine's own read of a text: the state, the format and the item text are known to be
// there, so it skips NextTextChar's argument check and otherwise does the same.
CHAR16 ReadChar(TEXT_CURSOR *p) {
  const UINTN Position = p->Position++;
  if (p->IsAscii) {
    return (CHAR16)(UINT8) static_cast<const CHAR8 *>(p->Text)[Position];
  }
  return static_cast<const CHAR16 *>(p->Text)[Position];
}

bool IsDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }

// A decimal number from its first digit on; the first character that is no digit is read again
// as the next directive character. It sets the width that "." selects, as the last word on it.
ENGINE_HOT_PATH VOID ParseNumber(TEXT_CURSOR *Format, CHAR16 First, FORMAT_DIRECTIVE *D) {
  UINTN Number = 0;
  CHAR16 Digit = First;
  do {
    Number = Number * 10 + (UINTN)(Digit - u'0');
    Digit = ReadChar(Format);
  } while (IsDigit(Digit));
  Format->Position--;
  if (D->AfterDot) {
    D->FieldSize = Number;
    D->FieldSizeStar = 0;
  } else {
    D->MinWidth = Number;
    D->MinWidthStar = 0;
  }
}

// A "*" takes the next slot for the width that "." selects.
ENGINE_HOT_PATH VOID ParseStar(FORMAT_DIRECTIVE *D) {
  D->Stars++;
  if (D->AfterDot) {
    D->FieldSizeStar = D->Stars;
  } else {
    D->MinWidthStar = D->Stars;
    D->WidthStars++;
  }
}

FORMAT_STOP StopAt(FORMAT_DIRECTIVE *D, FORMAT_STOP Stop, CHAR16 Letter, UINTN OwnSlots) {
  D->Stop = Stop;
  D->Letter = Letter;
  D->ArgSlots = D->Stars + OwnSlots;
  return Stop;
}

// ---- Convert: a parsed directive and its slots to an item ----------------------------------

// NextFormatArg without the argument check: the engine's cursor is always there.
UINT64 TakeSlot(FORMAT_ARGS *Args) {
  if (Args->Slots == nullptr || Args->Next >= Args->Count) {
    return 0;
  }
  return Args->Slots[Args->Next++];
}

// The item's widths: the digits given, or the slots of the "*" that gave them last.
ENGINE_HOT_PATH VOID TakeWidths(const FORMAT_DIRECTIVE *D, FORMAT_ARGS *Args, FORMAT_ITEM *Item) {
  Item->MinWidth = D->MinWidth;
  Item->FieldSize = D->FieldSize;
  for (UINTN Star = 1; Star <= D->Stars; Star++) {
    const UINTN Width = (UINTN)TakeSlot(Args);
    Item->MinWidth = Star == D->MinWidthStar ? Width : Item->MinWidth;
    Item->FieldSize = Star == D->FieldSizeStar ? Width : Item->FieldSize;
  }
}

VOID SetItem(FORMAT_ITEM *Item, const VOID *Text, BOOLEAN IsAscii) {
  Item->ItemText.Text = Text;
  Item->ItemText.IsAscii = IsAscii;
  Item->ItemText.Position = 0;
}

// An item of one generated character, kept in the scratch block.
VOID SetScratchChar(CHAR16 *Scratch, CHAR16 Char) {
  Scratch[0] = Char;
  Scratch[1] = CHAR_NUL;
}

// The text of a pointer item: the string itself, "(null)" for a null pointer, or the value
// formatter's text in the scratch block.
const VOID *PointerItemText(UINT64 Slot, CHAR16 Letter, CHAR16 *Scratch, BOOLEAN *Ascii) {
  const VOID *Pointer = (const VOID *)(UINTN)Slot;
  if (Pointer == nullptr) {
    // A null GUID or time is written like a null string, so that the format characters after
    // it stay plain text.
    return NullItemText;
  }
  if (Letter == u's' || Letter == u'a') {
    *Ascii = Letter == u'a' ? TRUE : FALSE;
    return Pointer;
  }
  if (Letter == u'g') {
    FormatGuidText(Scratch, static_cast<const EFI_GUID *>(Pointer));
  } else {
    FormatTimeText(Scratch, static_cast<const EFI_TIME *>(Pointer));
  }
  return Scratch;
}

// ---- Write: padding, CR LF and chunks through the output block ------------------------------

// One PutOutputChar without the argument check.
VOID PutChar(FORMAT_STATE *ps, CHAR16 Char) {
  if (OutputClosed(ps)) {
    return;
  }
  if (Char == CHAR_LINEFEED && ps->WritePos[-1] != CHAR_CARRIAGE_RETURN) {
    PutChar(ps, CHAR_CARRIAGE_RETURN);
  }
  *ps->WritePos++ = Char;
  ps->Produced++;
  if (ps->WritePos >= ps->BufferLimit) {
    FlushOutput(ps);
  }
}

// Count copies of Char: padding, a few characters at most in practice. In a build for speed,
// when they fit in the chunk with room to spare and need no CR, they go in at once, with the
// effect of Count PutChars (no flush falls among them); otherwise one PutChar each.
ENGINE_HOT_PATH VOID PutFill(FORMAT_STATE *ps, CHAR16 Char, UINTN Count) {
  if (EngineForSpeed && Char != CHAR_LINEFEED && !OutputClosed(ps) && Count < (UINTN)(ps->BufferLimit - ps->WritePos)) {
    for (UINTN Index = 0; Index < Count; Index++) {
      ps->WritePos[Index] = Char;
    }
    ps->WritePos += Count;
    ps->Produced += Count;
    return;
  }
  for (; Count > 0; Count--) {
    PutChar(ps, Char);
  }
}

// A text character as CHAR16: a CHAR8 one is widened without sign, 0xE9 stays U+00E9.
[[gnu::always_inline]] constexpr CHAR16 Widen(CHAR8 Char) { return (CHAR16)(UINT8)Char; }
[[gnu::always_inline]] constexpr CHAR16 Widen(CHAR16 Char) { return Char; }

// Where a run of text ends, as a set of characters (bit C for character C, all <= '%'): at the
// terminator (an item, also cut after Count characters), or at the terminator or "%" (plain
// format text, Count not given).
constexpr UINT64 EndsAtTerminator = 1;
constexpr UINT64 EndsAtDirective = 1 | ((UINT64)1 << u'%');

// True when Char is in the set Chars of characters <= '%'. The usual character costs one compare.
[[gnu::always_inline]] inline bool IsOneOf(CHAR16 Char, UINT64 Chars) {
  return Char <= u'%' && ((Chars >> Char) & 1) != 0;
}

// Index of the character that ends a run from Index on, at most Count characters on.
template <class CharT> UINTN FindEnd(const CharT *Text, UINTN Index, UINTN Count, UINT64 Ends) {
  for (; Count > 0 && !IsOneOf(Widen(Text[Index]), Ends); Count--) {
    Index++;
  }
  return Index;
}

// Copies characters up to the first one of Stops, at most Run of them, and returns how many it
// copied. Four a round in a build for speed: the usual character costs a load, a compare and a
// store. Each character is read only after the one before it has been found usual, so nothing
// past a terminator is read.
template <class CharT> ENGINE_HOT_PATH UINTN CopyUsual(CHAR16 *Write, const CharT *From, UINTN Run, UINT64 Stops) {
  UINTN Put = 0;
  if constexpr (EngineForSpeed) {
    for (; Put + 4 <= Run; Put += 4) {
#pragma GCC unroll 4
      for (UINTN Step = 0; Step < 4; Step++) {
        const CHAR16 Char = Widen(From[Put + Step]);
        if (IsOneOf(Char, Stops)) {
          return Put + Step;
        }
        Write[Put + Step] = Char;
      }
    }
  }
  for (; Put < Run; Put++) {
    const CHAR16 Char = Widen(From[Put]);
    if (IsOneOf(Char, Stops)) {
      return Put;
    }
    Write[Put] = Char;
  }
  return Put;
}

// Where PutChunk stopped: the chunk is full or the count used up, the run ended, or a CR
// filled the chunk and its LF goes first into the next one.
enum ChunkStop { ChunkFull, RunEnded, LineFeedNext };

// Puts the run's characters into the pending chunk as far as it has room, the usual ones in a
// tight loop that stops at the first special one: a character of Ends, or LF (which may need a
// CR before it). Index and Count move on with the characters taken; WritePos and Produced with
// the characters put (an inserted CR included).
template <class CharT>
ENGINE_HOT_PATH ChunkStop PutChunk(FORMAT_STATE *ps, const CharT *Text, UINTN &Index, UINTN &Count, UINT64 Ends) {
  const UINT64 Stops = Ends | ((UINT64)1 << CHAR_LINEFEED);
  CHAR16 *Write = ps->WritePos;
  CHAR16 *const Start = Write;
  CHAR16 *const Limit = ps->BufferLimit;
  ChunkStop Stop = ChunkFull;
  while (Write < Limit && Count > 0) {
    const UINTN Room = (UINTN)(Limit - Write);
    const UINTN Run = Count > Room ? Room : Count;
    const UINTN Put = CopyUsual(Write, Text + Index, Run, Stops);
    Write += Put;
    Index += Put;
    Count -= Put;
    if (Put == Run) {
      continue;
    }
    const CHAR16 Char = Widen(Text[Index]);
    if (Char != CHAR_LINEFEED) {
      Stop = RunEnded; // the character that ends the run
      break;
    }
    if (Write[-1] != CHAR_CARRIAGE_RETURN) {
      *Write++ = CHAR_CARRIAGE_RETURN;
      if (Write >= Limit) {
        Stop = LineFeedNext;
        break;
      }
    }
    *Write++ = Char;
    Index++;
    Count--;
  }
  ps->Produced += (UINTN)(Write - Start);
  ps->WritePos = Write;
  return Stop;
}

// Puts characters of Text from Index on, with the effect of one PutChar each: the same
// characters, CRs and flushes at the same places. It stops after Count characters or before a
// character of Ends; it returns the index where it stopped. The text is read as it is put,
// never ahead of the output. Between two flushes nothing can set the abort flag (only the
// paging prompt inside a flush does), so it is tested once per chunk, and the write position
// stays in a register meanwhile. A CR inserted before an LF that fills the chunk is flushed
// first, and the LF then goes into the next chunk without another abort test, exactly as
// PutChar's nested call for the CR does.
template <class CharT>
ENGINE_HOT_PATH UINTN PutRun(FORMAT_STATE *ps, const CharT *Text, UINTN Index, UINTN Count, UINT64 Ends) {
  for (;;) {
    if (Count == 0) {
      return Index;
    }
    if (OutputClosed(ps)) {
      return FindEnd(Text, Index, Count, Ends); // every character is dropped
    }
    const ChunkStop Stop = PutChunk(ps, Text, Index, Count, Ends);
    if (ps->WritePos >= ps->BufferLimit) {
      FlushOutput(ps);
    }
    if (Stop == LineFeedNext) {
      *ps->WritePos++ = CHAR_LINEFEED;
      ps->Produced++;
      Index++;
      Count--;
      if (ps->WritePos >= ps->BufferLimit) {
        FlushOutput(ps);
      }
    }
    if (Stop == RunEnded) {
      return Index;
    }
  }
}

// The plain text of the format from its position up to the next directive or the terminator.
VOID PutFormatText(FORMAT_STATE *ps, TEXT_CURSOR &Format) {
  if (Format.IsAscii) {
    Format.Position =
        PutRun(ps, static_cast<const CHAR8 *>(Format.Text), Format.Position, FORMAT_NOT_GIVEN, EndsAtDirective);
  } else {
    Format.Position =
        PutRun(ps, static_cast<const CHAR16 *>(Format.Text), Format.Position, FORMAT_NOT_GIVEN, EndsAtDirective);
  }
}

// The number of characters of a text before its terminator, but at most Limit.
template <class CharT> UINTN TextLength(const CharT *Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// EmitItem's work; RunDirective calls it directly with the item it has just formed.
ENGINE_HOT_PATH VOID WriteItem(FORMAT_STATE *ps, FORMAT_ITEM *Item) {
  // The item is read in place rather than through its cursor; the cursor ends where reading it
  // character by character would leave it, after the Length characters.
  const bool Ascii = Item->ItemText.IsAscii;
  const VOID *Text = Item->ItemText.Text;
  if (Item->MinWidth == 0 && Item->FieldSize == FORMAT_NOT_GIVEN) {
    // No width: nothing goes before the item, so it goes out as it is read ('%d', '%s').
    const UINTN Length = Ascii ? PutRun(ps, static_cast<const CHAR8 *>(Text), 0, FORMAT_NOT_GIVEN, EndsAtTerminator)
                               : PutRun(ps, static_cast<const CHAR16 *>(Text), 0, FORMAT_NOT_GIVEN, EndsAtTerminator);
    Item->FieldSize = Item->MinWidth = Item->ItemText.Position = Length;
    return;
  }
  const UINTN Length = Ascii ? TextLength(static_cast<const CHAR8 *>(Text), Item->FieldSize)
                             : TextLength(static_cast<const CHAR16 *>(Text), Item->FieldSize);
  if (Item->FieldSize == FORMAT_NOT_GIVEN) {
    Item->FieldSize = Length;
  }
  if (Item->MinWidth < Length) {
    Item->MinWidth = Length;
  }
  const UINTN Spaces = Item->FieldSize > Item->MinWidth ? Item->FieldSize - Item->MinWidth : 0;
  if (Item->SpacesFirst && Spaces > 0) {
    PutFill(ps, CHAR_SPACE, Spaces);
  }
  if (Item->MinWidth > Length) {
    PutFill(ps, Item->PadChar, Item->MinWidth - Length);
  }
  if (Ascii) {
    PutRun(ps, static_cast<const CHAR8 *>(Text), 0, Length, EndsAtTerminator);
  } else {
    PutRun(ps, static_cast<const CHAR16 *>(Text), 0, Length, EndsAtTerminator);
  }
  Item->ItemText.Position = Length;
  if (!Item->SpacesFirst && Spaces > 0) {
    PutFill(ps, CHAR_SPACE, Spaces);
  }
}

// ---- Parse and convert after their argument checks ------------------------------------------

// ParseDirective's work; RunDirective calls it directly.
ENGINE_HOT_PATH FORMAT_STOP ParseStep(TEXT_CURSOR *Format, FORMAT_DIRECTIVE *D) {
  for (;;) {
    const CHAR16 Char = ReadChar(Format);
    const UINT8 Class = Char < 0x80 ? DirectiveClasses.Of[Char] : (UINT8)ClassOther;
    // Most directives are a bare conversion ('%d', '%s'): tested first, without the switch's jump.
    if (Class == ClassValue) {
      return StopAt(D, FORMAT_STOP_ITEM, Char, 1);
    }
    switch (Class) {
      case ClassEnd:
        return StopAt(D, FORMAT_STOP_END, Char, 0);
      case ClassMinus:
        D->LeftAlign = TRUE;
        break;
      case ClassComma:
        D->Grouping = TRUE;
        break;
      case ClassZero:
        D->PadChar = u'0'; // '%.0s' leaves FieldSize not given
        break;
      case ClassDigit:
        ParseNumber(Format, Char, D);
        break;
      case ClassDot:
        D->AfterDot = TRUE; // FieldSize keeps its value until digits or "*" set it
        break;
      case ClassStar:
        ParseStar(D);
        break;
      case ClassLong:
        D->LongValue = TRUE;
        break;
      case ClassSwitch:
        return StopAt(D, FORMAT_STOP_SWITCH, Char, 0);
      case ClassAttribute:
        return StopAt(D, FORMAT_STOP_ATTRIBUTE, Char, 0);
      default:
        return StopAt(D, FORMAT_STOP_ITEM, Char, 0); // "%", or any other character: '?'
    }
  }
}

// ConvertItem's work; RunDirective calls it directly.
ENGINE_HOT_PATH VOID ConvertStep(const FORMAT_DIRECTIVE *D, FORMAT_ARGS *Args, FORMAT_ITEM *Item) {
  TakeWidths(D, Args, Item);
  Item->NumberTarget = D->AfterDot ? &Item->FieldSize : &Item->MinWidth;
  Item->PadChar = D->PadChar;
  Item->SpacesFirst = D->LeftAlign ? FALSE : TRUE;
  Item->Grouping = D->Grouping;
  Item->LongValue = D->LongValue;
  SetItem(Item, nullptr, FALSE);
  if (D->Stop != FORMAT_STOP_ITEM) {
    return;
  }
  const UINT64 Slot = D->ArgSlots > D->Stars ? TakeSlot(Args) : 0;
  CHAR16 *Scratch = Item->ScratchBlock;
  const VOID *Text = Scratch;
  BOOLEAN Ascii = FALSE;
  switch (D->Letter) {
    case u'%':
    case u'c':
      SetScratchChar(Scratch, D->Letter == u'%' ? u'%' : (CHAR16)(Slot & 0xFFFF));
      break;
    case u'd':
      FormatDecimalValue(Scratch, D->Grouping, (INT64)Slot);
      break;
    case u'X':
      Item->MinWidth = D->LongValue ? 16 : 8;
      Item->PadChar = u'0';
      [[fallthrough]];
    case u'x':
      FormatHexValue(Scratch, Slot);
      break;
    case u'r':
      FormatStatusText(Scratch, (EFI_STATUS)Slot);
      break;
    case u's':
    case u'a':
      Item->SpacesFirst = FALSE;
      [[fallthrough]];
    case u'g':
    case u't':
      Text = PointerItemText(Slot, D->Letter, Scratch, &Ascii);
      break;
    default:
      SetScratchChar(Scratch, u'?');
      break;
  }
  SetItem(Item, Text, Ascii);
}

// ---- Driving the stages ----------------------------------------------------------------------

// Runs one directive, the "%" already read. Returns false when the format ended inside it:
// then nothing more of the format may be read. With the string sinks every attribute is 0:
// an upper-case letter then ends nothing, and '%Ns' goes on to format the string.
bool RunDirective(FORMAT_STATE *ps, TEXT_CURSOR *Format) {
  FORMAT_DIRECTIVE Directive;
  StartDirective(&Directive);
  ps->PriorAttribute = 0;
  bool FormatGoesOn = true;
  for (bool Going = true; Going;) {
    switch (ParseStep(Format, &Directive)) {
      case FORMAT_STOP_END:
        FormatGoesOn = Going = false;
        break;
      case FORMAT_STOP_ITEM:
        ConvertStep(&Directive, &ps->Args, ps->Item);
        WriteItem(ps, ps->Item);
        Going = false;
        break;
      case FORMAT_STOP_SWITCH:
        SwitchAttribute(ps, AttributeOf(ps, Directive.Letter));
        break;
      case FORMAT_STOP_ATTRIBUTE:
        if (AttributeOf(ps, Directive.Letter) != 0) {
          ConvertStep(&Directive, &ps->Args, ps->Item); // takes the "*" slots, forms no item
          SwitchAttribute(ps, AttributeOf(ps, Directive.Letter));
          ps->PriorAttribute = 0;
          Going = false;
        }
        break;
    }
  }
  // A lower-case prefix ('%hs') switched the attribute for this item only: put it back.
  if (ps->PriorAttribute != 0) {
    SwitchAttribute(ps, ps->PriorAttribute);
  }
  return FormatGoesOn;
}

// The shared body of the two string sinks and FormatToBuffer's limit.
UINTN RoomLeft(const STRING_BUFFER *Str) { return Str->CharCount < Str->MaxChars ? Str->MaxChars - Str->CharCount : 0; }

// AppendToBuffer's work once its text is counted: Count characters, none of them a terminator.
VOID AppendCounted(STRING_BUFFER *Str, const CHAR16 *Buffer, UINTN Count) {
  if (Str->Text == nullptr) {
    // No storage (a pool string whose growth failed, MaxChars 0): the copy of no characters
    // reports its null destination, and nothing is stored.
    MoveBytes(Str->Text, Buffer, 0);
    return;
  }
  if (Count > RoomLeft(Str)) {
    Count = RoomLeft(Str);
  }
  MoveBytes(Str->Text + Str->CharCount, Buffer, Count * sizeof(CHAR16));
  Str->CharCount += Count;

  if (Str->CharCount < Str->MaxChars) {
    Str->Text[Str->CharCount] = CHAR_NUL;
  } else if (Str->MaxChars != 0) {
    Str->Text[Str->MaxChars] = CHAR_NUL;
  }
}

// AppendToPoolString's work once its text is counted. The string grows for Count more characters
// and their terminator, to the need plus 1024 characters, so that successive appends seldom
// reallocate. A failed growth loses the old string (ReallocatePoolBlock releases it); the string
// then starts again from empty at the next flush.
VOID AppendCountedToPool(STRING_BUFFER *Str, const CHAR16 *Buffer, UINTN Count) {
  const UINTN Need = Str->CharCount + Count + 1;
  if (Need > Str->MaxChars) {
    Str->MaxChars = Need + 1024;
    Str->Text = static_cast<CHAR16 *>(
        ReallocatePoolBlock(Str->Text, Str->CharCount * sizeof(CHAR16), Str->MaxChars * sizeof(CHAR16)));
    if (Str->Text == nullptr) {
      Str->CharCount = 0;
      Str->MaxChars = 0;
    }
  }
  AppendCounted(Str, Buffer, Count);
}

// The state of the innermost RunFormat under way. Only the engine's own writers fill its chunks
// (nobody else holds that state), and they never put a terminator, so a chunk's length is
// WritePos - BufferStart: the library's string sinks get it without counting the text again.
// A state made by anyone else (FlushOutput and PutOutputChar are open to all) may hold a
// terminator put through PutOutputChar, and its sink counts as it always does.
FORMAT_STATE *RunningFormat = nullptr;

// Hands the pending chunk to the sink. For the running engine's own state and a string sink,
// in a build for speed, the sink's work is done here with the chunk's known length; it is the
// same work.
VOID EmitChunk(FORMAT_STATE *ps) {
  auto *Str = static_cast<STRING_BUFFER *>(ps->SinkContext);
  const bool Counted = EngineForSpeed && ps == RunningFormat && Str != nullptr;
  const UINTN Length = (UINTN)(ps->WritePos - ps->BufferStart);
  if (Counted && ps->Emit == AppendToBuffer) {
    AppendCounted(Str, ps->BufferStart, Length);
  } else if (Counted && ps->Emit == AppendToPoolString) {
    AppendCountedToPool(Str, ps->BufferStart, Length);
  } else {
    ps->Emit(ps->SinkContext, ps->BufferStart);
  }
}

// Sets LibDebugMask from the variable "EFIDebug" before each debug message, so that a change of
// the variable takes effect at the next message; without the variable the mask goes back to the
// default. The reader's first attempt uses a zeroed 100-byte buffer, so bytes beyond a short
// variable read as 0; at most 8 bytes are taken, little-endian, also of a longer variable. For
// example the bytes 02 00 00 80 give the mask 0x80000002. (The start-up's read, which keeps the
// mask when the variable is absent or longer, is ReadDebugMaskAtStartup in Init.cpp.)
VOID RefreshDebugMaskForMessage() {
  LibDebugMask = DEBUG_MASK_DEFAULT;
  if (LibRuntimeServices == nullptr) {
    return;
  }
  UINTN Size = 0;
  auto *Data = static_cast<const UINT8 *>(LibReadVariableWithSize(u"EFIDebug", &DEBUG_MASK_VARIABLE_GUID, &Size));
  if (Data != nullptr) {
    UINTN Value = 0;
    for (UINTN i = (Size < 8 ? Size : 8); i > 0; i--) {
      Value = (Value << 8) | Data[i - 1];
    }
    LibDebugMask = Value;
    ReleasePool(const_cast<UINT8 *>(Data));
  }
}

// Re-entry guard of DebugPrintMasked. Its variable read and its engine blocks need pool; when
// the pool is exhausted, AllocatePool reports that through DebugPrintMasked again. The nested
// call returns at once, so the recursion stops at depth one.
BOOLEAN DebugPrintActive = FALSE;

} // namespace

// ---- Arguments and text cursors ------------------------------------------------------------

// A null cursor or a used-up array gives 0, which the directives read as 0 or a null pointer.
UINT64 NextFormatArg(FORMAT_ARGS *Args) {
  if (!LIB_CHECK_NOT_NULL(Args)) {
    return 0;
  }
  return TakeSlot(Args);
}

// A CHAR8 character is widened without sign: 0xE9 stays U+00E9. A null cursor or text reads
// as a terminator, which ends whatever the caller is reading.
CHAR16 NextTextChar(TEXT_CURSOR *p) {
  if (!LIB_CHECK_NOT_NULL(p)) {
    return CHAR_NUL;
  }
  if (p->Text == nullptr) {
    return CHAR_NUL;
  }
  return ReadChar(p);
}

// ---- The stages ----------------------------------------------------------------------------

VOID ResetDirective(FORMAT_DIRECTIVE *Directive) {
  if (!LIB_CHECK_NOT_NULL(Directive)) {
    return;
  }
  StartDirective(Directive);
}

// Reads directive characters until one that needs the caller: a conversion, an attribute
// letter or the terminator. Flags, digits, "." and "*" only fill the record. For example
// '-08.*ld' stops at 'd' with LeftAlign, PadChar '0', MinWidth 8, FieldSizeStar 1 and two
// slots; '%hs' stops at 'h' (SWITCH) and, called again, at 's'.
FORMAT_STOP ParseDirective(TEXT_CURSOR *Format, FORMAT_DIRECTIVE *Directive) {
  const bool HaveFormat = LIB_CHECK_NOT_NULL(Format);
  const bool HaveDirective = LIB_CHECK_NOT_NULL(Directive);
  if (!HaveFormat || !HaveDirective || Format->Text == nullptr) {
    return HaveDirective ? StopAt(Directive, FORMAT_STOP_END, CHAR_NUL, 0) : FORMAT_STOP_END;
  }
  return ParseStep(Format, Directive);
}

// Takes the directive's slots in order (its "*" widths, then its value) and forms the item:
// text, widths and pad. A directive that stopped at anything but an item takes its "*" slots
// and forms no item. For example 'X' of 255 gives '000000FF' through MinWidth 8 and pad '0';
// '*d' of 5 and 42 gives MinWidth 5 and the text '42'.
VOID ConvertItem(const FORMAT_DIRECTIVE *Directive, FORMAT_ARGS *Args, FORMAT_ITEM *Item) {
  const bool HaveDirective = LIB_CHECK_NOT_NULL(Directive);
  const bool HaveArgs = LIB_CHECK_NOT_NULL(Args);
  const bool HaveItem = LIB_CHECK_NOT_NULL(Item);
  if (!HaveDirective || !HaveArgs || !HaveItem) {
    return;
  }
  ConvertStep(Directive, Args, Item);
}

// ---- The engine ----------------------------------------------------------------------------

// A null state or format formats nothing and returns 0; the sink is not called.
UINTN RunFormat(FORMAT_STATE *ps) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return 0;
  }
  if (!LIB_CHECK(ps->Format.Text != nullptr, "Format != ((void *) 0)")) {
    return 0;
  }
  if (LibOutputAborted && IsConsoleOut(ps->SinkContext)) {
    return 0;
  }

  auto *Scratch = static_cast<CHAR16 *>(AllocateZeroedPool(FORMAT_SCRATCH_BYTES));
  if (Scratch == nullptr) {
    return FORMAT_NO_BLOCKS;
  }
  auto *Output = static_cast<CHAR16 *>(AllocateZeroedPool(FORMAT_OUTPUT_BYTES));
  if (Output == nullptr) {
    ReleasePool(Scratch);
    return FORMAT_NO_BLOCKS;
  }

  FORMAT_ITEM Item = {};
  Item.ScratchBlock = Scratch;
  Item.FieldSize = FORMAT_NOT_GIVEN;
  Item.NumberTarget = &Item.MinWidth;
  Item.PadChar = CHAR_SPACE;
  Item.SpacesFirst = TRUE;

  ps->Produced = 0;
  ps->BufferStart = Output + FORMAT_OUTPUT_START;
  ps->WritePos = ps->BufferStart;
  ps->BufferLimit = Output + FORMAT_OUTPUT_LIMIT;
  ps->Item = &Item;
  ps->Format.Position = 0;
  FORMAT_STATE *const Outer = RunningFormat;
  RunningFormat = ps;

  // Plain text goes out a run at a time: the run ends at the next "%" or the terminator. In a
  // build for speed the cursor is the call's own while it runs (nothing else reads the format),
  // so it can stay in registers; the state gets its final position.
  TEXT_CURSOR Local = ps->Format;
  TEXT_CURSOR &Format = EngineForSpeed ? Local : ps->Format;
  for (;;) {
    PutFormatText(ps, Format);
    const CHAR16 Char = ReadChar(&Format);
    if (Char == CHAR_NUL || !RunDirective(ps, &Format)) {
      break;
    }
  }
  ps->Format.Position = Format.Position;

  FlushOutput(ps);
  RunningFormat = Outer;
  ps->Item = nullptr;
  ps->BufferStart = ps->BufferLimit = ps->WritePos = nullptr;
  ReleasePool(Output);
  ReleasePool(Scratch);
  return ps->Produced;
}

// Every LF leaves as CR LF, also across a chunk boundary: position 1 of the output block keeps
// the previous chunk's last character, so a CR ending one chunk and the LF starting the next
// give one CR. For example 'a', LF, 'b' gives 'a', CR, LF, 'b'.
// Without an output block (not inside RunFormat) nothing is put.
VOID PutOutputChar(FORMAT_STATE *ps, CHAR16 Char) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return;
  }
  PutChar(ps, Char);
}

// Hands the pending chunk (possibly empty) to the sink, or to paging on the console, then
// keeps the chunk's last two characters in positions 0 and 1 for the CR test of the next one.
VOID FlushOutput(FORMAT_STATE *ps) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return;
  }
  if (ps->WritePos == nullptr || ps->BufferStart == nullptr) {
    return; // no output block: not inside RunFormat
  }
  *ps->WritePos = CHAR_NUL;

  if (LibPageMode && IsConsoleOut(ps->SinkContext)) {
    PagedEmit(ps);
  } else {
    if (LibOutputPaused) {
      // Wait for a key to go on. Only "no key yet" repeats the read: an input that fails
      // otherwise can never deliver the key, and waiting on it would hang the output.
      EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = LibSystemTable != nullptr ? LibSystemTable->ConIn : nullptr;
      if (ConIn != nullptr) {
        EFI_INPUT_KEY Key = {0, 0};
        while (ConIn->ReadKeyStroke(ConIn, &Key) == EFI_NOT_READY) {
        }
      }
      StoreOutputPause(FALSE);
    }
    if (ps->Emit != nullptr) {
      EmitChunk(ps);
    }
  }

  // The two characters move down in order, each read before its place is written.
  CHAR16 *Block = ps->BufferStart - FORMAT_OUTPUT_START;
  Block[0] = ps->WritePos[-2];
  Block[1] = ps->WritePos[-1];
  ps->WritePos = ps->BufferStart;
}

// MinWidth is always filled before the item with PadChar, whatever "-" says; FieldSize cuts
// the item and sets a field that spaces fill, before the item unless SpacesFirst is FALSE.
// For example '%05d' of -42 gives '00-42', '%-.5d' of 42 gives '42' and three spaces.
// Deliberate, do not "fix": '00-42' (zeros before the sign) is the output callers and stored texts rely on.
VOID EmitItem(FORMAT_STATE *ps) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return;
  }
  FORMAT_ITEM *Item = ps->Item;
  if (Item == nullptr || Item->ItemText.Text == nullptr) {
    return; // no item to emit
  }
  WriteItem(ps, Item);
}

// The text so far leaves in the old attribute; the old one is remembered for a lower-case
// prefix to restore.
VOID SwitchAttribute(FORMAT_STATE *ps, UINTN Attribute) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return;
  }
  FlushOutput(ps);
  ps->PriorAttribute = ps->CurrentAttribute;
  if (ps->ApplyAttribute != nullptr) {
    ps->ApplyAttribute(ps->SinkContext, Attribute);
  }
  ps->CurrentAttribute = Attribute;
}

// ---- Sinks ---------------------------------------------------------------------------------

// Appends as much as fits in MaxChars and always terminates within the buffer. A null
// context or text, or a buffer without storage (a pool string whose growth failed), stores
// nothing, each reported as a failed check.
EFI_STATUS AppendToBuffer(VOID *Context, CHAR16 *Buffer) {
  const bool HaveContext = LIB_CHECK_NOT_NULL(Context);
  const bool HaveBuffer = LIB_CHECK_NOT_NULL(Buffer);
  if (!HaveContext || !HaveBuffer) {
    return EFI_SUCCESS;
  }
  AppendCounted(static_cast<STRING_BUFFER *>(Context), Buffer, WideStrLength(Buffer));
  return EFI_SUCCESS;
}

// Grows the string as AppendCountedToPool says, then appends as AppendToBuffer does.
EFI_STATUS AppendToPoolString(VOID *Context, CHAR16 *Buffer) {
  if (!LIB_CHECK_NOT_NULL(Context)) {
    return EFI_SUCCESS;
  }
  if (Buffer == nullptr) {
    return AppendToBuffer(Context, Buffer); // which reports the null text
  }
  AppendCountedToPool(static_cast<STRING_BUFFER *>(Context), Buffer, WideStrLength(Buffer));
  return EFI_SUCCESS;
}

// Without any output the message is formatted and dropped.
EFI_STATUS DebugSinkEmit(VOID *Out, CHAR16 *Text) {
  if (Out != nullptr && Text != nullptr) {
    ConsoleEmit(Out, Text);
  }
  return EFI_SUCCESS;
}

// ---- Entry points --------------------------------------------------------------------------

namespace {

// A state with every field zero but the four that each call gives. It is filled field by field:
// a block clear of the whole record compiles to a string-store instruction whose start-up costs
// more than all these stores together.
FORMAT_STATE NewFormatState(const VOID *Format, BOOLEAN IsAscii, FORMAT_ARGS Args, VOID *SinkContext,
                            FORMAT_EMIT Emit) {
  static_assert(sizeof(FORMAT_STATE) == 20 * sizeof(UINT64), "a new field must be zeroed below");
  FORMAT_STATE State;
  State.Format = TEXT_CURSOR{IsAscii, 0, Format};
  State.Args = Args;
  State.BufferStart = State.BufferLimit = State.WritePos = nullptr;
  State.Produced = State.CurrentAttribute = State.PriorAttribute = 0;
  State.NormalAttribute = State.HighlightAttribute = State.ErrorAttribute = 0;
  State.BlueAttribute = State.GreenAttribute = 0;
  State.Emit = Emit;
  State.ApplyAttribute = nullptr;
  State.SinkContext = SinkContext;
  State.Item = nullptr;
  return State;
}

} // namespace

UINTN FormatToSink(const CHAR16 *Format, FORMAT_ARGS Args, VOID *SinkContext, FORMAT_EMIT Emit) {
  FORMAT_STATE State = NewFormatState(Format, FALSE, Args, SinkContext, Emit);
  return RunFormat(&State);
}

// A StrSize of 0 or 1 wraps MaxChars to all ones: no limit (the value formatters rely on it).
// A null Str formats nothing and returns 0.
UINTN FormatToBufferV(CHAR16 *Str, UINTN StrSize, const CHAR16 *Format, FORMAT_ARGS Args) {
  if (!LIB_CHECK_NOT_NULL(Str)) {
    return 0;
  }
  STRING_BUFFER Buffer = {Str, 0, StrSize / 2 - 1};
  FormatToSink(Format, Args, &Buffer, AppendToBuffer);
  return Buffer.CharCount;
}

// The final flush always reaches the sink, so an empty text still gives a pool string.
CHAR16 *FormatToPoolV(const CHAR16 *Format, FORMAT_ARGS Args) {
  STRING_BUFFER Buffer = {nullptr, 0, 0};
  FormatToSink(Format, Args, &Buffer, AppendToPoolString);
  return Buffer.Text;
}

// A null Str formats nothing and returns null.
CHAR16 *AppendFormatV(STRING_BUFFER *Str, const CHAR16 *Format, FORMAT_ARGS Args) {
  if (!LIB_CHECK_NOT_NULL(Str)) {
    return nullptr;
  }
  FormatToSink(Format, Args, Str, AppendToPoolString);
  return Str->Text;
}

UINTN ConsolePrintV(const CHAR16 *Format, FORMAT_ARGS Args) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = LibSystemTable != nullptr ? LibSystemTable->ConOut : nullptr;
  return ConsolePrintAt(CONSOLE_AT_CURSOR, CONSOLE_AT_CURSOR, Out, Format, nullptr, Args);
}

// A null Out, or an output without a mode, prints nothing and returns 0. The attribute in
// force at the end stays set on the output.
UINTN ConsolePrintAt(UINTN Column, UINTN Row, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const CHAR16 *Format,
                     const CHAR8 *AsciiFormat, FORMAT_ARGS Args) {
  if (!LIB_CHECK(nullptr != Out, "((void *) 0) != Out")) {
    return 0;
  }
  FORMAT_STATE State = Format != nullptr ? NewFormatState(Format, FALSE, Args, Out, ConsoleEmit)
                                         : NewFormatState(AsciiFormat, TRUE, Args, Out, ConsoleEmit);
  State.ApplyAttribute = ConsoleApplyAttribute;
  if (!LIB_CHECK(nullptr != Out->Mode, "((void *) 0) != Out->Mode")) {
    return 0;
  }

  State.CurrentAttribute = ModeAttribute(Out);
  DeriveAttributes(&State, false);

  if (Column != CONSOLE_AT_CURSOR) {
    Out->SetCursorPosition(Out, Column, Row);
  }
  return RunFormat(&State);
}

// Shows the message on the error output when its mask shares a bit with the debug mask,
// which is read again from "EFIDebug" on every call. Always returns 0.
UINTN DebugPrintMaskedV(UINTN Mask, const CHAR8 *Format, FORMAT_ARGS Args) {
  if (DebugPrintActive) {
    return 0;
  }
  DebugPrintActive = TRUE;

  RefreshDebugMaskForMessage();

  if ((Mask & LibDebugMask) == 0) {
    DebugPrintActive = FALSE;
    return 0;
  }

  FORMAT_STATE State = NewFormatState(Format, TRUE, Args, nullptr, DebugSinkEmit);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = LibDebugOut;
  if (Out == nullptr && LibSystemTable != nullptr) {
    Out = LibSystemTable->StdErr != nullptr ? LibSystemTable->StdErr : LibSystemTable->ConOut;
  }
  if (Out != nullptr) {
    State.SinkContext = Out;
    // An output without a mode gets the text without attributes.
    if (Out->Mode != nullptr) {
      State.CurrentAttribute = ModeAttribute(Out);
      State.ApplyAttribute = ConsoleApplyAttribute;
    }
  }

  const UINTN Saved = State.CurrentAttribute;
  DeriveAttributes(&State, true);

  UINTN MessageAttribute = State.NormalAttribute;
  if ((Mask & DEBUG_MASK_ERROR) != 0) {
    MessageAttribute = State.ErrorAttribute;
  } else if ((Mask & 2) != 0) {
    MessageAttribute = State.HighlightAttribute;
  }

  if (State.ApplyAttribute != nullptr) {
    State.CurrentAttribute = MessageAttribute;
    State.ApplyAttribute(State.SinkContext, MessageAttribute);
  }
  RunFormat(&State);
  if (State.ApplyAttribute != nullptr) {
    State.ApplyAttribute(State.SinkContext, Saved);
  }

  DebugPrintActive = FALSE;
  return 0;
}

// The flag is written at TPL_NOTIFY so that a notify function never sees it half-written.
VOID StoreOutputPause(BOOLEAN Paused) {
  if (LibBootServices == nullptr) {
    LibOutputPaused = Paused;
    return;
  }
  const EFI_TPL Old = LibBootServices->RaiseTPL(TPL_NOTIFY);
  LibOutputPaused = Paused;
  LibBootServices->RestoreTPL(Old);
}

// ---- Console paging ------------------------------------------------------------------------

namespace {

// Sends From up to (not including) To: the character at To is replaced by a terminator for
// the call and put back afterwards.
VOID EmitSegment(FORMAT_STATE *ps, CHAR16 *From, CHAR16 *To) {
  const CHAR16 Saved = *To;
  *To = CHAR_NUL;
  if (ps->Emit != nullptr) {
    ps->Emit(ps->SinkContext, From);
  }
  *To = Saved;
}

// One more row is out; at the row limit the user is asked. True: the user quit.
bool RowDone(FORMAT_STATE *ps) {
  LibPageColumn = 0;
  LibPageRow++;
  return LibPageRow == LibPageRows && PagePrompt(ps);
}

} // namespace

// A line counts as a row when its CR LF arrives; a line longer than LibPageColumns is sent in
// pieces of that many characters, each a row. For example with 3 columns 'abcdef' CR LF goes
// out as 'abc', 'def' and CR LF, three rows.
VOID PagedEmit(FORMAT_STATE *ps) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return;
  }
  if (ps->BufferStart == nullptr || ps->WritePos == nullptr) {
    return;
  }
  CHAR16 *Scan = ps->BufferStart;
  CHAR16 *Segment = ps->BufferStart;

  while (*Scan != CHAR_NUL && Scan < ps->WritePos) {
    const CHAR16 Char = *Scan;
    // At BufferStart the character before is the previous chunk's last one (position 1).
    if (Char == CHAR_LINEFEED && Scan[-1] == CHAR_CARRIAGE_RETURN) {
      EmitSegment(ps, Segment, Scan + 1);
      Segment = Scan + 1;
      if (RowDone(ps)) {
        return; // the user quit: the rest of the chunk is dropped
      }
    } else {
      // A backspace at the left edge stays there rather than wrapping the count around.
      if (Char == CHAR_BACKSPACE) {
        if (LibPageColumn > 0) {
          LibPageColumn--;
        }
      } else {
        LibPageColumn++;
      }
      // Any character but a lone CR or LF breaks the line at the limit, a backspace too: the
      // counters carry across calls, so a column above a lowered limit (5, limit 4) comes
      // down onto it with a backspace. A lone CR or LF counts toward the column only.
      const bool MayBreak = Char != CHAR_LINEFEED && Char != CHAR_CARRIAGE_RETURN;
      if (MayBreak && LibPageColumn == LibPageColumns) {
        EmitSegment(ps, Segment, Scan + 1);
        if (LibPageBreakNewline) {
          EmitText(ps, LineEndText);
        }
        Segment = Scan + 1;
        if (RowDone(ps)) {
          return;
        }
      }
    }
    Scan++;
  }
  if (Segment < Scan) {
    EmitSegment(ps, Segment, Scan);
  }
}

// Only Enter confirms: the last key typed before it decides ('q' or 'Q' quits); Escape quits
// at once. Returns LibOutputAborted after the prompt. A null state prompts nothing and returns
// the flag unchanged.
BOOLEAN PagePrompt(FORMAT_STATE *ps) {
  if (!LIB_CHECK_NOT_NULL(ps)) {
    return LibOutputAborted;
  }
  EmitText(ps, PromptText);

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = LibSystemTable != nullptr ? LibSystemTable->ConIn : nullptr;
  CHAR16 Echo[3] = {CHAR_SPACE, CHAR_NUL, CHAR_NUL};

  for (;;) {
    EFI_INPUT_KEY Key = {0, 0};
    bool KeyRead = false;
    bool InputDead = ConIn == nullptr;
    if (ConIn != nullptr) {
      const EFI_STATUS WaitStatus = WaitForEventOrTimeout(ConIn->WaitForKey, 0);
      // A read that fails after the key event counts as no key.
      KeyRead = !EFI_ERROR(ConIn->ReadKeyStroke(ConIn, &Key));
      InputDead = !KeyRead && EFI_ERROR(WaitStatus);
    }
    if (InputDead) {
      // Neither a wait nor a read works: no answer can ever come, so go on as after Enter
      // instead of waiting for ever.
      EmitText(ps, LineEndText);
      LibPageRow = LibPageRowAfterPrompt;
      return LibOutputAborted;
    }
    if (!KeyRead) {
      continue;
    }

    if (Key.UnicodeChar == CHAR_NUL) {
      if (Key.ScanCode == SCAN_ESC) {
        EmitText(ps, LineEndText);
        LibOutputAborted = TRUE;
        return TRUE;
      }
      continue; // arrows and other keys without a character
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      EmitText(ps, LineEndText);
      LibPageRow = LibPageRowAfterPrompt;
      return LibOutputAborted;
    }
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      continue;
    }
    // The first key shows after a space; every later one replaces it (backspace, new key).
    Echo[1] = Key.UnicodeChar;
    EmitText(ps, Echo);
    LibOutputAborted = (Key.UnicodeChar == u'q' || Key.UnicodeChar == u'Q') ? TRUE : FALSE;
    Echo[0] = CHAR_BACKSPACE;
  }
}
