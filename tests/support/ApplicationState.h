// The application's globals, put back between the runs of application code.
#pragma once

#include "tests/support/LibraryState.h"

// Puts every application global back to its load-time value, and the library's too
// (ResetLibraryState): application code always runs on the library.
void ResetApplicationState();
