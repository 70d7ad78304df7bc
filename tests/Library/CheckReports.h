// Helpers of the foundation tests: failed argument checks recorded by the simulated reporter.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Sim.h"

// Expressions of the checks recorded since Mark (an earlier FailedChecks().size()), in order;
// every one of them must name File and a line. The caller compares them with the ones it
// provoked, so they are marked expected for the end-of-test check.
inline std::vector<std::string> ChecksSince(sim::Firmware &Fw, size_t Mark, const std::string &File) {
  std::vector<std::string> Expressions;
  const auto &Checks = Fw.FailedChecks();
  for (size_t Index = Mark; Index < Checks.size(); ++Index) {
    EXPECT_EQ(Checks[Index].File, File);
    EXPECT_NE(Checks[Index].Line, 0u);
    Expressions.push_back(Checks[Index].Expression);
  }
  Fw.MarkChecksExpected(Mark);
  return Expressions;
}

using Expressions = std::vector<std::string>;
