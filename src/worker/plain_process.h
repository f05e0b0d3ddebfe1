#pragma once
// Plain-process workers: a function that runs on the host, without a container, under the user
// and groups its run configuration names.
//
// A plain process is started as an init ("/proc/self/exe plainProcessInit <uid> <program>
// <args...>", the worker's command) that already has the function's group and supplementary
// groups, working directory, log descriptors, a new session with a pseudo-terminal as its
// controlling terminal, but still the daemon's own user. The init changes its user to the
// function's uid and replaces itself with the function's program, which keeps all of the above
// and the pid. A change of user or an exec that fails writes "setuid returned error: <reason>"
// or "exec returned error: <reason>" to standard error (the function's ERROR pipe) and ends the
// process with status 2; the start itself has succeeded.
//
// The worker does the init's two steps in the spawner's child itself, in place of executing the
// daemon's program (an Exec step prepared with the program's arguments and environment before
// the start), which saves an exec of the large daemon. The daemon's "plainProcessInit" mode
// (InitPlainProcess) does the same as a program of its own: it runs as root, so it must not run
// with anything the function chose: it is started with an empty environment, and the function's
// environment travels on descriptor 7 (a sealed memory file of NUL-terminated entries), which
// the init reads and closes before its exec. Either way a deployed LD_PRELOAD or similar only
// ever reaches the function's own program, which runs as the function's user.
//
// A system function's program is executed from its protected in-memory copy instead of its file
// (worker/system_program.h), which the child holds on descriptor 7 until the exec closes it. A
// user function's program (a binary) is executed by its path in a mount namespace of the
// process's own where an execute-only copy is bound over that path (a script's interpreter's
// copy over the interpreter's path); the stream processor's
// launcher gets its Java runtimes ("java", "java8" on its PATH) bound the same way. Either way the
// process is non-dumpable from its exec on (worker/system_program.h).
//
// Descriptors of the function's program: 0 the pseudo-terminal's slave end, 1 INFO, 2 ERROR,
// 3 DEBUG, 4 WARN, 5 FATAL, 6 TRACE (the write ends of its log pipes); nothing else.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "commons/task_group.h"
#include "process/reaper.h"
#include "registry/function_config.h"
#include "worker/factory.h"
#include "worker/log_pipes.h"
#include "worker/worker_model.h"

namespace fg::group::model {
struct GroupConfig;
}
namespace fg::dir {
class DirLibrary;
}

namespace fg::worker {

// The first argument that makes the daemon a plain-process init.
inline constexpr std::string_view kPlainProcessInitArg = "plainProcessInit";
// Where the init finds the function's environment.
inline constexpr int kInitEnvFd = 7;
// The model resources a plain process gets linked into its resource directory.
inline constexpr std::string_view kMLModelResourceType = "ML_MODEL_STORIX_OBJECT";
// The destruction time-out used when a function gives none.
inline constexpr std::chrono::milliseconds kDefaultDestructionTimeout{10000};

// What the plain-process factory is made from.
struct PlainProcessFactoryDeps {
  // The core's region, in every function's environment.
  std::string region;
  std::shared_ptr<const group::model::GroupConfig> group;
  std::shared_ptr<process::Reaper> reaper;
  // The layout: each worker's resource directory lies below its LumoWriteDir.
  std::shared_ptr<const dir::DirLibrary> dirs;
  WorkerProcessDeps process;
  // The program of the worker's command, the init (always given "/proc/self/exe" as argument 0);
  // the start does the init's work in the spawner's child and names this program in its errors.
  std::string initProgram = "/proc/self/exe";
};

// Makes plain-process workers; its set-up and tear-down do nothing. Each newWorkerProcess gives
// a worker process that has not started: its resource directory, pipes, log readers and
// pseudo-terminal are made, its environment is set. A failure leaves nothing behind.
std::shared_ptr<WorkerProcessFactory> NewPlainProcessFactory(PlainProcessFactoryDeps deps);

// The body of the init, given the whole argument list (argument 0 included). Never returns:
// it replaces the process image, or writes its failure to standard error (the function's ERROR
// pipe) and ends the process with status 2.
[[noreturn]] void InitPlainProcess(int argc, char** argv);

// Ends a worker process: SIGTERM, then SIGKILL one time-out later, each followed by a wait of up
// to the time-out for the process's end; runs the process's cleanup on every way out but one.
// Gives up two time-outs after it began ("process %d did not stop"), and then leaves the
// cleanup to the process's end (the wait left running) or to a later destroy. Shared by plain and container workers. The wait runs on a task
// of the group, which outlives a destroy that gave up on it; without a thread the end is watched
// for on the calling thread.
// A process that outlives the SIGTERM's time-out is killed with a WARN line that names it by
// owner (its function and worker).
struct ProcessOwner {
  std::string funcZrn;
  std::string workerId;
};
Status destroyProcess(const std::shared_ptr<WorkerProcess>& process, std::chrono::milliseconds timeout,
                      commons::TaskGroup& tasks, const ProcessOwner& owner = {});
// Receives the process's end from its queue (none when another receiver got it first), then
// runs the process's cleanup.
std::pair<std::optional<process::ProcessState>, std::optional<Error>> waitProcess(
    WorkerProcess& process, const std::shared_ptr<process::ExitChan>& endQueue);

// A token as it may appear in a log: its length in asterisks.
std::string maskToken(std::string_view token);

}  // namespace fg::worker
