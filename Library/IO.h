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
  UINTN Count;
  UINTN Next;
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
