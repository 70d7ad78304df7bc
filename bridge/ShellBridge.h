// ShellBridge entry point: runs a legacy shell application under a UEFI Shell 2.x.
#pragma once

#include "efi/Uefi.h"

extern "C" EFI_STATUS EFIAPI BridgeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
