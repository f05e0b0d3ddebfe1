#pragma once
// The deployment agent as the deployment shadow drives it: apply one deployment, reset the core
// to an empty group, and replace the daemon's process after a finished deployment. The shadow
// calls these from its run-loop task only, one at a time.
#include <string>

#include "commons/error.h"

namespace fg::deployment::agent {

class Agent {
 public:
  virtual ~Agent() = default;
  // Downloads and starts the deployment's group; the error's text becomes the failure's status
  // message.
  virtual Status Deploy(const std::string& deploymentId, const std::string& groupId) = 0;
  // Stops the functions, empties the group, removes the user functions with their logs and
  // state, and starts the system functions again.
  virtual Status Reset() = 0;
  // Stops the functions and re-executes the daemon; returns only when that failed (the agent
  // logs it). reason: the deployment id, or the reason of a reset.
  virtual void RestartDaemon(const std::string& reason) = 0;
};

}  // namespace fg::deployment::agent
