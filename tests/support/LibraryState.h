// The library's globals, put back between tests, fuzz inputs and benchmark runs.
#pragma once

// Puts every library global back to its load-time value.
void ResetLibraryState();
