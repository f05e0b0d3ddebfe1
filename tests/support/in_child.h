#pragma once
// Runs a check in a forked child, for checks that change the process for good (a system-call
// filter, a mount namespace).
#include <functional>
#include <string>

namespace fg::testing {

// Runs body in a forked child (ended after 30 s at the latest) and returns what it reports:
// empty means every check held. A child that does not end normally adds its wait status.
std::string InChild(const std::function<std::string()>& body);

}  // namespace fg::testing
