// ShellBridge: runs a legacy shell application under a UEFI Shell 2.x by giving it the shell
// application and shell services interfaces it binds to, backed by the UEFI Shell 2.x protocol.
//
//   Shell> ShellBridge.efi BoardId.efi
//
// The bridge loads the image named on its command line, installs the two interfaces on the new
// image's handle, starts it, and returns its exit status as its own (so %lasterror% shows it).
// On firmware that publishes only an SMBIOS 3.x entry point, the image also finds a 2.x entry
// point for the same table while it runs.
#include "images/Images.h"

#include "Library/Mem.h"
#include "bridge/Bridge.h"

namespace {

// Loads the image named by a shell path. A name without an extension is also tried with ".efi",
// as the shell does for commands.
EFI_STATUS LoadNamedImage(EFI_HANDLE Parent, const CHAR16 *Name, EFI_HANDLE *Child) {
  EFI_DEVICE_PATH_PROTOCOL *Path = BridgeUefiShell()->GetDevicePathFromFilePath(Name);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Path != nullptr) {
    Status = LibBootServices->LoadImage(FALSE, Parent, Path, nullptr, 0, Child);
    ReleasePool(Path);
  }
  if (Status != EFI_NOT_FOUND) {
    return Status;
  }
  bool HasDot = false;
  for (const CHAR16 *Char = Name; *Char != 0; ++Char) {
    if (*Char == u'.') {
      HasDot = true;
    } else if (*Char == u'\\' || *Char == u':') {
      HasDot = false;
    }
  }
  if (HasDot) {
    return Status;
  }
  CHAR16 *WithExtension = FormatToPool(u"%s.efi", Name);
  if (WithExtension == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Path = BridgeUefiShell()->GetDevicePathFromFilePath(WithExtension);
  ReleasePool(WithExtension);
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  Status = LibBootServices->LoadImage(FALSE, Parent, Path, nullptr, 0, Child);
  ReleasePool(Path);
  return Status;
}

struct CHILD_RUN {
  EFI_HANDLE Child;
  UINTN ExitDataSize;
  CHAR16 *ExitData;
};

EFI_STATUS StartChild(VOID *Context) {
  auto *Run = (CHILD_RUN *)Context;
  return LibBootServices->StartImage(Run->Child, &Run->ExitDataSize, &Run->ExitData);
}

// Loads, binds and starts the named image; the bridge's own state is reset by the caller.
EFI_STATUS RunBridged(EFI_HANDLE ImageHandle) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (EFI_ERROR(BridgeFindUefiShell(ImageHandle, &Parameters))) {
    BridgeError(u"ShellBridge: no UEFI Shell 2.x found\n");
    return EFI_UNSUPPORTED;
  }
  if (Parameters->Argc < 2) {
    BridgeError(u"ShellBridge: usage: ShellBridge IMAGE [ARGS...]\n");
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *ImageName = Parameters->Argv[1];

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = LoadNamedImage(ImageHandle, ImageName, &Child);
  if (Status == EFI_NOT_FOUND) {
    BridgeError(u"ShellBridge: %s: not found\n", ImageName);
    return Status;
  }
  if (EFI_ERROR(Status)) {
    BridgeError(u"ShellBridge: %s: not an EFI application (%r)\n", ImageName, Status);
    return Status;
  }

  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  Status = LibBootServices->HandleProtocol(Child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info);
  if (EFI_ERROR(Status) || Info->ImageCodeType != EfiLoaderCode) {
    // Drivers load with a boot or runtime services code type; only applications are started.
    LibBootServices->UnloadImage(Child);
    BridgeError(u"ShellBridge: %s: not an EFI application\n", ImageName);
    return EFI_UNSUPPORTED;
  }

  Status = BridgeInstallLegacyShell(Child, &UefiShellBacking, Info, Parameters->Argv + 1, Parameters->Argc - 1);
  if (EFI_ERROR(Status)) {
    LibBootServices->UnloadImage(Child);
    BridgeError(u"ShellBridge: cannot install the shell interfaces (%r)\n", Status);
    return Status;
  }

  // The child runs in an image of its own: whatever way it ends, control comes back here, and
  // the configuration table is put back before the bridge returns.
  CHILD_RUN Run = {Child, 0, nullptr};
  Status = BridgeRunAdapted(StartChild, &Run);
  if (Run.ExitData != nullptr) {
    ReleasePool(Run.ExitData);
  }
  BridgeRemoveLegacyShell(Child);
  return Status;
}

} // namespace

extern "C" EFI_STATUS EFIAPI ShellBridgeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibStartup(ImageHandle, SystemTable);
  const EFI_STATUS Status = RunBridged(ImageHandle);
  BridgeRemoveLegacyShell(nullptr);
  return Status;
}
