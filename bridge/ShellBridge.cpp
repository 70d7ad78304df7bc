// ShellBridge: runs a legacy shell application under a UEFI Shell 2.x by giving it the shell
// application and shell services interfaces it binds to, backed by the UEFI Shell 2.x protocol.
//
//   Shell> ShellBridge.efi BoardId.efi
//
// The bridge loads the image named on its command line, installs the two interfaces on the new
// image's handle, starts it, and returns its exit status as its own (so %lasterror% shows it).
#include "bridge/ShellBridge.h"

#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

// The UEFI Shell 2.x protocol that backs every service, found at start.
EFI_SHELL_PROTOCOL *Shell = nullptr;

// Flag word kept for the legacy application; it only reads it back.
UINT32 FlagWord = 0;

// Device paths handed out by ShellNameToDevicePath. The legacy contract says the caller never
// releases them, so the bridge keeps them and releases them when the application has ended.
EFI_DEVICE_PATH_PROTOCOL **IssuedPaths = nullptr;
UINTN IssuedCount = 0;
UINTN IssuedCapacity = 0;

bool KeepIssuedPath(EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (IssuedCount == IssuedCapacity) {
    const UINTN NewCapacity = IssuedCapacity == 0 ? 8 : IssuedCapacity * 2;
    auto **Grown = (EFI_DEVICE_PATH_PROTOCOL **)AllocatePool(NewCapacity * sizeof(EFI_DEVICE_PATH_PROTOCOL *));
    if (Grown == nullptr) {
      return false;
    }
    if (IssuedPaths != nullptr) {
      MoveBytes(Grown, IssuedPaths, IssuedCount * sizeof *Grown);
      ReleasePool(IssuedPaths);
    }
    IssuedPaths = Grown;
    IssuedCapacity = NewCapacity;
  }
  IssuedPaths[IssuedCount++] = Path;
  return true;
}

VOID ReleaseIssuedPaths() {
  for (UINTN Index = 0; Index < IssuedCount; ++Index) {
    ReleasePool(IssuedPaths[Index]);
  }
  if (IssuedPaths != nullptr) {
    ReleasePool(IssuedPaths);
  }
  IssuedPaths = nullptr;
  IssuedCount = IssuedCapacity = 0;
}

bool ShellHasGuidNames() { return Shell->MajorVersion > 2 || (Shell->MajorVersion == 2 && Shell->MinorVersion >= 1); }

// ---- The shell services, each backed by the UEFI Shell 2.x protocol ------------------------

CHAR16 *EFIAPI BridgeProtocolName(const EFI_GUID *Protocol, VOID *) {
  const CHAR16 *Name = nullptr;
  if (Shell == nullptr || Protocol == nullptr || !ShellHasGuidNames() || Shell->GetGuidName == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(Shell->GetGuidName(Protocol, &Name))) {
    return nullptr;
  }
  return (CHAR16 *)Name;
}

// The current directory of a device (null: the current device) as a pool string that the
// caller releases. The shell may answer "FS0:" for the root, without a closing backslash.
CHAR16 *EFIAPI BridgeCurrentDir(const CHAR16 *DeviceName) {
  if (Shell == nullptr) {
    return nullptr;
  }
  const CHAR16 *Dir = Shell->GetCurDir(DeviceName);
  if (Dir == nullptr) {
    return nullptr;
  }
  const UINTN Bytes = (WideStrLength(Dir) + 1) * sizeof(CHAR16);
  auto *Copy = (CHAR16 *)AllocatePool(Bytes);
  if (Copy != nullptr) {
    MoveBytes(Copy, Dir, Bytes);
  }
  return Copy;
}

EFI_STATUS EFIAPI BridgeBindHook() { return EFI_SUCCESS; }

EFI_STATUS EFIAPI BridgeSetFlagWord(UINT32 Word) {
  FlagWord = Word;
  return EFI_SUCCESS;
}

UINT32 EFIAPI BridgeGetFlagWord() { return FlagWord; }

// A device path for a shell path, also for a file that does not exist yet.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BridgeNameToDevicePath(const CHAR16 *Name) {
  if (Shell == nullptr || Name == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(Name);
  if (Path != nullptr && !KeepIssuedPath(Path)) {
    ReleasePool(Path);
    return nullptr;
  }
  return Path;
}

SHELL_SERVICES_PROTOCOL ShellServices = {
    {},      BridgeProtocolName, BridgeCurrentDir,  {}, SHELL_SERVICES_V2_SIGNATURE, 2, 0, nullptr, BridgeBindHook,
    nullptr, BridgeSetFlagWord,  BridgeGetFlagWord, {}, BridgeNameToDevicePath,
};

SHELL_APP_PROTOCOL ShellApp = {};

// ---- Messages ------------------------------------------------------------------------------

template <class... T> VOID BridgeError(const CHAR16 *Format, T... Values) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = LibSystemTable->StdErr ? LibSystemTable->StdErr : LibSystemTable->ConOut;
  if (Out == nullptr || Out->Mode == nullptr) {
    return;
  }
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  ConsolePrintAt(CONSOLE_AT_CURSOR, 0, Out, Format, nullptr, Pack.Args());
}

// Loads the image named by a shell path. A name without an extension is also tried with ".efi",
// as the shell does for commands.
EFI_STATUS LoadNamedImage(EFI_HANDLE Parent, const CHAR16 *Name, EFI_HANDLE *Child) {
  EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(Name);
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
  Path = Shell->GetDevicePathFromFilePath(WithExtension);
  ReleasePool(WithExtension);
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  Status = LibBootServices->LoadImage(FALSE, Parent, Path, nullptr, 0, Child);
  ReleasePool(Path);
  return Status;
}

// Loads, binds and starts the named image; the bridge's own state is reset by the caller.
EFI_STATUS RunBridged(EFI_HANDLE ImageHandle) {

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (EFI_ERROR(LibLocateProtocol(&EFI_SHELL_PROTOCOL_GUID, (VOID **)&Shell)) || Shell == nullptr ||
      EFI_ERROR(
          LibBootServices->HandleProtocol(ImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Parameters))) {
    Shell = nullptr;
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

  ShellApp.ImageHandle = Child;
  ShellApp.Info = Info;
  ShellApp.Argv = Parameters->Argv + 1;
  ShellApp.Argc = Parameters->Argc - 1;
  FlagWord = 0;

  Status = LibBootServices->InstallProtocolInterface(&Child, &SHELL_APP_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &ShellApp);
  if (!EFI_ERROR(Status)) {
    Status = LibBootServices->InstallProtocolInterface(&Child, &SHELL_SERVICES_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                       &ShellServices);
    if (EFI_ERROR(Status)) {
      LibBootServices->UninstallProtocolInterface(Child, &SHELL_APP_PROTOCOL_GUID, &ShellApp);
    }
  }
  if (EFI_ERROR(Status)) {
    LibBootServices->UnloadImage(Child);
    BridgeError(u"ShellBridge: cannot install the shell interfaces (%r)\n", Status);
    return Status;
  }

  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = LibBootServices->StartImage(Child, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    ReleasePool(ExitData);
  }

  LibBootServices->UninstallProtocolInterface(Child, &SHELL_SERVICES_PROTOCOL_GUID, &ShellServices);
  LibBootServices->UninstallProtocolInterface(Child, &SHELL_APP_PROTOCOL_GUID, &ShellApp);
  return Status;
}

} // namespace

extern "C" EFI_STATUS EFIAPI BridgeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibStartup(ImageHandle, SystemTable);
  const EFI_STATUS Status = RunBridged(ImageHandle);
  ReleaseIssuedPaths();
  ShellApp = SHELL_APP_PROTOCOL{};
  Shell = nullptr;
  return Status;
}
