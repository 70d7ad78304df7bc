// Load-time values of every library global, restored between tests.
#include "Library/Init.h"
#include "Library/IO.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "tests/support/LibraryState.h"

// Assigns the globals directly, without a library call, so it works before start-up as well as
// after. Pointers are only dropped, nothing is freed or closed, so release what they refer to
// first. A new library global needs its line here.
void ResetLibraryState() {
  LibInitialized = FALSE;
  LibSystemTable = nullptr;
  LibBootServices = nullptr;
  LibRuntimeServices = nullptr;
  LibPoolType = EfiBootServicesData;
  LibCollation = &BuiltinCollation;
  LibDebugMask = DEBUG_MASK_DEFAULT;
  LibCheckReporter = nullptr;
  LibShellApp = nullptr;
  LibShellServices = nullptr;
  LibOutputAborted = FALSE;
  LibOutputPaused = FALSE;
  LibDebugOut = nullptr;
  LibGuidShellServices = nullptr;
  LibPageMode = FALSE;
  LibPageBreakNewline = FALSE;
  LibPageRows = 0;
  LibPageColumns = 0;
  LibPageRowAfterPrompt = 0;
  LibPageRow = 0;
  LibPageColumn = 0;
}
