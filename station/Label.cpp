// The board's label read from the keyboard: what a barcode scanner (or the operator) types, up to Enter, within a time.
#include "station/Station.h"

#include "Library/Mem.h"

namespace {

constexpr CHAR16 KEY_BACKSPACE = 0x08, KEY_LINE_FEED = 0x0A, KEY_RETURN = 0x0D;
constexpr UINT64 TICKS_A_SECOND = 10000000; // the timer counts 100 ns
// Keys read at one wake-up: an input that always answers a key still lets the timer be seen.
constexpr UINTN KEYS_A_WAKE = 64;

VOID Show(const CHAR16 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = LibSystemTable->ConOut;
  if (ConOut != nullptr) {
    ConOut->OutputString(ConOut, (CHAR16 *)Text);
  }
}

// One key into the label, echoed; TRUE for the Enter that ends it.
bool TakeKey(EFI_INPUT_KEY Key, LABEL_TEXT *Label) {
  const CHAR16 Char = Key.ScanCode == 0 ? Key.UnicodeChar : 0;
  if (Char == KEY_RETURN || Char == KEY_LINE_FEED) {
    return true;
  }
  if (Char == KEY_BACKSPACE) {
    if (Label->Over > 0) {
      --Label->Over; // never echoed, so nothing to take off the screen
    } else if (Label->Length > 0) {
      --Label->Length;
      Show(u"\b \b");
    }
  } else if (Char >= u' ' && Char <= u'~') {
    if (Label->Length < LABEL_BYTES && Label->Over == 0) {
      Label->Bytes[Label->Length++] = (CHAR8)Char;
      const CHAR16 Echo[2] = {Char, 0};
      Show(Echo);
    } else {
      ++Label->Over;
    }
  }
  return false;
}

// Waits for keys until Enter, the timer, or a fault.
VOID ReadUntilEnter(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, EFI_EVENT Timer, LABEL_TEXT *Label) {
  for (;;) {
    EFI_EVENT Events[2] = {Timer, In->WaitForKey};
    UINTN Index = 0;
    EFI_STATUS Status = LibBootServices->WaitForEvent(2, Events, &Index);
    if (EFI_ERROR(Status) || Index == 0) {
      Label->State = EFI_ERROR(Status) ? LabelUnread : LabelTimedOut;
      Label->Status = Status;
      return;
    }
    for (UINTN Read = 0; Read < KEYS_A_WAKE; ++Read) {
      EFI_INPUT_KEY Key = {};
      Status = In->ReadKeyStroke(In, &Key);
      if (Status == EFI_NOT_READY) {
        break;
      }
      if (EFI_ERROR(Status)) {
        Label->State = LabelUnread;
        Label->Status = Status;
        return;
      }
      if (TakeKey(Key, Label)) {
        Label->State = LabelEntered;
        return;
      }
    }
  }
}

} // namespace

VOID StationReadLabel(const CHAR16 *Prompt, UINTN Seconds, LABEL_TEXT *Label) {
  ZeroBytes(Label, sizeof *Label);
  Label->State = LabelUnread;
  Label->Status = EFI_NOT_FOUND;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = LibSystemTable->ConIn;
  if (In == nullptr || In->WaitForKey == nullptr) {
    return;
  }
  EFI_EVENT Timer = nullptr;
  Label->Status = LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Label->Status)) {
    return;
  }
  // Without its timer the wait would have no end: no timer, no question.
  Label->Status = LibBootServices->SetTimer(Timer, TimerRelative, (UINT64)Seconds * TICKS_A_SECOND);
  if (!EFI_ERROR(Label->Status)) {
    StationDropWaitingKeys(In);
    Show(Prompt);
    ReadUntilEnter(In, Timer, Label);
    Show(u"\r\n");
  }
  LibBootServices->CloseEvent(Timer);
}
