// Library start-up, binding to the shell's two interfaces, the global state and failed-check reports.
#include "Library/Init.h"

#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"

// The globals live for the whole run and are never released. All of them are constant-initialised,
// so the firmware image needs no start-up code to set them.
BOOLEAN LibInitialized = FALSE;
EFI_SYSTEM_TABLE *LibSystemTable = nullptr;
EFI_BOOT_SERVICES *LibBootServices = nullptr;
EFI_RUNTIME_SERVICES *LibRuntimeServices = nullptr;
EFI_MEMORY_TYPE LibPoolType = EfiBootServicesData;
EFI_UNICODE_COLLATION_PROTOCOL *LibCollation = &BuiltinCollation;
UINTN LibDebugMask = DEBUG_MASK_DEFAULT;
CHECK_REPORT_PROTOCOL *LibCheckReporter = nullptr;
SHELL_APP_PROTOCOL *LibShellApp = nullptr;
SHELL_SERVICES_PROTOCOL *LibShellServices = nullptr;

// Bit of the shell's flag word that InitShellApp clears once bound.
static constexpr UINT32 SHELL_FLAG_CLEARED_ON_BIND = 0x2;

// The platform's start-up hook; this platform needs none.
static VOID PlatformStartupHook(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
}

// Reads "EFIDebug" into LibDebugMask. The 8-byte buffer starts zeroed so that a variable of fewer
// than 8 bytes gives 0 in the bytes the firmware did not fill: 2 bytes 0x40 0x00 read as 0x40.
// A missing variable, or one larger than 8 bytes (EFI_BUFFER_TOO_SMALL), leaves the mask alone:
// a fixed contract of the start-up, unlike the read before each debug message
// (RefreshDebugMaskForMessage in IO.cpp), which falls back to the default and takes 8 bytes of a
// longer variable.
static VOID ReadDebugMaskAtStartup() {
  UINT8 Bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  UINTN DataSize = sizeof(Bytes);
  UINT32 Attributes = 0;
  const EFI_STATUS Status =
      LibRuntimeServices->GetVariable(u"EFIDebug", &DEBUG_MASK_VARIABLE_GUID, &Attributes, &DataSize, Bytes);
  if (EFI_ERROR(Status)) {
    return;
  }
  UINT64 Mask = 0;
  for (UINTN Index = sizeof(Bytes); Index > 0; --Index) {
    Mask = (Mask << 8) | Bytes[Index - 1];
  }
  LibDebugMask = Mask;
}

VOID LibStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The first call fixes the tables and the pool type for the rest of the run; later calls
  // (even with another system table) leave them alone.
  if (!LibInitialized) {
    LibInitialized = TRUE;
    LibSystemTable = SystemTable;
    LibBootServices = SystemTable->BootServices;
    LibRuntimeServices = SystemTable->RuntimeServices;
    if (ImageHandle != nullptr) {
      EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
      const EFI_STATUS Status =
          LibBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&LoadedImage);
      if (!EFI_ERROR(Status) && LoadedImage != nullptr) {
        LibPoolType = LoadedImage->ImageDataType;
      }
    }
    PlatformStartupHook(ImageHandle, SystemTable);
  }

  // A firmware collation interface for the platform language, tried until one has been
  // selected. Without one the built-in interface stays, which is all the library needs, so the
  // status is of no further use here.
  if (ImageHandle != nullptr && LibCollation == &BuiltinCollation) {
    LibSelectCollation(ImageHandle);
  }

  ReadDebugMaskAtStartup();

  // LibLocateProtocol clears LibCheckReporter first, so it stays null when no handle carries one.
  LibLocateProtocol(&CHECK_REPORT_PROTOCOL_GUID, (VOID **)&LibCheckReporter);
}

// An acceptable shell services interface carries the version-2 signature and a major version of
// at least 1; the minor version sets no condition (1.0 passes, 0.9 fails).
static bool ShellServicesAcceptable(const SHELL_SERVICES_PROTOCOL *Services) {
  return GuidsDiffer(&Services->V2Signature, &SHELL_SERVICES_V2_SIGNATURE) == 0 && Services->MajorVersion >= 1;
}

// Reports a failed binding and ends the image. Exit does not return on firmware; should it return
// anyway (a broken firmware, or a host run without a starter), the caller passes the failing
// status back instead of going on unbound.
static EFI_STATUS EndUnbound(EFI_HANDLE ImageHandle, EFI_STATUS Status, const CHAR8 *Message) {
  LibShellServices = nullptr;
  DebugPrintMasked(DEBUG_MASK_ERROR, Message);
  LibBootServices->Exit(ImageHandle, Status, 0, nullptr);
  return Status;
}

static constexpr CHAR8 NotFromShellMessage[] = "InitShellApp: Application not started from Shell\n";
static constexpr CHAR8 NoShellServicesMessage[] = "InitShellApp: Shell environment interfaces not found\n";

// Finds the first acceptable shell services interface over all handles, in the list's order.
// LibShellServices only ever holds an accepted interface; a candidate that fails the version
// test is never stored.
static EFI_STATUS SearchShellServices(EFI_HANDLE ImageHandle) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  const EFI_STATUS Status =
      LibLocateHandleList(ByProtocol, &SHELL_SERVICES_PROTOCOL_GUID, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return EndUnbound(ImageHandle, Status, NoShellServicesMessage);
  }
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    SHELL_SERVICES_PROTOCOL *Candidate = nullptr;
    if (EFI_ERROR(
            LibBootServices->HandleProtocol(Handles[Index], &SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&Candidate))) {
      continue;
    }
    if (Candidate != nullptr && ShellServicesAcceptable(Candidate)) {
      LibShellServices = Candidate;
      break;
    }
  }
  ReleasePool(Handles);
  if (LibShellServices == nullptr) {
    return EndUnbound(ImageHandle, EFI_NOT_FOUND, NoShellServicesMessage);
  }
  return EFI_SUCCESS;
}

EFI_STATUS InitShellApp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibStartup(ImageHandle, SystemTable);

  EFI_STATUS Status = LibBootServices->HandleProtocol(ImageHandle, &SHELL_APP_PROTOCOL_GUID, (VOID **)&LibShellApp);
  if (EFI_ERROR(Status)) {
    LibShellApp = nullptr;
    return EndUnbound(ImageHandle, Status, NotFromShellMessage);
  }

  LibShellServices = nullptr;
  SHELL_SERVICES_PROTOCOL *OnImage = nullptr;
  Status = LibBootServices->HandleProtocol(ImageHandle, &SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&OnImage);
  if (!EFI_ERROR(Status) && OnImage != nullptr && ShellServicesAcceptable(OnImage)) {
    LibShellServices = OnImage;
  } else {
    Status = SearchShellServices(ImageHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  LibShellServices->ShellBindHook();
  // Clear only bit 1 of the 32-bit word: 0xFFFFFFFF goes back as 0xFFFFFFFD, 0x5 as 0x5.
  const UINT32 FlagWord = LibShellServices->ShellGetFlagWord();
  LibShellServices->ShellSetFlagWord(FlagWord & ~SHELL_FLAG_CLEARED_ON_BIND);
  return EFI_SUCCESS;
}

VOID ReportFailedCheck(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  if (LibCheckReporter != nullptr) {
    LibCheckReporter->ReportFailedCheck(LibCheckReporter, FileName, LineNumber, Description);
  }
}

// Forwards to the bound shell. Before a successful InitShellApp there is no shell to ask; the
// result is then null rather than a call through a null interface.
CHAR16 *ShellCurrentDir(const CHAR16 *DeviceName) {
  if (LibShellServices == nullptr) {
    return nullptr;
  }
  return LibShellServices->ShellCurrentDir(DeviceName);
}
