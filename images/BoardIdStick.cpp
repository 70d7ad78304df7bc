// BoardIdStick: the application with the bridge inside it, one file for any shell and for a board with no shell.
//
//   Shell> BoardIdStick.efi [-record]
//   \EFI\BOOT\BOOTX64.EFI (BOOTAA64.EFI, ...) on a stick, started by the boot manager
//
// Under a shell that gives its images the legacy interfaces (an older shell, or ShellBridge) it
// runs the application as BoardId.efi does. Under a UEFI Shell 2.x it installs the two
// interfaces on its own image handle for the run, backed by the shell. Started by the boot
// manager, with no shell anywhere, it installs them backed by the volume it was loaded from,
// runs the application in that volume's root, records the run in BOARDS.TSV there, shows the
// result and powers the board off after a countdown. Booted from the network (PXE, HTTP boot),
// with no volume, it runs the application on a volume in memory, with BOARDID.CFG fetched from
// beside the image, and the record line goes to the line server, whose answer decides the
// verdict; a stick whose BOARDID.CFG names a record URL posts its line there too. Every way, a 3.x-only SMBIOS table is
// given to the application through a 2.x entry point for the run. Under a shell, -record adds the record and the result
// to the run, and the image's status is then the verdict's.
#include "images/Images.h"

#include "app/BoardId.h"
#include "bridge/Bridge.h"
#include "station/Station.h"
#include "Library/Str.h"

namespace {

enum class STARTED_BY { LegacyShell, UefiShell, BootManager };

// A shell puts its interfaces on every image it starts: an older shell (or ShellBridge) the
// legacy application interface, a UEFI Shell 2.x its shell parameters. An image with neither
// was started by the boot manager.
STARTED_BY HowStarted(EFI_HANDLE Image) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Image, &SHELL_APP_PROTOCOL_GUID, &Interface))) {
    return STARTED_BY::LegacyShell;
  }
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Interface))) {
    return STARTED_BY::UefiShell;
  }
  return STARTED_BY::BootManager;
}

// The image's one option.
constexpr CHAR16 RECORD_OPTION[] = u"-record";

// TRUE when Argv (the image's name first) asks for the record; a bad command line is refused
// with its usage line before anything runs.
EFI_STATUS ParseOptions(CHAR16 **Argv, UINTN Argc, BOOLEAN *Record) {
  *Record = FALSE;
  for (UINTN Index = 1; Index < Argc; ++Index) {
    const CHAR16 *Arg = Argv[Index];
    UINTN At = 0;
    while (Arg[At] != 0 && RECORD_OPTION[At] != 0 && CharToLower(Arg[At]) == RECORD_OPTION[At]) {
      ++At;
    }
    if (Arg[At] != 0 || RECORD_OPTION[At] != 0) {
      BridgeError(u"BoardIdStick: usage: BoardIdStick [-record]\n");
      return EFI_INVALID_PARAMETER;
    }
    *Record = TRUE;
  }
  return EFI_SUCCESS;
}

struct APPLICATION_RUN {
  EFI_HANDLE Image;
  EFI_SYSTEM_TABLE *SystemTable;
};

// The line server as the record's second keeper: the network boot's (Context), or with a record
// URL in the line's choices a stick board's, which brings its NIC up (Context null).
BOOLEAN KeepOnLineServer(VOID *Context, const LINE_CHOICES *Choices, const CHAR8 *Line, UINTN Length,
                         RECORD_CHECK *Check) {
  return StationPostRecord((const NETWORK_BOOT *)Context, Choices, Line, Length, Check);
}

EFI_STATUS RunApplication(VOID *Context) {
  const auto *Run = (const APPLICATION_RUN *)Context;
  return AppMain(Run->Image, Run->SystemTable);
}

// The application captures its strings as the bridge judges them.
static_assert(REPORT_STRING_BYTES - 1 == IDENTITY_STRING_BYTES);

// The application runs in this very image, so an Exit inside it would end the image before the
// configuration table is put back. Its only Exit is a failed shell binding: the table is adapted
// only when the binding will succeed, and otherwise the application ends with its own message
// on the firmware as it is. A bridge that started this image has seen to the table already.
// With Record, the line's choices are read first (a file of choices that is not understood
// fails the run before anything is written), the record step follows the run, and its verdict
// is the status. Choices gets the line's choices.
EFI_STATUS RunAndRecord(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable, BOOLEAN SeenTo, BOOLEAN Record,
                        BOOLEAN *Recorded, LINE_CHOICES *Choices, const NETWORK_BOOT *Network) {
  APPLICATION_RUN Run = {Image, SystemTable};
  *Choices = DEFAULT_LINE_CHOICES;
  const BOOLEAN Bindable = BridgeLegacyShellBindable(Image);
  if (Record && Bindable) {
    const EFI_STATUS Read = StationReadLineChoices(Image, Choices);
    if (EFI_ERROR(Read)) {
      *Recorded = TRUE;
      StationShowResult(FALSE, Read);
      return Read;
    }
  }
  ForgetReportOutcome();
  const EFI_STATUS Status = SeenTo || !Bindable ? RunApplication(&Run) : BridgeRunAdapted(RunApplication, &Run);
  if (!Record) {
    return Status;
  }
  RUN_OUTCOME Outcome = {Status, {}};
  for (UINTN Index = 0; Index < REPORT_FILE_COUNT; ++Index) {
    Outcome.Files[Index] = {ReportOutcome[Index].FileName, ReportOutcome[Index].String, ReportOutcome[Index].Written};
  }
  *Recorded = TRUE;
  const RECORD_KEEPER Server = {KeepOnLineServer, (VOID *)Network};
  return StationRecordRun(&Outcome, Choices, Network != nullptr || Choices->RecordUrl[0] != 0 ? &Server : nullptr);
}

// The legacy interfaces are there already: an older shell, or ShellBridge, which has seen to the
// SMBIOS tables itself.
EFI_STATUS RunUnderLegacyShell(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_APP_PROTOCOL *App = nullptr;
  VOID *Marker = nullptr;
  BOOLEAN Record = FALSE;
  LibBootServices->HandleProtocol(Image, &SHELL_APP_PROTOCOL_GUID, (VOID **)&App);
  const EFI_STATUS Status = App != nullptr ? ParseOptions(App->Argv, App->Argc, &Record) : EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const BOOLEAN SeenTo = !EFI_ERROR(LibBootServices->HandleProtocol(Image, &BRIDGE_SMBIOS_SEEN_TO_GUID, &Marker));
  BOOLEAN Recorded = FALSE;
  LINE_CHOICES Choices;
  return RunAndRecord(Image, SystemTable, SeenTo, Record, &Recorded, &Choices, nullptr);
}

// Installs the legacy interfaces on the image for the run, answered by Backing, and takes them
// away afterwards. Recorded tells whether the record step ran (or its result was shown).
EFI_STATUS RunBridged(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable, const LEGACY_SHELL_BACKING *Backing,
                      CHAR16 **Argv, UINTN Argc, BOOLEAN Record, BOOLEAN *Recorded, LINE_CHOICES *Choices,
                      const NETWORK_BOOT *Network = nullptr) {
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  LibBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info);
  EFI_STATUS Status = BridgeInstallLegacyShell(Image, Backing, Info, Argv, Argc);
  if (EFI_ERROR(Status)) {
    BridgeRemoveLegacyShell(nullptr);
    BridgeError(u"BoardIdStick: cannot install the shell interfaces (%r)\n", Status);
    return Status;
  }
  if (BridgeLegacyShellBindable(Image)) {
    Status = RunAndRecord(Image, SystemTable, FALSE, Record, Recorded, Choices, Network);
  } else {
    BridgeError(u"BoardIdStick: cannot install the shell interfaces (%r)\n", EFI_NOT_FOUND);
    Status = EFI_NOT_FOUND;
  }
  BridgeRemoveLegacyShell(Image);
  return Status;
}

EFI_STATUS RunUnderUefiShell(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (EFI_ERROR(BridgeFindUefiShell(Image, &Parameters))) {
    BridgeError(u"BoardIdStick: shell parameters without a UEFI Shell 2.x\n");
    return EFI_NOT_FOUND;
  }
  BOOLEAN Record = FALSE;
  const EFI_STATUS Status = ParseOptions(Parameters->Argv, Parameters->Argc, &Record);
  if (EFI_ERROR(Status)) {
    BridgeRemoveLegacyShell(nullptr);
    return Status;
  }
  BOOLEAN Recorded = FALSE;
  LINE_CHOICES Choices;
  return RunBridged(Image, SystemTable, &UefiShellBacking, Parameters->Argv, Parameters->Argc, Record, &Recorded,
                    &Choices);
}

// No shell anywhere: the stick is the current directory, the run is always recorded, and the
// board powers off after the line's countdown, also when the run could not even start (its
// message and a FAIL result stay on the screen until then). A key during the countdown keeps the
// board in its firmware; only firmware that can neither shut down nor reset gets the verdict
// back.
// Booted from the network: BOARDID.CFG comes from beside the image into the volume in memory (a
// server that has none: the defaults; one that cannot be fetched fails the run before anything
// is written, as an unreadable file on a stick does).
EFI_STATUS RunFromNetwork(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable, const NETWORK_BOOT *Network,
                          BOOLEAN *Recorded, LINE_CHOICES *Choices) {
  static CHAR8 Fetched[LINE_CHOICES_MAX_BYTES + 1];
  EFI_HANDLE Volume = nullptr;
  EFI_STATUS Status = StationInstallMemoryVolume(&Volume);
  if (EFI_ERROR(Status)) {
    BridgeError(u"BoardIdStick: cannot make a volume in memory (%r)\n", Status);
    return Status;
  }
  UINTN Size = 0;
  Status = StationFetchLineChoices(Network, Fetched, sizeof Fetched, &Size);
  if (!EFI_ERROR(Status)) {
    Status = StationPutMemoryFile(LINE_CHOICES_NAME, Fetched, Size);
  } else if (Status == EFI_NOT_FOUND) {
    Status = EFI_SUCCESS;
  } else {
    BridgeError(u"Failed to fetch the line's choices BOARDID.CFG from beside the image (%r)\n", Status);
  }
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  if (!EFI_ERROR(Status)) {
    Status = StationFindMemoryVolume(Image, Volume, &Argv, &Argc);
  }
  if (!EFI_ERROR(Status)) {
    Status = RunBridged(Image, SystemTable, &BootVolumeBacking, Argv, Argc, TRUE, Recorded, Choices, Network);
  }
  StationRemoveMemoryVolume();
  return Status;
}

EFI_STATUS RunFromBootManager(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  static NETWORK_BOOT Network;
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  BOOLEAN Recorded = FALSE;
  LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
  EFI_STATUS Status = BridgeFindBootVolume(Image, &Argv, &Argc);
  if (Status == EFI_NOT_FOUND && StationFindNetworkBoot(Image, &Network)) {
    Status = RunFromNetwork(Image, SystemTable, &Network, &Recorded, &Choices);
  } else if (EFI_ERROR(Status)) {
    BridgeError(u"BoardIdStick: cannot work on the volume the image was loaded from (%r)\n", Status);
  } else {
    Status = RunBridged(Image, SystemTable, &BootVolumeBacking, Argv, Argc, TRUE, &Recorded, &Choices);
  }
  if (!Recorded) {
    StationShowResult(FALSE, Status);
  }
  StationCountdownAndPowerOff(Choices.Countdown, Status, Status == EFI_SUCCESS ? 0 : Choices.FailSeconds);
  return Status;
}

} // namespace

extern "C" EFI_STATUS EFIAPI BoardIdStickMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibStartup(ImageHandle, SystemTable);
  const STARTED_BY By = HowStarted(ImageHandle);
  StationUseScreen(By == STARTED_BY::BootManager); // no shell: the verdict is read off the screen
  switch (By) {
    case STARTED_BY::LegacyShell:
      return RunUnderLegacyShell(ImageHandle, SystemTable);
    case STARTED_BY::UefiShell:
      return RunUnderUefiShell(ImageHandle, SystemTable);
    case STARTED_BY::BootManager:
      return RunFromBootManager(ImageHandle, SystemTable);
  }
  return EFI_UNSUPPORTED;
}
