// The format engine, its entry points and sinks, and console paging.
#pragma once

#include "efi/Uefi.h"

// ---- Arguments -----------------------------------------------------------------------------
//
// Every argument travels as one 64-bit slot: integers widened (signed ones sign-extended),
// characters zero-extended, pointers as addresses. The engine takes slots strictly in order;
// a directive with no slot left reads 0 (a null pointer) and never reads past the array.

struct FORMAT_ARGS {
  const UINT64 *Slots;
  UINT32 Count;
  UINT32 Next;
};

UINT64 NextFormatArg(FORMAT_ARGS *Args);

constexpr UINT64 FormatSlot(bool Value) { return Value ? 1 : 0; }
constexpr UINT64 FormatSlot(char Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(signed char Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(unsigned char Value) { return Value; }
constexpr UINT64 FormatSlot(char16_t Value) { return Value; }
constexpr UINT64 FormatSlot(short Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(unsigned short Value) { return Value; }
constexpr UINT64 FormatSlot(int Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(unsigned int Value) { return Value; }
constexpr UINT64 FormatSlot(long Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(unsigned long Value) { return (UINT64)Value; }
constexpr UINT64 FormatSlot(long long Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(unsigned long long Value) { return (UINT64)Value; }
constexpr UINT64 FormatSlot(decltype(nullptr)) { return 0; }
template <class T> UINT64 FormatSlot(T *Pointer) { return (UINT64)(UINTN)Pointer; }
// Enumerations go through their underlying integer type, with its signedness.
template <class T>
requires __is_enum(T) constexpr UINT64 FormatSlot(T Value) { return FormatSlot((__underlying_type(T))Value); }

// The slots of one call, on the caller's stack. The extra slot keeps the array non-empty.
template <class... T> struct FORMAT_ARG_PACK {
  UINT64 Slots[sizeof...(T) + 1];
  explicit FORMAT_ARG_PACK(T... Values) : Slots{FormatSlot(Values)..., 0} {}
  FORMAT_ARGS Args() const { return FORMAT_ARGS{Slots, sizeof...(T), 0}; }
};

// ---- Engine state --------------------------------------------------------------------------

struct TEXT_CURSOR {
  BOOLEAN IsAscii;
  UINTN Position;
  const VOID *Text;
};

struct FORMAT_ITEM {
  TEXT_CURSOR ItemText;
  CHAR16 *ScratchBlock;
  UINTN MinWidth;
  UINTN FieldSize;
  UINTN *NumberTarget;
  CHAR16 PadChar;
  BOOLEAN SpacesFirst;
  BOOLEAN Grouping;
  BOOLEAN LongValue;
};

using FORMAT_EMIT = EFI_STATUS (*)(VOID *SinkContext, CHAR16 *Text);
using FORMAT_APPLY_ATTRIBUTE = EFI_STATUS (*)(VOID *SinkContext, UINTN Attribute);

struct FORMAT_STATE {
  TEXT_CURSOR Format;
  FORMAT_ARGS Args;
  CHAR16 *BufferStart;
  CHAR16 *BufferLimit;
  CHAR16 *WritePos;
  UINTN Produced;
  UINTN CurrentAttribute;
  UINTN PriorAttribute;
  UINTN NormalAttribute;
  UINTN HighlightAttribute;
  UINTN ErrorAttribute;
  UINTN BlueAttribute;
  UINTN GreenAttribute;
  FORMAT_EMIT Emit;
  FORMAT_APPLY_ATTRIBUTE ApplyAttribute;
  VOID *SinkContext;
  FORMAT_ITEM *Item;
};

struct STRING_BUFFER {
  CHAR16 *Text;
  UINTN CharCount;
  UINTN MaxChars;
};

// Sizes of the two blocks of one RunFormat call.
constexpr UINTN FORMAT_SCRATCH_BYTES = 200;
constexpr UINTN FORMAT_OUTPUT_BYTES = 2048;
constexpr UINTN FORMAT_OUTPUT_START = 2;    // positions 0 and 1 keep the previous chunk's tail
constexpr UINTN FORMAT_OUTPUT_LIMIT = 1023; // a chunk holds at most 1021 characters
// Characters the scratch block holds, terminator included: an item the engine generates is at
// most FORMAT_SCRATCH_CHARS - 1 characters long (FormatGuidText cuts a shell name to fit).
constexpr UINTN FORMAT_SCRATCH_CHARS = FORMAT_SCRATCH_BYTES / sizeof(CHAR16);

// What RunFormat, ConsolePrint and ConsolePrintAt return instead of a character count when a
// block of the engine is not available: a fixed contract of theirs, a status in a count's place.
// No call produces that many characters, so a caller can tell the two apart.
constexpr UINTN FORMAT_NO_BLOCKS = EFI_OUT_OF_RESOURCES;

// Column value of ConsolePrintAt meaning "where the cursor is".
constexpr UINTN CONSOLE_AT_CURSOR = ~(UINTN)0;

extern BOOLEAN LibOutputAborted;
extern BOOLEAN LibOutputPaused;
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *LibDebugOut;

// ---- Entry points (argument-array forms) ---------------------------------------------------

UINTN FormatToBufferV(CHAR16 *Str, UINTN StrSize, const CHAR16 *Format, FORMAT_ARGS Args);
CHAR16 *FormatToPoolV(const CHAR16 *Format, FORMAT_ARGS Args);
CHAR16 *AppendFormatV(STRING_BUFFER *Str, const CHAR16 *Format, FORMAT_ARGS Args);
UINTN ConsolePrintV(const CHAR16 *Format, FORMAT_ARGS Args);
UINTN ConsolePrintAt(UINTN Column, UINTN Row, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const CHAR16 *Format,
                     const CHAR8 *AsciiFormat, FORMAT_ARGS Args);
UINTN DebugPrintMaskedV(UINTN Mask, const CHAR8 *Format, FORMAT_ARGS Args);
VOID StoreOutputPause(BOOLEAN Paused);

// ---- Entry points (variadic front ends) ----------------------------------------------------

template <class... T> UINTN FormatToBuffer(CHAR16 *Str, UINTN StrSize, const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  return FormatToBufferV(Str, StrSize, Format, Pack.Args());
}

template <class... T> CHAR16 *FormatToPool(const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  return FormatToPoolV(Format, Pack.Args());
}

template <class... T> CHAR16 *AppendFormat(STRING_BUFFER *Str, const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  return AppendFormatV(Str, Format, Pack.Args());
}

template <class... T> UINTN ConsolePrint(const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  return ConsolePrintV(Format, Pack.Args());
}

template <class... T> UINTN DebugPrintMasked(UINTN Mask, const CHAR8 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  return DebugPrintMaskedV(Mask, Format, Pack.Args());
}

// ---- The engine's three stages -------------------------------------------------------------
//
// A directive goes through parse (format text to a FORMAT_DIRECTIVE, no output, no argument
// read), convert (the record and its argument slots to the item's text and field) and write
// (padding, attributes, CR LF and chunks through the one output block). RunFormat drives them.
//
// The engine's two variants, chosen by the build with FORMAT_ENGINE_FOR_SIZE; both give the
// same output, chunks and sink calls:
// - for size (1): one copy of each step. The firmware images (efi.mk) must stay within 28 KiB.
// - for speed (0): the hot steps inline, a direct fill, an unrolled copy, a counted flush to
//   the library's string sinks (it relies on no writer ever storing a NUL) and a private
//   format cursor. The host build's default, where the benchmarks run.
// The host build takes BOARDID_FORMAT_ENGINE=speed|size; `make test` runs the host suite on
// both, the sanitized one on the variant for size.

// Value of FieldSize, and of a width a directive does not give: "not given".
constexpr UINTN FORMAT_NOT_GIVEN = ~(UINTN)0;

// Where ParseDirective stopped.
enum FORMAT_STOP : UINT8 {
  FORMAT_STOP_END,       // the format's terminator: the directive and the format end
  FORMAT_STOP_ITEM,      // a conversion letter (or any character that is no directive character)
  FORMAT_STOP_SWITCH,    // a lower-case attribute letter: switch now, the directive goes on
  FORMAT_STOP_ATTRIBUTE, // an upper-case attribute letter: the directive ends where it is not 0
};

// One directive as parsed so far. ParseDirective fills it and may be called again on the same
// record to go on after an attribute letter; ResetDirective starts a new one. A width is the
// last one written: digits, or the n-th "*" of the directive (MinWidthStar, FieldSizeStar).
struct FORMAT_DIRECTIVE {
  UINTN MinWidth;      // digits before "."
  UINTN FieldSize;     // digits after "."; FORMAT_NOT_GIVEN when none
  UINTN MinWidthStar;  // 1 for the first "*": that slot gives MinWidth; 0 none
  UINTN FieldSizeStar; // the same for FieldSize
  UINTN Stars;         // "*" read so far, one argument slot each
  UINTN WidthStars;    // of them, those before the first "."
  UINTN ArgSlots;      // slots the directive takes where it stopped: Stars, plus its conversion's
  CHAR16 PadChar;      // "0" with the flag, else a space
  CHAR16 Letter;       // the character the parse stopped at; 0 at the terminator
  FORMAT_STOP Stop;
  BOOLEAN AfterDot;  // a "." was read: digits and "*" go to FieldSize
  BOOLEAN LeftAlign; // "-"
  BOOLEAN Grouping;  // ","
  BOOLEAN LongValue; // "l"
};

VOID ResetDirective(FORMAT_DIRECTIVE *Directive);
FORMAT_STOP ParseDirective(TEXT_CURSOR *Format, FORMAT_DIRECTIVE *Directive);
VOID ConvertItem(const FORMAT_DIRECTIVE *Directive, FORMAT_ARGS *Args, FORMAT_ITEM *Item);

// ---- Engine internals, visible for the tests -----------------------------------------------

UINTN FormatToSink(const CHAR16 *Format, FORMAT_ARGS Args, VOID *SinkContext, FORMAT_EMIT Emit);
UINTN RunFormat(FORMAT_STATE *ps);
CHAR16 NextTextChar(TEXT_CURSOR *p);
VOID PutOutputChar(FORMAT_STATE *ps, CHAR16 Char);
VOID FlushOutput(FORMAT_STATE *ps);
VOID EmitItem(FORMAT_STATE *ps);
VOID SwitchAttribute(FORMAT_STATE *ps, UINTN Attribute);
EFI_STATUS AppendToBuffer(VOID *Context, CHAR16 *Buffer);
EFI_STATUS AppendToPoolString(VOID *Context, CHAR16 *Buffer);
EFI_STATUS DebugSinkEmit(VOID *Out, CHAR16 *Text);

// ---- Console paging ------------------------------------------------------------------------
//
// In page mode every chunk flushed to ConOut goes out line by line through PagedEmit, which
// breaks lines at LibPageColumns and asks the user to go on after LibPageRows rows. The
// library has no setter: whoever wants paging sets these globals directly.

extern BOOLEAN LibPageMode;
extern BOOLEAN LibPageBreakNewline;
extern UINTN LibPageRows;
extern UINTN LibPageColumns;
extern UINTN LibPageRowAfterPrompt;
extern UINTN LibPageRow;
extern UINTN LibPageColumn;

VOID PagedEmit(FORMAT_STATE *ps);
BOOLEAN PagePrompt(FORMAT_STATE *ps);
