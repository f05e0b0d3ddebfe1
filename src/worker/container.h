#pragma once
// Container workers: one function per container, with its own pid, IPC, UTS, user and mount
// namespaces, a cgroup with its memory limit and device rules, and a root file system that is an
// overlay of the host's root with a private writable layer.
//
// A worker's mounts are made on a dedicated operating-system thread that has left the daemon's
// mount namespace for a private one, and the container's first process is started from that
// thread, so it inherits those mounts while the rest of the daemon never sees them. The thread
// returns to the daemon's namespace afterwards; the private namespace lives on in the container
// and ends with its last member.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/chan.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "sandbox/mount_helpers.h"

namespace fg::worker {

// The first argument that makes the daemon a container's init.
inline constexpr std::string_view kContainerInitArg = "containerInit";
// MS_REC | MS_PRIVATE: nothing mounted in a private namespace propagates back to the host.
inline constexpr unsigned long kMountRecursivePrivate = 0x44000;
// The kind tag of an error of the runtime layer met while destroying a container.
inline constexpr ErrorKind kSandboxError{"sandboxError"};

// Wraps an error of the runtime layer; the text stays the wrapped error's.
Error sandboxError(const Error& cause);

// A queue without buffer that carries at most one error and is then closed: closed without a
// value means the operation succeeded.
using MountNsResult = commons::Chan<Error>;

// Runs op on a new operating-system thread that first leaves the daemon's mount namespace for a
// private copy of it (all mounts private and recursive), then returns to the daemon's namespace.
// Failing to return ends the daemon (FATAL, status 1): the thread would otherwise serve others
// with a foreign view of the file system. An exception op lets out is its error. The caller
// takes exactly one result from the queue. The thread is a task of tasks, which must be a group
// without idle time: the thread keeps a file-system context of its own, so it ends with the work
// and never serves another task.
std::shared_ptr<MountNsResult> runInsideNewMountNamespace(commons::TaskGroup& tasks, std::function<Status()> op);

// Unshares the calling thread's mount namespace and makes every mount in it private and
// recursive.
Status enterNewMountNamespace();

// Binds every host block-device mount (major number not 0, with an entry "/dev/block/M:m") other
// than "/" and "/boot" read-only and private at the same path below root, with the host mount's
// own flags. The first failure ends it.
Status MountAllBlockDevices(const std::string& root, const sandbox::Mounts& mounts);

// The container worker and its factory are in container_internal.h; newLumoContainerFactory, the
// daemon's maker of that factory, is declared in worker/factory.h.

}  // namespace fg::worker
