// Waiting for an event, with an optional timeout.
#pragma once

#include "efi/Uefi.h"

// Timeout in 100 ns units; 0 waits without a limit. EFI_TIMEOUT when the time ran out first.
EFI_STATUS WaitForEventOrTimeout(EFI_EVENT WaitEvent, UINT64 Timeout);
