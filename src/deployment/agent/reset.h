#pragma once
// The reset of the core to an empty group: the deployed group file becomes "{}", and the user
// functions' artifacts, their logs and the state directory (group extracts, the device server's
// key and certificate, the system functions' databases) are removed. Downloaded models and the
// deployment's temporary files stay.
#include <functional>

#include "commons/error.h"

namespace fg::dir {
class DirLibrary;
}

namespace fg::deployment::agent {

// The four steps, in order; each can be replaced (tests).
struct Steps {
  std::function<Status()> resetGroupConfig;
  std::function<Status()> deleteUserLumos;
  std::function<Status()> deleteUserLogs;
  std::function<Status()> deleteUserState;
};

// The steps over the directory layout (which must outlive them).
Steps DefaultSteps(const dir::DirLibrary& lib);

// Runs the steps in order and stops at the first failure: "unable to reset group config",
// "unable to delete user lumos", "unable to delete user logs" or "unable to delete user state",
// each wrapping its cause.
Status Execute(const Steps& steps);

// Writes exactly the two bytes "{}" to path, truncating it (created 0644 when missing).
Status ResetGroupConfigFile(const std::string& path);

}  // namespace fg::deployment::agent
