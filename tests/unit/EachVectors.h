// Runs a check once with each kind of vector instructions the word matcher may pass over text
// with on this machine, none included, and leaves the machine's best in use after.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/WordMatcher.h"

template <class TCheck>
void ForEachVectors(TCheck check) {
  using TVectors = TWordMatcher::TVectors;
  const TVectors best = TWordMatcher::BestVectors();
  for (int v = 0; v <= static_cast<int>(best); ++v) {
    TWordMatcher::UseVectors(static_cast<TVectors>(v));
    SCOPED_TRACE("vector instructions, kind " + std::to_string(v));
    check();
    if (testing::Test::HasFatalFailure()) break;
  }
  TWordMatcher::UseVectors(best);
}
