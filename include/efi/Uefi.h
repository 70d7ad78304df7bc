// Everything the firmware contract defines, in one include.
#pragma once

#include "efi/Base.h"
#include "efi/SystemTable.h"
#include "efi/Protocols.h"
#include "efi/Graphics.h"
#include "efi/Shell.h"
#include "efi/Smbios.h"
