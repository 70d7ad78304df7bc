// The library's and the application's globals, put back between tests, fuzz inputs and benchmark runs.
#pragma once

// Puts every library (and application) global back to its load-time value.
void ResetLibraryState();
