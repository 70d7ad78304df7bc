// The test fixture: a fresh simulated firmware and library state for every test, and the
// firmware's end-of-run check (sim::Firmware::Problems) after every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/Sim.h"
#include "tests/support/LibraryState.h"

// One test failure for every fault of sim::Firmware::Problems().
void ExpectNoProblems(const sim::Firmware &Fw);

class SimTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the library's start-up against the simulated firmware (tables, pool type, debug mask).
  void StartLibrary();

  // Text helpers.
  static std::string Utf8(const std::u16string &Text);
  static std::string Utf8(const CHAR16 *Text);

  sim::Firmware Fw;
};
