// Entry points of the two images built on the bridge library.
#pragma once

#include "efi/Uefi.h"

// ShellBridge.efi IMAGE [ARGS...]: runs a legacy shell application under a UEFI Shell 2.x.
extern "C" EFI_STATUS EFIAPI ShellBridgeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// BoardIdStick.efi: the application with the bridge inside it, started directly from any shell.
extern "C" EFI_STATUS EFIAPI BoardIdStickMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
