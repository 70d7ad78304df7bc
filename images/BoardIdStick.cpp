// BoardIdStick: the application with the bridge inside it, one file for any UEFI Shell.
//
//   Shell> BoardIdStick.efi
//
// Under a shell that gives its images the legacy interfaces (an older shell, or ShellBridge) it
// runs the application as BoardId.efi does. Under a UEFI Shell 2.x it installs the two
// interfaces on its own image handle for the run and takes them away afterwards. Either way a
// 3.x-only SMBIOS table is given to the application through a 2.x entry point for the run.
#include "images/Images.h"

#include "app/BoardId.h"
#include "bridge/Bridge.h"

namespace {

// The application runs in this very image, so an Exit inside it would end the image before the
// configuration table is put back. Its only Exit is a failed shell binding: the table is adapted
// only when the binding will succeed, and otherwise the application ends with its own message
// on the firmware as it is. A bridge that started this image has seen to the table already.
EFI_STATUS RunApplication(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, BOOLEAN SeenTo) {
  if (SeenTo || !BridgeLegacyShellBindable(ImageHandle)) {
    return AppMain(ImageHandle, SystemTable);
  }
  const BOOLEAN Adapted = BridgeAdaptSmbios();
  const EFI_STATUS Status = AppMain(ImageHandle, SystemTable);
  if (Adapted) {
    BridgeRestoreSmbios();
  }
  return Status;
}

} // namespace

extern "C" EFI_STATUS EFIAPI BoardIdStickMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibStartup(ImageHandle, SystemTable);
  VOID *Interface = nullptr;
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(ImageHandle, &SHELL_APP_PROTOCOL_GUID, &Interface)) ||
      EFI_ERROR(BridgeFindUefiShell(ImageHandle, &Parameters))) {
    // The legacy interfaces are there already, or no shell at all started the image (the
    // application then says so itself).
    const BOOLEAN SeenTo =
        !EFI_ERROR(LibBootServices->HandleProtocol(ImageHandle, &BRIDGE_SMBIOS_SEEN_TO_GUID, &Interface));
    return RunApplication(ImageHandle, SystemTable, SeenTo);
  }

  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  LibBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info);
  EFI_STATUS Status = BridgeInstallLegacyShell(ImageHandle, Info, Parameters->Argv, Parameters->Argc);
  if (EFI_ERROR(Status)) {
    BridgeRemoveLegacyShell(nullptr);
    BridgeError(u"BoardIdStick: cannot install the shell interfaces (%r)\n", Status);
    return Status;
  }
  if (BridgeLegacyShellBindable(ImageHandle)) {
    Status = RunApplication(ImageHandle, SystemTable, FALSE);
  } else {
    BridgeError(u"BoardIdStick: cannot install the shell interfaces (%r)\n", EFI_NOT_FOUND);
    Status = EFI_NOT_FOUND;
  }
  BridgeRemoveLegacyShell(ImageHandle);
  return Status;
}
