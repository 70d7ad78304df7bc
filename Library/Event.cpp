// Waiting for an event, or for a relative timer that races it.
#include "Library/Event.h"

#include "Library/Init.h"

static constexpr CHAR8 LibModuleFile[] = "Library/Event.cpp";

// The timer exists only for the duration of one call and is always closed before it returns.
// Without boot services (the library was not started) there is nothing to wait with:
// EFI_NOT_STARTED.
EFI_STATUS WaitForEventOrTimeout(EFI_EVENT WaitEvent, UINT64 Timeout) {
  if (LibBootServices == nullptr) {
    return EFI_NOT_STARTED;
  }
  UINTN Index = 0;
  if (Timeout == 0) {
    const EFI_STATUS Status = LibBootServices->WaitForEvent(1, &WaitEvent, &Index);
    LIB_CHECK(!EFI_ERROR(Status), "!(((INTN) (Status)) < 0)");
    LIB_CHECK(Index == 0, "Index == 0");
    return Status;
  }

  EFI_EVENT Timer = nullptr;
  EFI_STATUS Status = LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LibBootServices->SetTimer(Timer, TimerRelative, Timeout);

  EFI_EVENT Events[2] = {WaitEvent, Timer};
  Status = LibBootServices->WaitForEvent(2, Events, &Index);
  LibBootServices->CloseEvent(Timer);

  if (!EFI_ERROR(Status) && Index == 1) {
    return EFI_TIMEOUT;
  }
  return Status;
}
