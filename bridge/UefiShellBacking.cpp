// The legacy shell services answered by the UEFI Shell 2.x protocol of the shell that started the image.
#include "bridge/Bridge.h"

#include "Library/Handle.h"

namespace {

// The UEFI Shell 2.x protocol, found at start.
EFI_SHELL_PROTOCOL *Shell = nullptr;

// GetGuidName came with version 2.1 of the protocol.
bool ShellHasGuidNames() { return Shell->MajorVersion > 2 || (Shell->MajorVersion == 2 && Shell->MinorVersion >= 1); }

// The shell answers "FS0:" for the root, without a closing backslash.
const CHAR16 *ShellCurrentDir(const CHAR16 *DeviceName) {
  return Shell == nullptr ? nullptr : Shell->GetCurDir(DeviceName);
}

EFI_DEVICE_PATH_PROTOCOL *ShellNameToPath(const CHAR16 *Name) {
  return Shell == nullptr ? nullptr : Shell->GetDevicePathFromFilePath(Name);
}

const CHAR16 *ShellProtocolName(const EFI_GUID *Protocol) {
  const CHAR16 *Name = nullptr;
  if (Shell == nullptr || !ShellHasGuidNames() || Shell->GetGuidName == nullptr ||
      EFI_ERROR(Shell->GetGuidName(Protocol, &Name))) {
    return nullptr;
  }
  return Name;
}

VOID ForgetShell() { Shell = nullptr; }

} // namespace

const LEGACY_SHELL_BACKING UefiShellBacking = {ShellCurrentDir, ShellNameToPath, ShellProtocolName, ForgetShell};

EFI_STATUS BridgeFindUefiShell(EFI_HANDLE Image, EFI_SHELL_PARAMETERS_PROTOCOL **Parameters) {
  *Parameters = nullptr;
  if (EFI_ERROR(LibLocateProtocol(&EFI_SHELL_PROTOCOL_GUID, (VOID **)&Shell)) || Shell == nullptr ||
      EFI_ERROR(LibBootServices->HandleProtocol(Image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)Parameters)) ||
      *Parameters == nullptr) {
    Shell = nullptr;
    *Parameters = nullptr;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_SHELL_PROTOCOL *BridgeUefiShell() { return Shell; }
