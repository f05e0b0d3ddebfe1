#pragma once
// The check that refuses container set-up on a kernel without the cgroup controllers the
// containers need.
#include <functional>
#include <set>
#include <string>

#include "commons/error.h"

namespace fg::worker {

// An operation without arguments that returns an error; the container factory holds the cgroup
// check in one.
using Validator = std::function<Status()>;

// Where the check looks; tests point it at files of their own.
struct CgroupCheckPaths {
  std::string ProcCgroups = "/proc/cgroups";
  std::string SelfCgroup = "/proc/self/cgroup";
};

// The controllers named in the process's cgroup file (every name of each line's second part).
Result<std::set<std::string>> mountedCgroups(const std::string& selfCgroupPath);

// Fails with "The kernel in use does NOT support cgroup" when the kernel has no cgroups, and
// with "The following cgroup subsystem is not mounted: devices" (or "subsystems are not
// mounted: devices, memory") when a required controller is missing.
Status validate(const CgroupCheckPaths& paths);
Status validate();

}  // namespace fg::worker
