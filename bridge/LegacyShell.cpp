// The legacy shell application and shell services interfaces, answered by a backing.
#include "bridge/Bridge.h"

#include "Library/Handle.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

// What answers the services while the interfaces are installed; null otherwise.
const LEGACY_SHELL_BACKING *Backing = nullptr;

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

// ---- The shell services, each answered by the backing ---------------------------------------

CHAR16 *EFIAPI BridgeProtocolName(const EFI_GUID *Protocol, VOID *) {
  if (Backing == nullptr || Protocol == nullptr) {
    return nullptr;
  }
  // The legacy contract hands out the name without a const; the caller only reads it.
  return const_cast<CHAR16 *>(Backing->ProtocolName(Protocol));
}

// The current directory of a device (null: the current device) as a pool string that the
// caller releases.
CHAR16 *EFIAPI BridgeCurrentDir(const CHAR16 *DeviceName) {
  const CHAR16 *Dir = Backing == nullptr ? nullptr : Backing->CurrentDir(DeviceName);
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
  if (Backing == nullptr || Name == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = Backing->NameToDevicePath(Name);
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

// The same test as the library's binding: the version-2 signature and a major version of 1 or more.
bool ServicesAcceptable(const VOID *Interface) {
  const auto *Services = (const SHELL_SERVICES_PROTOCOL *)Interface;
  return Services != nullptr && GuidsDiffer(&Services->V2Signature, &SHELL_SERVICES_V2_SIGNATURE) == 0 &&
         Services->MajorVersion >= 1;
}

} // namespace

VOID BridgeErrorV(const CHAR16 *Format, FORMAT_ARGS Args) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = LibSystemTable->StdErr ? LibSystemTable->StdErr : LibSystemTable->ConOut;
  if (Out == nullptr || Out->Mode == nullptr) {
    return;
  }
  ConsolePrintAt(CONSOLE_AT_CURSOR, 0, Out, Format, nullptr, Args);
}

EFI_STATUS BridgeInstallLegacyShell(EFI_HANDLE Target, const LEGACY_SHELL_BACKING *With,
                                    EFI_LOADED_IMAGE_PROTOCOL *Info, CHAR16 **Argv, UINTN Argc) {
  Backing = With;
  ShellApp = SHELL_APP_PROTOCOL{};
  ShellApp.ImageHandle = Target;
  ShellApp.Info = Info;
  ShellApp.Argv = Argv;
  ShellApp.Argc = Argc;
  FlagWord = 0;

  // In this order, undone in reverse when one fails.
  struct {
    const EFI_GUID *Guid;
    VOID *Interface;
  } const Interfaces[] = {{&SHELL_APP_PROTOCOL_GUID, &ShellApp},
                          {&SHELL_SERVICES_PROTOCOL_GUID, &ShellServices},
                          {&BRIDGE_SMBIOS_SEEN_TO_GUID, nullptr}};
  constexpr UINTN Count = sizeof Interfaces / sizeof Interfaces[0];
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Installed = 0;
  for (; Installed < Count; ++Installed) {
    Status = LibBootServices->InstallProtocolInterface(&Target, Interfaces[Installed].Guid, EFI_NATIVE_INTERFACE,
                                                       Interfaces[Installed].Interface);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    while (Installed-- > 0) {
      LibBootServices->UninstallProtocolInterface(Target, Interfaces[Installed].Guid, Interfaces[Installed].Interface);
    }
  }
  return Status;
}

VOID BridgeRemoveLegacyShell(EFI_HANDLE Target) {
  if (Target != nullptr && ShellApp.ImageHandle == Target) {
    LibBootServices->UninstallProtocolInterface(Target, &BRIDGE_SMBIOS_SEEN_TO_GUID, nullptr);
    LibBootServices->UninstallProtocolInterface(Target, &SHELL_SERVICES_PROTOCOL_GUID, &ShellServices);
    LibBootServices->UninstallProtocolInterface(Target, &SHELL_APP_PROTOCOL_GUID, &ShellApp);
  }
  ReleaseIssuedPaths();
  ShellApp = SHELL_APP_PROTOCOL{};
  // Every backing forgets, also one that was found for a run that never installed anything.
  UefiShellBacking.Forget();
  BootVolumeBacking.Forget();
  Backing = nullptr;
}

// Mirrors the binding's steps without their messages: the application interface on the image,
// then shell services on the image or, failing that, on any handle.
BOOLEAN BridgeLegacyShellBindable(EFI_HANDLE Image) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(Image, &SHELL_APP_PROTOCOL_GUID, &Interface))) {
    return FALSE;
  }
  Interface = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Image, &SHELL_SERVICES_PROTOCOL_GUID, &Interface)) &&
      ServicesAcceptable(Interface)) {
    return TRUE;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(LibLocateHandleList(ByProtocol, &SHELL_SERVICES_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; ++Index) {
    Interface = nullptr;
    Found = !EFI_ERROR(LibBootServices->HandleProtocol(Handles[Index], &SHELL_SERVICES_PROTOCOL_GUID, &Interface)) &&
            ServicesAcceptable(Interface);
  }
  ReleasePool(Handles);
  return Found;
}
