// The test fixture: a fresh simulated firmware and library state for every test, and the checks
// that every test passes at its end (no pool block leaked, no file handle left open).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/Sim.h"

// Puts every library (and application) global back to its load-time value.
void ResetLibraryState();

class SimTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the library's start-up against the simulated firmware (tables, pool type, debug mask).
  void StartLibrary();

  // Text helpers.
  static std::string Utf8(const std::u16string &Text);
  static std::string Utf8(const CHAR16 *Text);

  // Set to false by a test that leaves blocks on purpose (it then frees them itself).
  bool CheckLeaks = true;
  sim::Firmware Fw;
};
