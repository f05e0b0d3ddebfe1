#pragma once
// Runs a check in a forked child, for checks that change the process for good (a system-call
// filter, a mount namespace).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace fg::testing {

struct ChildEnd {
  int status = -1;  // the wait status
  std::string out;  // what the child wrote to the descriptor it was given
  std::chrono::milliseconds took{};
};

// Runs body(descriptor) in a forked child that ends with status 0 when body returns and is
// ended after limitSeconds at the latest; reads what it writes to the descriptor until it (and
// whatever inherited the descriptor) ends. started, when given, runs in the parent with the
// child's pid.
ChildEnd RunInChild(const std::function<void(int fd)>& body, const std::function<void(pid_t)>& started = {},
                    unsigned limitSeconds = 20);

// Runs body in a forked child (ended after 30 s at the latest) and returns what it reports:
// empty means every check held. A child that does not end normally adds its wait status.
std::string InChild(const std::function<std::string()>& body);

}  // namespace fg::testing
