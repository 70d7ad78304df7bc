// The end of a run with no one at the board: a countdown that a key stops, then power-off; a key keeps the board in its
// firmware. A FAIL waits for the operator's key first.
#include "station/Station.h"

#include "Library/IO.h"

namespace {

// A second is a hundred polls of the keyboard 10 ms apart. Polling needs neither a timer nor the
// key event: a timer that cannot be set never makes the countdown endless, and a key event that
// stays signalled with no key behind it never cuts it short.
constexpr UINTN POLL_MICROSECONDS = 10000;
constexpr UINTN POLLS_A_SECOND = 100;

// TRUE when a key came within one second (it is read and dropped).
bool KeyWithinOneSecond(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In) {
  for (UINTN Poll = 0; Poll < POLLS_A_SECOND; ++Poll) {
    EFI_INPUT_KEY Key = {};
    if (In != nullptr && !EFI_ERROR(In->ReadKeyStroke(In, &Key))) {
      return true;
    }
    LibBootServices->Stall(POLL_MICROSECONDS);
  }
  return false;
}

// Asks the firmware to stop in its setup at the next boot (OsIndications), where it says it can
// (OsIndicationsSupported); TRUE when it took the request.
bool SetupAtNextBoot() {
  UINT64 Supported = 0, Indications = 0;
  UINTN Size = sizeof Supported;
  if (EFI_ERROR(LibRuntimeServices->GetVariable(u"OsIndicationsSupported", &EFI_GLOBAL_VARIABLE, nullptr, &Size,
                                                &Supported)) ||
      Size != sizeof Supported || (Supported & EFI_OS_INDICATIONS_BOOT_TO_FW_UI) == 0) {
    return false;
  }
  Size = sizeof Indications;
  if (EFI_ERROR(
          LibRuntimeServices->GetVariable(u"OsIndications", &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Indications)) ||
      Size != sizeof Indications) {
    Indications = 0;
  }
  Indications |= EFI_OS_INDICATIONS_BOOT_TO_FW_UI;
  constexpr UINT32 ATTRIBUTES =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  return !EFI_ERROR(LibRuntimeServices->SetVariable(u"OsIndications", &EFI_GLOBAL_VARIABLE, ATTRIBUTES,
                                                    sizeof Indications, &Indications));
}

// Returns only when the firmware can neither shut down nor reset.
VOID PowerOff(EFI_STATUS Status) {
  ConsolePrint(u"Powering off\n");
  // Firmware that cannot shut down returns from the call; a cold reset then ends the run.
  LibRuntimeServices->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
  LibRuntimeServices->ResetSystem(EfiResetCold, Status, 0, nullptr);
  BridgeError(u"The firmware neither powered off nor reset the board\n");
}

// A key was pressed: whatever happens next, the boot manager never gets the board back to start
// its next boot option (the installed system, a network boot).
VOID StayInFirmware(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, EFI_STATUS Status) {
  ConsolePrint(u"A key was pressed: the board stays in its firmware\n");
  if (SetupAtNextBoot()) {
    ConsolePrint(u"Restarting into the firmware's setup\n");
    LibRuntimeServices->ResetSystem(EfiResetCold, Status, 0, nullptr);
  }
  ConsolePrint(u"Holding here: press a key to power off\n");
  for (UINTN Second = 0; Second < HOLD_SECONDS && !KeyWithinOneSecond(In); ++Second) {
  }
  PowerOff(Status);
}

} // namespace

// Keys typed before the question (at the firmware's boot menu, say) are not an answer to it.
VOID StationDropWaitingKeys(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In) {
  EFI_INPUT_KEY Key = {};
  // Bounded: an input that always answers a key must not keep the board from going on.
  for (UINTN Dropped = 0; Dropped < 64 && !EFI_ERROR(In->ReadKeyStroke(In, &Key)); ++Dropped) {
  }
}

VOID StationCountdownAndPowerOff(UINTN Seconds, EFI_STATUS Status, UINTN FailSeconds) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = LibSystemTable->ConIn;
  if (In != nullptr) {
    StationDropWaitingKeys(In);
  }
  // A FAIL's screen is the operator's to read: it stays until a key, then ends as a PASS does;
  // with no one at the board it powers off once FailSeconds are up.
  if (FailSeconds > 0) {
    ConsolePrint(u"Press a key when you have read this (powering off in %d seconds)\n", FailSeconds);
    UINTN Second = 0;
    while (Second < FailSeconds && !KeyWithinOneSecond(In)) {
      ++Second;
    }
    if (Second == FailSeconds) {
      PowerOff(Status);
      return;
    }
  }
  if (Seconds > 0) {
    ConsolePrint(u"Powering off in %d seconds, press a key to stay in the firmware:", Seconds);
    for (UINTN Left = Seconds; Left > 0; --Left) {
      ConsolePrint(u" %d", Left);
      if (KeyWithinOneSecond(In)) {
        ConsolePrint(u"\n");
        StayInFirmware(In, Status);
        return;
      }
    }
    ConsolePrint(u"\n");
  }
  PowerOff(Status);
}
