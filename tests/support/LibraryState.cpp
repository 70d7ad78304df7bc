// Load-time values of every library global, restored between tests.
#include "Library/Init.h"
#include "Library/IO.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "app/BoardId.h"
#include "tests/support/LibraryState.h"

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
  // Application globals. The structure index is only forgotten here: a test that leaves
  // records behind has already failed the fixture's leak check.
  SmbiosEntryPoint = nullptr;
  StructureTableAddress = 0;
  LogThreshold = 2;
  LogAppendNewline = TRUE;
  StructureList = nullptr;
  StructureTableEnd = 0;
  StructureRanPastTableEnd = FALSE;
}
