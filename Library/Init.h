// Library start-up, shell binding, the library's global state and the failed-check report.
#pragma once

#include "efi/Uefi.h"

// Debug mask bits of DebugPrintMasked.
constexpr UINTN DEBUG_MASK_ERROR = 0x80000000;
constexpr UINTN DEBUG_MASK_NOTE = 0x40;
constexpr UINTN DEBUG_MASK_DEFAULT = DEBUG_MASK_ERROR;

extern BOOLEAN LibInitialized;
extern EFI_SYSTEM_TABLE *LibSystemTable;
extern EFI_BOOT_SERVICES *LibBootServices;
extern EFI_RUNTIME_SERVICES *LibRuntimeServices;
extern EFI_MEMORY_TYPE LibPoolType;
// The current Unicode collation interface: BuiltinCollation until start-up selects a firmware one.
extern EFI_UNICODE_COLLATION_PROTOCOL *LibCollation;
extern UINTN LibDebugMask;
extern CHECK_REPORT_PROTOCOL *LibCheckReporter;
extern SHELL_APP_PROTOCOL *LibShellApp;
extern SHELL_SERVICES_PROTOCOL *LibShellServices;

EFI_STATUS InitShellApp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID LibStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID ReportFailedCheck(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
CHAR16 *ShellCurrentDir(const CHAR16 *DeviceName);

// Argument checks. A failed check is reported with the module's source file name (each module
// defines LibModuleFile), the line and the condition's text, and the routine goes on; the
// result tells the routine whether it may use the argument. For example
//   LIB_CHECK_NOT_NULL(Guid1)
// reports "Guid1 != ((void *) 0)" when Guid1 is null and yields false.
// Deliberate, do not "fix": the check texts (the C-style null cast included) are matched byte for byte by their
// readers.
inline bool LibCheck(bool Held, const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  if (!Held) {
    ReportFailedCheck(FileName, LineNumber, Description);
  }
  return Held;
}
#define LIB_CHECK(Cond, Text) LibCheck((Cond), LibModuleFile, __LINE__, Text)
#define LIB_CHECK_NOT_NULL(Ptr) LIB_CHECK((Ptr) != nullptr, #Ptr " != ((void *) 0)")
