// Simulated text consoles: every OutputString, SetAttribute, SetCursorPosition and ClearScreen is recorded.
#include <cstddef>
#include <type_traits>

#include "sim/Internal.h"

namespace sim {

namespace {

constexpr UINTN ConsoleColumns = 80;
constexpr UINTN ConsoleRows = 25;

// The protocol record comes first, so the services find their console from the This pointer.
struct ConsoleBox {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Proto;
  Console *Owner;
};
static_assert(std::is_standard_layout_v<ConsoleBox> && offsetof(ConsoleBox, Proto) == 0);

} // namespace

struct Console::Impl {
  ConsoleBox Box{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  std::vector<ConsoleEvent> Events;
  size_t OutputCalls = 0;
};

namespace {

Console *Owner(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return This ? reinterpret_cast<ConsoleBox *>(This)->Owner : nullptr;
}

EFI_STATUS EFIAPI ConReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  Console *C = Owner(This);
  if (!C) {
    return EFI_INVALID_PARAMETER;
  }
  C->Mode().CursorColumn = 0;
  C->Mode().CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  return Owner(This) && String ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ConQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  if (!Owner(This) || !Columns || !Rows) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  *Columns = ConsoleColumns;
  *Rows = ConsoleRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (!Owner(This)) {
    return EFI_INVALID_PARAMETER;
  }
  return ModeNumber == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  Console *C = Owner(This);
  if (!C) {
    return EFI_INVALID_PARAMETER;
  }
  C->Mode().CursorVisible = Visible;
  return EFI_SUCCESS;
}

} // namespace

// The three recording services need the private part, so they are members of a friend.
struct ConsoleServices {
  static void Record(Console &C, ConsoleEvent Event) {
    C.P->Events.push_back(std::move(Event));
    if (C.Listener) {
      C.Listener(C.P->Events.back());
    }
  }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
    Console *C = Owner(This);
    if (!C || !String) {
      return EFI_INVALID_PARAMETER;
    }
    ++C->P->OutputCalls;
    ConsoleEvent Event{ConsoleEvent::Output, std::u16string(String), (UINTN)C->P->Mode.Attribute, 0, 0};
    // Keep the cursor where a screen would have it, so that code reading Mode sees sense.
    SIMPLE_TEXT_OUTPUT_MODE &M = C->P->Mode;
    for (char16_t Ch : Event.Text) {
      if (Ch == u'\r') {
        M.CursorColumn = 0;
      } else if (Ch == u'\n') {
        if (M.CursorRow + 1 < (INT32)ConsoleRows) {
          ++M.CursorRow;
        }
      } else if (Ch == u'\b') {
        if (M.CursorColumn > 0) {
          --M.CursorColumn;
        }
      } else if (++M.CursorColumn == (INT32)ConsoleColumns) {
        M.CursorColumn = 0;
        if (M.CursorRow + 1 < (INT32)ConsoleRows) {
          ++M.CursorRow;
        }
      }
    }
    Event.Column = (UINTN)M.CursorColumn;
    Event.Row = (UINTN)M.CursorRow;
    Record(*C, std::move(Event));
    return EFI_SUCCESS;
  }

  // Any attribute is accepted and recorded, also one with bits above the defined seven: a test
  // then sees exactly what the code asked for.
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
    Console *C = Owner(This);
    if (!C) {
      return EFI_INVALID_PARAMETER;
    }
    C->P->Mode.Attribute = (INT32)Attribute;
    Record(*C, ConsoleEvent{ConsoleEvent::SetAttribute, {}, Attribute, 0, 0});
    return EFI_SUCCESS;
  }

  // Recorded, so that a test sees a screen cleared before what follows it.
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    Console *C = Owner(This);
    if (!C) {
      return EFI_INVALID_PARAMETER;
    }
    C->P->Mode.CursorColumn = 0;
    C->P->Mode.CursorRow = 0;
    Record(*C, ConsoleEvent{ConsoleEvent::ClearScreen, {}, (UINTN)C->P->Mode.Attribute, 0, 0});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
    Console *C = Owner(This);
    if (!C) {
      return EFI_INVALID_PARAMETER;
    }
    // Recorded even when out of range, so that a test sees the request; the mode only moves
    // for a position on the screen, as firmware answers EFI_UNSUPPORTED otherwise.
    Record(*C, ConsoleEvent{ConsoleEvent::SetCursorPosition, {}, (UINTN)C->P->Mode.Attribute, Column, Row});
    if (Column >= ConsoleColumns || Row >= ConsoleRows) {
      return EFI_UNSUPPORTED;
    }
    C->P->Mode.CursorColumn = (INT32)Column;
    C->P->Mode.CursorRow = (INT32)Row;
    return EFI_SUCCESS;
  }
};

Console::Console(INT32 InitialAttribute) : P(std::make_unique<Impl>()) {
  P->Mode.MaxMode = 1;
  P->Mode.Mode = 0;
  P->Mode.Attribute = InitialAttribute;
  P->Mode.CursorVisible = TRUE;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &T = P->Box.Proto;
  T.Reset = ConReset;
  T.OutputString = ConsoleServices::OutputString;
  T.TestString = ConTestString;
  T.QueryMode = ConQueryMode;
  T.SetMode = ConSetMode;
  T.SetAttribute = ConsoleServices::SetAttribute;
  T.ClearScreen = ConsoleServices::ClearScreen;
  T.SetCursorPosition = ConsoleServices::SetCursorPosition;
  T.EnableCursor = ConEnableCursor;
  T.Mode = &P->Mode;
  P->Box.Owner = this;
}

Console::~Console() = default;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console::Protocol() { return &P->Box.Proto; }

const std::vector<ConsoleEvent> &Console::Events() const { return P->Events; }

std::u16string Console::Text() const {
  std::u16string Out;
  for (const ConsoleEvent &E : P->Events) {
    if (E.What == ConsoleEvent::Output) {
      Out += E.Text;
    }
  }
  return Out;
}

std::string Console::Utf8() const { return ToUtf8(Text()); }

std::vector<UINTN> Console::Attributes() const {
  std::vector<UINTN> Out;
  for (const ConsoleEvent &E : P->Events) {
    if (E.What == ConsoleEvent::Output) {
      Out.insert(Out.end(), E.Text.size(), E.Attribute);
    }
  }
  return Out;
}

size_t Console::OutputCalls() const { return P->OutputCalls; }

void Console::Clear() {
  P->Events.clear();
  P->OutputCalls = 0;
}

SIMPLE_TEXT_OUTPUT_MODE &Console::Mode() { return P->Mode; }

} // namespace sim
