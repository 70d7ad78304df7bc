// Load-time values of every library global, restored between tests.
#include "Library/Init.h"
#include "Library/IO.h"
#include "Library/Misc.h"

void ResetLibraryState() {
  LibInitialized = FALSE;
  LibSystemTable = nullptr;
  LibBootServices = nullptr;
  LibRuntimeServices = nullptr;
  LibPoolType = EfiBootServicesData;
  LibDebugMask = DEBUG_MASK_DEFAULT;
  LibCheckReporter = nullptr;
  LibShellApp = nullptr;
  LibShellServices = nullptr;
  LibOutputAborted = FALSE;
  LibOutputPaused = FALSE;
  LibDebugOut = nullptr;
  LibGuidShellServices = nullptr;
}
