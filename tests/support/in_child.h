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
// Only the calling thread comes along into the child: body makes what it uses there, and uses
// nothing whose threads stay here (a server, a task group, the real clock's timers) nor a lock
// they may hold. A case that needs those runs alone instead (RunAlone below).
ChildEnd RunInChild(const std::function<void(int fd)>& body, const std::function<void(pid_t)>& started = {},
                    unsigned limitSeconds = 20);

// A case that changes its process for good and whose objects start threads (timers, task
// groups) cannot run in a fork of the test program, where threads of earlier cases may hold
// locks: it runs in a fresh run of this program instead, with only that case selected.
// RunAlone(name) runs "Suite.Case" so, in a process group of its own that is killed when the run
// ends (after limitSeconds at the latest), and returns empty when that case ran and passed, else
// the run's status and output; RunningAlone() tells the case it is that run.
std::string RunAlone(const std::string& testName, unsigned limitSeconds = 60);
bool RunningAlone();

// Runs body in a forked child (ended after 30 s at the latest) and returns what it reports:
// empty means every check held. A child that does not end normally adds its wait status.
std::string InChild(const std::function<std::string()>& body, unsigned limitSeconds = 30);

// As InChild, the child first entering a mount namespace of its own (private propagation) with
// hostsFile bound over /etc/hosts, so names resolve as that file says for the child alone, never
// the host's, as the e2e daemon and the proxy peers are started. The file may be written while
// the child runs (in place: the bind follows the file, not its name). Needs root.
// The child's part, for a program that is one such child itself (it must have no threads yet):
// the calling process enters the namespace. Empty on success, else what failed.
std::string EnterHostsNamespace(const std::string& hostsFile);
std::string InChildWithHosts(const std::string& hostsFile, const std::function<std::string()>& body,
                             unsigned limitSeconds = 30);

// As InChild, the child first entering a mount namespace of its own (private propagation) with
// a tmpfs of sizeKiB KiB mounted on dir (an existing directory): a disk the child can fill for
// itself alone, gone with the child. Needs root.
std::string InChildWithSmallDisk(const std::string& dir, unsigned sizeKiB, const std::function<std::string()>& body,
                                 unsigned limitSeconds = 30);
// Fills the file system that holds dir with the file "<dir>/filler" until a write fails; returns
// the file's path (removing it gives the room back), or an empty one when it cannot be made.
std::string FillDisk(const std::string& dir);

}  // namespace fg::testing
