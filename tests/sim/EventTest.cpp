// Simulated events and time: waits over timers and keys, signals, notifications, task priority.
#include <gtest/gtest.h>

#include <optional>

#include "sim/Sim.h"
#include "tests/support/Fixture.h"

namespace {

// Exercises events on a simulated clock that waits and stalls move forward. A timer or a queued
// key makes an event due at some time, a wait or a check then finds it, and a notification
// function runs once the task priority allows it. The fixture gives each test its own firmware and
// takes the services from its system table. Because TearDown looks for leftovers, a test has to
// close the events it creates and forgive the faults it provokes on purpose.
class EventTest : public testing::Test {
protected:
  // The tests of the simulator end like every other: nothing left behind, no fault unaccounted for.
  void TearDown() override { ExpectNoProblems(Fw); }
  // Declared before the two pointers below because their initializers read its system table, and
  // members are initialized in declaration order.
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = Fw.SystemTable()->ConIn;
};

TEST(WaitForEvent, WakesOnTheKeyOrTheTimerWhicheverComesFirst) {
  struct Row {
    int Line;
    // Both count from a clock that starts at 0 on the row's own firmware, so they compare
    // directly. Empty means that no key is queued or the timer is never armed, which is not the
    // same as 0.
    std::optional<UINT64> KeyAt, TimerIn;
    EFI_STATUS Expected;
    UINTN Index;
    UINT64 NowAfter;
  } Rows[] = {
      {__LINE__, 500, 1000, EFI_SUCCESS, 0, 500},
      {__LINE__, 2000, 1000, EFI_SUCCESS, 1, 1000},
      {__LINE__, 1000, 1000, EFI_SUCCESS, 0, 1000}, // both due: the first event in the list
      {__LINE__, std::nullopt, 1000, EFI_SUCCESS, 1, 1000},
      {__LINE__, 0, std::nullopt, EFI_SUCCESS, 0, 0},
      {__LINE__, 3000, std::nullopt, EFI_SUCCESS, 0, 3000},
      {__LINE__, std::nullopt, 0, EFI_SUCCESS, 1, 0},                  // a relative time of 0 is due at once
      {__LINE__, std::nullopt, std::nullopt, EFI_DEVICE_ERROR, 99, 0}, // never hangs
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Fw;
    EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
    EFI_EVENT Timer = nullptr;
    ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
    if (R.TimerIn) {
      ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, *R.TimerIn), EFI_SUCCESS);
    }
    if (R.KeyAt) {
      Fw.QueueKey({0, u'q'}, *R.KeyAt);
    }
    EFI_EVENT Events[2] = {Fw.SystemTable()->ConIn->WaitForKey, Timer};
    // No valid index for two events. The row whose wait fails expects 99 back, which shows that a
    // failed wait leaves the index alone.
    UINTN Index = 99;
    EXPECT_EQ(Bs->WaitForEvent(2, Events, &Index), R.Expected);
    EXPECT_EQ(Index, R.Index);
    EXPECT_EQ(Fw.Now(), R.NowAfter);
    // A wait that nothing can ever wake is counted and fails instead of blocking the test run.
    EXPECT_EQ(Fw.HungWaits(), R.Expected == EFI_DEVICE_ERROR ? 1u : 0u);
    EXPECT_EQ(Bs->CloseEvent(Timer), EFI_SUCCESS);
    EXPECT_EQ(Fw.OpenEvents(), 0u);
  }
}

TEST_F(EventTest, KeysAreReadableOnceTheirTimeHasCome) {
  // Queued out of time order: a (50) must come out before b (100), and the two keys due at 100
  // keep the order in which they were queued.
  Fw.QueueKey({0, u'b'}, 100);
  Fw.QueueKey({SCAN_ESC, 0}, 100);
  Fw.QueueKey({0, u'a'}, 50);
  EFI_INPUT_KEY Key{};
  EXPECT_EQ(ConIn->ReadKeyStroke(ConIn, &Key), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(ConIn->WaitForKey), EFI_NOT_READY);
  EXPECT_EQ(Bs->Stall(10), EFI_SUCCESS); // 10 us = 100 units
  // Exactly the time of the later keys: a key is due when the clock reaches its time, not one unit
  // after.
  EXPECT_EQ(Fw.Now(), 100u);
  EXPECT_EQ(Bs->CheckEvent(ConIn->WaitForKey), EFI_SUCCESS);
  const EFI_INPUT_KEY Expected[] = {{0, u'a'}, {0, u'b'}, {SCAN_ESC, 0}};
  for (const EFI_INPUT_KEY &E : Expected) {
    ASSERT_EQ(ConIn->ReadKeyStroke(ConIn, &Key), EFI_SUCCESS);
    EXPECT_EQ(Key.ScanCode, E.ScanCode);
    EXPECT_EQ(Key.UnicodeChar, E.UnicodeChar);
  }
  EXPECT_EQ(ConIn->ReadKeyStroke(ConIn, &Key), EFI_NOT_READY);
}

TEST_F(EventTest, SignalsAreTakenOnceAndPeriodicTimersRearm) {
  EFI_EVENT Plain = nullptr, Periodic = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Periodic), EFI_SUCCESS);
  EXPECT_EQ(Bs->SetTimer(Plain, TimerRelative, 10), EFI_INVALID_PARAMETER) << "not a timer";
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);
  EXPECT_EQ(Bs->SignalEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY) << "the check took the signal";

  ASSERT_EQ(Bs->SetTimer(Periodic, TimerPeriodic, 100), EFI_SUCCESS);
  UINTN Index = 9;
  // Each wait moves the clock to the next period and takes that signal, so the rounds end at 100,
  // 200 and 300 without setting the timer again.
  for (UINT64 Round = 1; Round <= 3; ++Round) {
    EXPECT_EQ(Bs->WaitForEvent(1, &Periodic, &Index), EFI_SUCCESS);
    EXPECT_EQ(Fw.Now(), Round * 100);
  }
  EXPECT_EQ(Bs->SetTimer(Periodic, TimerCancel, 0), EFI_SUCCESS);
  EXPECT_EQ(Bs->WaitForEvent(1, &Periodic, &Index), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.HungWaits(), 1u);
  // The hung wait was provoked by cancelling the only timer; unless it is forgiven, TearDown has a
  // fault to report.
  Fw.ForgiveCountedFaults();

  // Counts the two events made here, not the firmware's own key event.
  EXPECT_EQ(Fw.OpenEvents(), 2u);
  EXPECT_EQ(Bs->CloseEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseEvent(Plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(Periodic), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseEvent(ConIn->WaitForKey), EFI_INVALID_PARAMETER) << "the firmware's own event";
  EXPECT_EQ(Fw.OpenEvents(), 0u);
}

// Filled in by CountNotify through its context pointer; Tpl keeps the level seen in the latest
// call.
struct NotifyLog {
  int Calls = 0;
  EFI_TPL Tpl = 0;
};

// A notification is not handed the firmware, so it asks the one that is live. Reading the level
// from inside the call records the level the function runs at, not that of the code that
// signalled.
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  auto *L = static_cast<NotifyLog *>(Context);
  ++L->Calls;
  L->Tpl = sim::Firmware::Current()->CurrentTpl();
}

TEST_F(EventTest, SignalNotificationsWaitForTheTaskPriorityToDrop) {
  EFI_EVENT Event = nullptr;
  NotifyLog Log;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Log, &Event), EFI_SUCCESS);
  // Refused for lack of a function. The refusal must leave Event alone, as the rest of the test
  // goes on using the handle from the first call.
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_INVALID_PARAMETER);

  EXPECT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls, 1);
  EXPECT_EQ(Log.Tpl, TPL_CALLBACK) << "runs at its own level";

  const EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Old, TPL_APPLICATION);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls, 1) << "held back at a higher level";
  UINTN Index = 0;
  EFI_EVENT Key = ConIn->WaitForKey;
  EXPECT_EQ(Bs->WaitForEvent(1, &Key, &Index), EFI_UNSUPPORTED) << "no waiting above the application level";
  // Dropping to the application level runs the pending notification before the call returns, so
  // Calls is already 2 on the next line.
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Log.Calls, 2);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Fw.RaiseTplCalls(), 1u);

  EXPECT_EQ(Bs->WaitForEvent(1, &Event, &Index), EFI_INVALID_PARAMETER) << "a signal-notify event cannot be waited on";
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
}

} // namespace
