// The end of a run with no one at the board: a countdown that a key stops, then power-off.
#include "bridge/Bridge.h"

#include "Library/Event.h"

namespace {

constexpr UINT64 ONE_SECOND_100NS = 10000000;
constexpr UINTN ONE_SECOND_US = 1000000;

// Keys typed before the countdown (at the firmware's boot menu, say) are not an answer to it.
VOID DropWaitingKeys(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In) {
  EFI_INPUT_KEY Key = {};
  // Bounded: an input that always answers a key must not keep the board from powering off.
  for (UINTN Dropped = 0; Dropped < 64 && !EFI_ERROR(In->ReadKeyStroke(In, &Key)); ++Dropped) {
  }
}

// Waits one second for a key; TRUE when one came (it is read and dropped). Without a key input,
// or when the wait cannot be made, the second passes in a stall: a broken wait never makes the
// countdown endless.
bool KeyWithinOneSecond(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In) {
  if (In != nullptr && In->WaitForKey != nullptr) {
    const EFI_STATUS Status = WaitForEventOrTimeout(In->WaitForKey, ONE_SECOND_100NS);
    if (Status == EFI_TIMEOUT) {
      return false;
    }
    EFI_INPUT_KEY Key = {};
    if (!EFI_ERROR(Status)) {
      return !EFI_ERROR(In->ReadKeyStroke(In, &Key));
    }
  }
  LibBootServices->Stall(ONE_SECOND_US);
  return false;
}

} // namespace

BOOLEAN BridgeCountdownAndPowerOff(UINTN Seconds, EFI_STATUS Status) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = LibSystemTable->ConIn;
  if (In != nullptr) {
    DropWaitingKeys(In);
  }
  ConsolePrint(u"Powering off in %d seconds, press a key to stay in the firmware:", Seconds);
  for (UINTN Left = Seconds; Left > 0; --Left) {
    ConsolePrint(u" %d", Left);
    if (KeyWithinOneSecond(In)) {
      ConsolePrint(u"\nA key was pressed: back to the firmware\n");
      return TRUE;
    }
  }
  ConsolePrint(u"\nPowering off\n");
  // Firmware that cannot shut down returns from the call; a cold reset then ends the run.
  LibRuntimeServices->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
  LibRuntimeServices->ResetSystem(EfiResetCold, Status, 0, nullptr);
  BridgeError(u"The firmware neither powered off nor reset the board\n");
  return FALSE;
}
