// The GoogleTest side of waiting.h: a call that overran its deadline fails the test program.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/waiting.h"

namespace fg::testing {

void EndProgramAfterDeadline(const char* what) {
  ADD_FAILURE() << what;
  std::_Exit(1);
}

}  // namespace fg::testing
