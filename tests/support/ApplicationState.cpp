// Load-time values of every application global, restored between runs of application code.
#include "tests/support/ApplicationState.h"

#include "app/BoardId.h"

void ResetApplicationState() {
  ResetLibraryState();
  // The structure index is only forgotten here: a test that leaves records behind has already
  // failed the fixture's leak check.
  SmbiosEntryPoint = nullptr;
  StructureTableAddress = 0;
  LogThreshold = 2;
  LogAppendNewline = TRUE;
  StructureList = nullptr;
  StructureTableEnd = 0;
  StructureRanPastTableEnd = FALSE;
}
