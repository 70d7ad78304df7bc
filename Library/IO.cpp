// The format engine: directives, chunked output with CR LF insertion, attributes, sinks, paging.
#include "Library/IO.h"

#include "Library/Event.h"
#include "Library/Handle.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"

static constexpr CHAR8 LibModuleFile[] = "Library/IO.cpp";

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
constexpr UINTN NOT_GIVEN = ~(UINTN)0;

// The item text of a null string, GUID or time pointer.
constexpr CHAR16 NullItemText[] = u"(null)";

constexpr CHAR16 PromptText[] = u"Press ENTER to continue, 'q' to exit:";
constexpr CHAR16 LineEndText[] = u"\r\n";

// True when the sink writes to the system console, the one output that paging and the
// abort flag govern. A null context is never the console, even when ConOut is null too.
bool IsConsoleOut(const VOID *SinkContext) {
  return SinkContext != nullptr && LibSystemTable != nullptr && SinkContext == LibSystemTable->ConOut;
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

VOID ResetItem(FORMAT_ITEM *Item) {
  Item->ItemText.IsAscii = FALSE;
  Item->ItemText.Position = 0;
  Item->ItemText.Text = nullptr;
  Item->MinWidth = 0;
  Item->FieldSize = NOT_GIVEN;
  Item->NumberTarget = &Item->MinWidth;
  Item->PadChar = CHAR_SPACE;
  Item->SpacesFirst = TRUE;
  Item->Grouping = FALSE;
  Item->LongValue = FALSE;
}

VOID SetItem(FORMAT_ITEM *Item, const VOID *Text, BOOLEAN IsAscii) {
  Item->ItemText.Text = Text;
  Item->ItemText.IsAscii = IsAscii;
  Item->ItemText.Position = 0;
}

// An item of one generated character, kept in the scratch block.
VOID SetCharItem(FORMAT_ITEM *Item, CHAR16 Char) {
  Item->ScratchBlock[0] = Char;
  Item->ScratchBlock[1] = CHAR_NUL;
  SetItem(Item, Item->ScratchBlock, FALSE);
}

bool IsDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }

// The engine's own per-character steps. NextTextChar and PutOutputChar check their arguments
// on every call for outside callers; inside RunFormat the state, the format and the item text
// are known to be there (RunFormat and EmitItem test them once), so the engine uses these
// unchecked forms, which otherwise do exactly the same work.
CHAR16 ReadChar(TEXT_CURSOR *p) {
  const UINTN Position = p->Position++;
  if (p->IsAscii) {
    return (CHAR16)(UINT8) static_cast<const CHAR8 *>(p->Text)[Position];
  }
  return static_cast<const CHAR16 *>(p->Text)[Position];
}

// The character at Index of a text, without moving its cursor.
CHAR16 CharAt(const TEXT_CURSOR &Text, UINTN Index) {
  if (Text.IsAscii) {
    return (CHAR16)(UINT8) static_cast<const CHAR8 *>(Text.Text)[Index];
  }
  return static_cast<const CHAR16 *>(Text.Text)[Index];
}

// One PutOutputChar without the argument check.
VOID PutChar(FORMAT_STATE *ps, CHAR16 Char) {
  if (ps->WritePos == nullptr) {
    return;
  }
  if (LibOutputAborted && IsConsoleOut(ps->SinkContext)) {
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

// Puts characters of Text from Index on, with the effect of one PutChar each: the same
// characters, CRs and flushes at the same places. It stops after Count characters or, with
// ToDirective, before the first "%" or terminator; it returns the index where it stopped. The
// text is read as it is put, never ahead of the output, as reading one character at a time
// does. Between two flushes nothing can set the abort flag (only the paging prompt inside a
// flush does), so it is tested once per chunk rather than per character, and the write
// position stays in a register meanwhile. A CR inserted before an LF that fills the chunk is
// flushed first, and the LF then goes into the next chunk without another abort test, exactly
// as PutChar's nested call for the CR does.
UINTN PutRun(FORMAT_STATE *ps, const TEXT_CURSOR &Text, UINTN Index, UINTN Count, bool ToDirective) {
  auto Ends = [ToDirective](CHAR16 Char) { return ToDirective && (Char == CHAR_NUL || Char == u'%'); };
  while (Count > 0) {
    if (ps->WritePos == nullptr || (LibOutputAborted && IsConsoleOut(ps->SinkContext))) {
      // Every character left is dropped: only find where the run ends.
      while (Count > 0 && !Ends(CharAt(Text, Index))) {
        Index++;
        Count--;
      }
      return Index;
    }
    CHAR16 *Write = ps->WritePos;
    CHAR16 *const Start = Write;
    CHAR16 *const Limit = ps->BufferLimit;
    bool LineFeedAfterFlush = false;
    while (Count > 0 && Write < Limit) {
      const CHAR16 Char = CharAt(Text, Index);
      if (Ends(Char)) {
        Count = 0;
        break;
      }
      if (Char == CHAR_LINEFEED && Write[-1] != CHAR_CARRIAGE_RETURN) {
        *Write++ = CHAR_CARRIAGE_RETURN;
        if (Write >= Limit) {
          LineFeedAfterFlush = true;
          break;
        }
      }
      *Write++ = Char;
      Index++;
      Count--;
    }
    ps->Produced += (UINTN)(Write - Start);
    ps->WritePos = Write;
    if (Write >= Limit) {
      FlushOutput(ps);
    }
    if (LineFeedAfterFlush) {
      *ps->WritePos++ = CHAR_LINEFEED;
      ps->Produced++;
      Index++;
      Count--;
      if (ps->WritePos >= ps->BufferLimit) {
        FlushOutput(ps);
      }
    }
  }
  return Index;
}

// Runs one directive, the "%" already read. Returns false when the format ended inside it:
// then nothing more of the format may be read.
bool RunDirective(FORMAT_STATE *ps) {
  FORMAT_ITEM *Item = ps->Item;
  ResetItem(Item);
  ps->PriorAttribute = 0;
  UINTN EndAttribute = 0;
  bool FormatGoesOn = true;

  for (;;) {
    const CHAR16 Char = ReadChar(&ps->Format);
    if (Char == CHAR_NUL) {
      FormatGoesOn = false;
      break;
    }

    switch (Char) {
      case u'%':
        SetCharItem(Item, u'%');
        break;
      case u'-':
        Item->SpacesFirst = FALSE;
        break;
      case u',':
        Item->Grouping = TRUE;
        break;
      case u'0':
        // Always the pad flag: '%.0s' leaves FieldSize not given.
        Item->PadChar = u'0';
        break;
      case u'1':
      case u'2':
      case u'3':
      case u'4':
      case u'5':
      case u'6':
      case u'7':
      case u'8':
      case u'9': {
        UINTN Number = 0;
        CHAR16 Digit = Char;
        do {
          Number = Number * 10 + (UINTN)(Digit - u'0');
          Digit = ReadChar(&ps->Format);
        } while (IsDigit(Digit));
        *Item->NumberTarget = Number;
        // The first non-digit is read again as the next directive character.
        ps->Format.Position--;
        break;
      }
      case u'.':
        Item->NumberTarget = &Item->FieldSize;
        break;
      case u'*':
        *Item->NumberTarget = (UINTN)NextFormatArg(&ps->Args);
        break;
      case u'l':
        Item->LongValue = TRUE;
        break;
      case u's':
      case u'a': {
        const VOID *Text = (const VOID *)(UINTN)NextFormatArg(&ps->Args);
        if (Text == nullptr) {
          SetItem(Item, NullItemText, FALSE);
        } else {
          SetItem(Item, Text, Char == u'a' ? TRUE : FALSE);
        }
        Item->SpacesFirst = FALSE;
        break;
      }
      case u'c':
        SetCharItem(Item, (CHAR16)(NextFormatArg(&ps->Args) & 0xFFFF));
        break;
      case u'd':
        FormatDecimalValue(Item->ScratchBlock, Item->Grouping, (INT64)NextFormatArg(&ps->Args));
        SetItem(Item, Item->ScratchBlock, FALSE);
        break;
      case u'X':
        Item->MinWidth = Item->LongValue ? 16 : 8;
        Item->PadChar = u'0';
        [[fallthrough]];
      case u'x':
        FormatHexValue(Item->ScratchBlock, NextFormatArg(&ps->Args));
        SetItem(Item, Item->ScratchBlock, FALSE);
        break;
      case u'g': {
        // A null GUID is written "(null)" like a null string, so that the format characters
        // after it stay plain text.
        const auto *Guid = (const EFI_GUID *)(UINTN)NextFormatArg(&ps->Args);
        if (Guid == nullptr) {
          SetItem(Item, NullItemText, FALSE);
        } else {
          FormatGuidText(Item->ScratchBlock, Guid);
          SetItem(Item, Item->ScratchBlock, FALSE);
        }
        break;
      }
      case u'r':
        FormatStatusText(Item->ScratchBlock, (EFI_STATUS)NextFormatArg(&ps->Args));
        SetItem(Item, Item->ScratchBlock, FALSE);
        break;
      case u't': {
        const auto *Time = (const EFI_TIME *)(UINTN)NextFormatArg(&ps->Args);
        if (Time == nullptr) {
          SetItem(Item, NullItemText, FALSE);
        } else {
          FormatTimeText(Item->ScratchBlock, Time);
          SetItem(Item, Item->ScratchBlock, FALSE);
        }
        break;
      }
      case u'N':
        EndAttribute = ps->NormalAttribute;
        break;
      case u'H':
        EndAttribute = ps->HighlightAttribute;
        break;
      case u'E':
        EndAttribute = ps->ErrorAttribute;
        break;
      case u'B':
        EndAttribute = ps->BlueAttribute;
        break;
      case u'V':
        EndAttribute = ps->GreenAttribute;
        break;
      case u'n':
        SwitchAttribute(ps, ps->NormalAttribute);
        break;
      case u'h':
        SwitchAttribute(ps, ps->HighlightAttribute);
        break;
      case u'e':
        SwitchAttribute(ps, ps->ErrorAttribute);
        break;
      case u'b':
        SwitchAttribute(ps, ps->BlueAttribute);
        break;
      case u'v':
        SwitchAttribute(ps, ps->GreenAttribute);
        break;
      default:
        SetCharItem(Item, u'?');
        break;
    }

    if (Item->ItemText.Text != nullptr) {
      EmitItem(ps);
      break;
    }
    // With the string sinks every attribute is 0: '%Ns' then goes on to format the string.
    if (EndAttribute != 0) {
      SwitchAttribute(ps, EndAttribute);
      ps->PriorAttribute = 0;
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
  if (Args->Slots == nullptr || Args->Next >= Args->Count) {
    return 0;
  }
  return Args->Slots[Args->Next++];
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
  const UINTN Position = p->Position++;
  if (p->IsAscii) {
    return (CHAR16)(UINT8) static_cast<const CHAR8 *>(p->Text)[Position];
  }
  return static_cast<const CHAR16 *>(p->Text)[Position];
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
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Output = static_cast<CHAR16 *>(AllocateZeroedPool(FORMAT_OUTPUT_BYTES));
  if (Output == nullptr) {
    ReleasePool(Scratch);
    return EFI_OUT_OF_RESOURCES;
  }

  FORMAT_ITEM Item;
  ZeroBytes(&Item, sizeof(Item));
  Item.ScratchBlock = Scratch;
  ResetItem(&Item);

  ps->Produced = 0;
  ps->BufferStart = Output + FORMAT_OUTPUT_START;
  ps->WritePos = ps->BufferStart;
  ps->BufferLimit = Output + FORMAT_OUTPUT_LIMIT;
  ps->Item = &Item;
  ps->Format.Position = 0;

  // Plain text goes out a run at a time: the run ends at the next "%" or the terminator.
  for (;;) {
    ps->Format.Position = PutRun(ps, ps->Format, ps->Format.Position, NOT_GIVEN, true);
    const CHAR16 Char = ReadChar(&ps->Format);
    if (Char == CHAR_NUL || !RunDirective(ps)) {
      break;
    }
  }

  FlushOutput(ps);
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
      ps->Emit(ps->SinkContext, ps->BufferStart);
    }
  }

  CHAR16 *Block = ps->BufferStart - FORMAT_OUTPUT_START;
  MoveBytes(Block, ps->WritePos - 2, 2 * sizeof(CHAR16));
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

  // The item is read in place (CharAt, PutRun) rather than through its cursor; the cursor ends
  // where reading it character by character would leave it, after the Length characters.
  UINTN Length = 0;
  while (Length < Item->FieldSize && CharAt(Item->ItemText, Length) != CHAR_NUL) {
    Length++;
  }
  if (Item->FieldSize == NOT_GIVEN) {
    Item->FieldSize = Length;
  }
  if (Item->MinWidth < Length) {
    Item->MinWidth = Length;
  }

  if (Item->SpacesFirst) {
    for (UINTN i = Item->MinWidth; i < Item->FieldSize; i++) {
      PutChar(ps, CHAR_SPACE);
    }
  }
  for (UINTN i = Length; i < Item->MinWidth; i++) {
    PutChar(ps, Item->PadChar);
  }
  PutRun(ps, Item->ItemText, 0, Length, false);
  Item->ItemText.Position = Length;
  if (!Item->SpacesFirst) {
    for (UINTN i = Item->MinWidth; i < Item->FieldSize; i++) {
      PutChar(ps, CHAR_SPACE);
    }
  }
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
  auto *Str = static_cast<STRING_BUFFER *>(Context);
  if (Str->Text == nullptr) {
    // No storage (a pool string whose growth failed, MaxChars 0): the copy of no characters
    // reports its null destination, and nothing is stored.
    MoveBytes(Str->Text, Buffer, 0);
    return EFI_SUCCESS;
  }

  UINTN Count = WideStrLength(Buffer);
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
  return EFI_SUCCESS;
}

// Grows the string to the need plus 1024 characters, so that successive appends seldom
// reallocate. A failed growth loses the old string (ReallocatePoolBlock releases it); the
// string then starts again from empty at the next flush.
EFI_STATUS AppendToPoolString(VOID *Context, CHAR16 *Buffer) {
  if (!LIB_CHECK_NOT_NULL(Context)) {
    return EFI_SUCCESS;
  }
  auto *Str = static_cast<STRING_BUFFER *>(Context);
  if (Buffer != nullptr) {
    const UINTN Need = Str->CharCount + WideStrLength(Buffer) + 1;
    if (Need > Str->MaxChars) {
      Str->MaxChars = Need + 1024;
      Str->Text = static_cast<CHAR16 *>(
          ReallocatePoolBlock(Str->Text, Str->CharCount * sizeof(CHAR16), Str->MaxChars * sizeof(CHAR16)));
      if (Str->Text == nullptr) {
        Str->CharCount = 0;
        Str->MaxChars = 0;
      }
    }
  }
  // A null Buffer is reported by AppendToBuffer's check.
  return AppendToBuffer(Context, Buffer);
}

// Without any output the message is formatted and dropped.
EFI_STATUS DebugSinkEmit(VOID *Out, CHAR16 *Text) {
  if (Out != nullptr && Text != nullptr) {
    ConsoleEmit(Out, Text);
  }
  return EFI_SUCCESS;
}

// ---- Entry points --------------------------------------------------------------------------

UINTN FormatToSink(const CHAR16 *Format, FORMAT_ARGS Args, VOID *SinkContext, FORMAT_EMIT Emit) {
  FORMAT_STATE State;
  ZeroBytes(&State, sizeof(State));
  State.Format.Text = Format;
  State.Args = Args;
  State.SinkContext = SinkContext;
  State.Emit = Emit;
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
  FORMAT_STATE State;
  ZeroBytes(&State, sizeof(State));
  State.SinkContext = Out;
  State.Emit = ConsoleEmit;
  State.ApplyAttribute = ConsoleApplyAttribute;
  if (!LIB_CHECK(nullptr != Out->Mode, "((void *) 0) != Out->Mode")) {
    return 0;
  }

  State.CurrentAttribute = ModeAttribute(Out);
  DeriveAttributes(&State, false);

  if (Format != nullptr) {
    State.Format.Text = Format;
  } else {
    State.Format.IsAscii = TRUE;
    State.Format.Text = AsciiFormat;
  }
  State.Args = Args;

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

  // The reader's first attempt uses a zeroed 100-byte buffer, so bytes beyond a short
  // variable read as 0; at most 8 bytes are taken, little-endian. For example the bytes
  // 02 00 00 80 give the mask 0x80000002.
  LibDebugMask = DEBUG_MASK_DEFAULT;
  if (LibRuntimeServices != nullptr) {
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

  if ((Mask & LibDebugMask) == 0) {
    DebugPrintActive = FALSE;
    return 0;
  }

  FORMAT_STATE State;
  ZeroBytes(&State, sizeof(State));
  State.Emit = DebugSinkEmit;
  State.Format.IsAscii = TRUE;
  State.Format.Text = Format;
  State.Args = Args;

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
