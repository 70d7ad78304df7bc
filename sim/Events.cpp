// Simulated events, timers, task priority and keyboard, on a clock that moves only when waited on.
#include <algorithm>
#include <optional>

#include "sim/Internal.h"

namespace sim {

namespace {

// A wait that keeps being woken by notification timers without its own events ever being
// signalled gives up after this many clock advances instead of spinning for ever.
constexpr size_t WaitRoundLimit = 1000000;

EventRecord *FindEvent(FirmwareState &S, EFI_EVENT Event) {
  auto It = S.Events.find(Event);
  return It == S.Events.end() ? nullptr : It->second.get();
}

bool KeyDue(const FirmwareState &S) { return !S.Keys.empty() && S.Keys.front().At <= S.Now; }

// Runs a notification function at its own task priority level, as firmware does.
void Notify(FirmwareState &S, EventRecord *E) {
  const EFI_TPL Saved = S.Tpl;
  S.Tpl = E->NotifyTpl;
  E->Notify(E, E->Context);
  S.Tpl = Saved;
}

// A signal notification clears the signalled state before its function runs; it is held back
// while the current level is at or above the event's notification level.
void Signal(FirmwareState &S, EventRecord *E) {
  if (E->Signalled) {
    return;
  }
  E->Signalled = true;
  if ((E->Type & EVT_NOTIFY_SIGNAL) && E->Notify) {
    if (S.Tpl < E->NotifyTpl) {
      E->Signalled = false;
      Notify(S, E);
    } else {
      E->NotifyPending = true;
    }
  }
}

void DispatchPending(FirmwareState &S) {
  for (;;) {
    EventRecord *Next = nullptr;
    for (auto &[Handle, E] : S.Events) {
      if (E->NotifyPending && E->NotifyTpl > S.Tpl && (!Next || E->NotifyTpl > Next->NotifyTpl)) {
        Next = E.get();
      }
    }
    if (!Next) {
      return;
    }
    Next->NotifyPending = false;
    Next->Signalled = false;
    Notify(S, Next);
  }
}

// Takes the signalled state of a waitable event: true (and the state cleared) when it was
// signalled. ConIn's key event is signalled while a key is due; reading the key clears that.
// A wait notification function gets its chance to signal the event first.
bool TakeSignal(FirmwareState &S, EventRecord *E) {
  if (!E->Signalled && !(E->WaitForKey && KeyDue(S)) && (E->Type & EVT_NOTIFY_WAIT) && E->Notify) {
    Notify(S, E);
  }
  if (E->Signalled || (E->WaitForKey && KeyDue(S))) {
    E->Signalled = false;
    return true;
  }
  return false;
}

std::optional<UINT64> Earlier(std::optional<UINT64> A, UINT64 B) { return A && *A <= B ? A : std::optional<UINT64>(B); }

EFI_STATUS EFIAPI CreateEventService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event) {
  FirmwareState &S = State();
  constexpr UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if (!Event || (Type & ~Known)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 NotifyKinds = Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
  if (NotifyKinds == (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (NotifyKinds && (!NotifyFunction || (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY))) {
    return EFI_INVALID_PARAMETER;
  }
  auto Record = std::make_unique<EventRecord>();
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = NotifyKinds ? NotifyFunction : nullptr;
  Record->Context = NotifyContext;
  EventRecord *E = Record.get();
  S.Events.emplace(E, std::move(Record));
  *Event = E;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (EventGroup) {
    return EFI_UNSUPPORTED; // event groups are not simulated
  }
  return CreateEventService(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), Event);
}

EFI_STATUS EFIAPI SetTimerService(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  FirmwareState &S = State();
  EFI_STATUS Status = EFI_SUCCESS;
  if (InjectedFailure(S, Service::SetTimer, Status)) {
    return Status;
  }
  EventRecord *E = FindEvent(S, Event);
  if (!E || !(E->Type & EVT_TIMER)) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Type) {
    case TimerCancel:
      E->TimerType = TimerCancel;
      return EFI_SUCCESS;
    case TimerRelative:
      // A relative time of 0 is due at once, that is at the next look at the clock.
      E->TimerType = TimerRelative;
      E->TriggerAt = S.Now + TriggerTime;
      return EFI_SUCCESS;
    case TimerPeriodic:
      // A period of 0 means "every tick"; one clock unit stands for a tick here.
      E->TimerType = TimerPeriodic;
      E->Period = std::max<UINT64>(TriggerTime, 1);
      E->TriggerAt = S.Now + E->Period;
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI WaitForEventService(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  FirmwareState &S = State();
  if (NumberOfEvents == 0 || !Event || !Index) {
    return EFI_INVALID_PARAMETER;
  }
  if (S.Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (size_t Round = 0;; ++Round) {
    RunDueTimers(S);
    for (UINTN I = 0; I < NumberOfEvents; ++I) {
      EventRecord *E = FindEvent(S, Event[I]);
      if (!E || (E->Type & EVT_NOTIFY_SIGNAL)) {
        *Index = I;
        return EFI_INVALID_PARAMETER;
      }
      if (TakeSignal(S, E)) {
        *Index = I;
        return EFI_SUCCESS;
      }
    }
    // Nothing is signalled: move the clock to the next moment something can happen, that is
    // a timer among the events, a key when the key event is among them, or a timer whose
    // notification function might signal one of them.
    std::optional<UINT64> Next;
    bool WaitsForKey = false;
    for (UINTN I = 0; I < NumberOfEvents; ++I) {
      EventRecord *E = FindEvent(S, Event[I]);
      if (!E) { // closed by a notification function: refused in the next round
        Next = S.Now;
        continue;
      }
      if (E->TimerType != TimerCancel) {
        Next = Earlier(Next, E->TriggerAt);
      }
      WaitsForKey |= E->WaitForKey;
    }
    if (WaitsForKey && !S.Keys.empty()) {
      Next = Earlier(Next, S.Keys.front().At);
    }
    for (auto &[Handle, E] : S.Events) {
      if (E->TimerType != TimerCancel && (E->Type & EVT_NOTIFY_SIGNAL)) {
        Next = Earlier(Next, E->TriggerAt);
      }
    }
    if (!Next || Round >= WaitRoundLimit) {
      ++S.HungWaits;
      Note("WaitForEvent on %llu event(s) that nothing can signal any more: answered EFI_DEVICE_ERROR instead of "
           "hanging",
           (unsigned long long)NumberOfEvents);
      return EFI_DEVICE_ERROR;
    }
    S.Now = std::max(S.Now, *Next);
  }
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT Event) {
  FirmwareState &S = State();
  EventRecord *E = FindEvent(S, Event);
  if (!E) {
    return EFI_INVALID_PARAMETER;
  }
  Signal(S, E);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT Event) {
  FirmwareState &S = State();
  auto It = S.Events.find(Event);
  // ConIn's key event belongs to the firmware: closing it would break every later key wait.
  if (It == S.Events.end() || It->second.get() == S.WaitForKey) {
    return EFI_INVALID_PARAMETER;
  }
  It->second->TimerType = TimerCancel;
  It->second->NotifyPending = false;
  S.ClosedEvents.push_back(std::move(It->second));
  S.Events.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEventService(EFI_EVENT Event) {
  FirmwareState &S = State();
  EventRecord *E = FindEvent(S, Event);
  if (!E || (E->Type & EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  RunDueTimers(S);
  return TakeSignal(S, E) ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_TPL EFIAPI RaiseTplService(EFI_TPL NewTpl) {
  FirmwareState &S = State();
  ++S.RaiseTplCalls;
  const EFI_TPL Old = S.Tpl;
  if (NewTpl < Old) {
    Note("RaiseTPL from %llu down to %llu", (unsigned long long)Old, (unsigned long long)NewTpl);
  }
  S.Tpl = NewTpl;
  return Old;
}

VOID EFIAPI RestoreTplService(EFI_TPL OldTpl) {
  FirmwareState &S = State();
  if (OldTpl > S.Tpl) {
    Note("RestoreTPL from %llu up to %llu", (unsigned long long)S.Tpl, (unsigned long long)OldTpl);
  }
  S.Tpl = OldTpl;
  DispatchPending(S);
}

EFI_STATUS EFIAPI StallService(UINTN Microseconds) {
  FirmwareState &S = State();
  S.Now += Microseconds * 10;
  RunDueTimers(S);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCountService(UINT64 *Count) {
  FirmwareState &S = State();
  if (!Count) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = ++S.MonotonicCount;
  return EFI_SUCCESS;
}

// Reset forgets the keys already typed; keys scripted for later still arrive.
EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  FirmwareState &S = State();
  if (This != &S.ConIn) {
    return EFI_INVALID_PARAMETER;
  }
  while (KeyDue(S)) {
    S.Keys.erase(S.Keys.begin());
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  FirmwareState &S = State();
  if (This != &S.ConIn || !Key) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (InjectedFailure(S, Service::ReadKeyStroke, Status)) {
    return Status;
  }
  if (!KeyDue(S)) {
    return EFI_NOT_READY;
  }
  *Key = S.Keys.front().Key;
  S.Keys.erase(S.Keys.begin());
  return EFI_SUCCESS;
}

} // namespace

void RunDueTimers(FirmwareState &S) {
  for (;;) {
    EventRecord *Due = nullptr;
    for (auto &[Handle, E] : S.Events) {
      if (E->TimerType != TimerCancel && E->TriggerAt <= S.Now && (!Due || E->TriggerAt < Due->TriggerAt)) {
        Due = E.get();
      }
    }
    if (!Due) {
      return;
    }
    if (Due->TimerType == TimerRelative) {
      Due->TimerType = TimerCancel;
    } else {
      // Periods missed while the clock jumped are fired once, as a tick-driven timer would.
      Due->TriggerAt += Due->Period * ((S.Now - Due->TriggerAt) / Due->Period + 1);
    }
    Signal(S, Due);
  }
}

void InstallEventServices(FirmwareState &S) {
  EFI_BOOT_SERVICES &B = S.Bs;
  B.RaiseTPL = RaiseTplService;
  B.RestoreTPL = RestoreTplService;
  B.CreateEvent = CreateEventService;
  B.CreateEventEx = CreateEventExService;
  B.SetTimer = SetTimerService;
  B.WaitForEvent = WaitForEventService;
  B.SignalEvent = SignalEventService;
  B.CloseEvent = CloseEventService;
  B.CheckEvent = CheckEventService;
  B.Stall = StallService;
  B.GetNextMonotonicCount = GetNextMonotonicCountService;

  auto Key = std::make_unique<EventRecord>();
  Key->Type = EVT_NOTIFY_WAIT;
  Key->NotifyTpl = TPL_NOTIFY;
  Key->WaitForKey = true;
  S.WaitForKey = Key.get();
  S.Events.emplace(Key.get(), std::move(Key));
  S.ConIn.Reset = ConInReset;
  S.ConIn.ReadKeyStroke = ConInReadKeyStroke;
  S.ConIn.WaitForKey = S.WaitForKey;
}

// ---- Firmware members --------------------------------------------------------------------

void Firmware::QueueKey(EFI_INPUT_KEY Key, UINT64 AtTime100ns) {
  auto &Keys = P->Keys;
  auto At =
      std::upper_bound(Keys.begin(), Keys.end(), AtTime100ns, [](UINT64 T, const QueuedKey &K) { return T < K.At; });
  Keys.insert(At, QueuedKey{Key, AtTime100ns});
}

UINT64 Firmware::Now() const { return P->Now; }
EFI_TPL Firmware::CurrentTpl() const { return P->Tpl; }
size_t Firmware::RaiseTplCalls() const { return P->RaiseTplCalls; }
size_t Firmware::OpenEvents() const { return P->Events.size() - 1; } // ConIn's key event is the firmware's
size_t Firmware::HungWaits() const { return P->HungWaits; }

} // namespace sim
