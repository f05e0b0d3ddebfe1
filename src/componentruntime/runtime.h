#pragma once
// The frame every system component of Sysparts runs on. A component hands its work handler to
// ServeWork, which runs it on a runtime of its own; the runtime connects to the daemon
// (IPC_SOCK_FILE, with the worker token; the process's component connection, which the component's
// client shares), reports the component's initialisation, and then one work task fetches one item
// at a time, calls Handle and posts its output (or its error, as the function error "Handled")
// until the process receives SIGTERM. From SIGTERM on, the process ends within a short grace (2 s)
// whatever its stop still waits on: a clean-up that has not finished by then is cut short with a
// WARN line, well before the daemon would kill the component. Meanwhile the thread that called
// StartWork reads the connection's replies (ipcclient::Client::ReadRepliesUntil): an idle component
// holds that thread and the work task, and no reader task of its own. Fetch and post failures are
// retried (at most 10 attempts and 3 s of waiting in a row); past that the process ends with a
// FATAL "function timed out" and status 1, as it does when the IPC connection is lost.
//
// Lines go to the logger named by MY_FUNCTION_ZRN.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "ipcclient/client.h"
#include "ipcwire/client_context.h"

namespace fg::componentruntime {

// What a handler learns about the item it handles.
class Context {
 public:
  virtual ~Context() = default;
  // The item's invocation id.
  virtual const std::string& ZanthRequestId() const = 0;
  // The item's parsed client context (empty when it had none or it did not parse).
  virtual const ipcwire::ClientContext& ClientContext() const = 0;
  // The component's own function ZRN.
  virtual const std::string& FunctionName() const = 0;
  // The invoking function's ZRN as the daemon reported it.
  virtual const std::string& Invoker() const = 0;
  // The whole length of an input longer than the handler's InputBound, of which Handle sees only
  // the start; none when Handle sees the whole input.
  virtual std::optional<uint64_t> CutInputSize() const { return std::nullopt; }
};

// A component's handler. Handle is never called concurrently by the runtime.
class WorkHandler {
 public:
  virtual ~WorkHandler() = default;
  // The output to post, or an error posted as the function error "Handled".
  virtual Result<std::string> Handle(std::string_view input, const Context& ctx) = 0;
  // The longest input the handler reads. A longer one is read off the connection and dropped as
  // it arrives, never held whole: Handle sees only its first InputBound() + 1 bytes, so the
  // handler's own check against its bound refuses it as before, and the context's CutInputSize
  // gives its whole length. Any function may invoke a system function with a body of many
  // megabytes; a handler that refuses those keeps the component's memory bounded with this.
  virtual size_t InputBound() const { return ipcclient::kNoInputBound; }
};

// A handler that also wants to hear of the start and the end: Before runs before any work is
// fetched (its failure is reported to the daemon as the initialisation result, and nothing is
// served); After runs on SIGTERM, possibly while Handle is still running on the work task, so
// state both touch is the handler's to guard.
class LifeCycleWorkHandler : public WorkHandler {
 public:
  virtual Status After() = 0;
  virtual Status Before() = 0;
};

// Work a component wants done now and then for as long as it serves: run every `every` (when
// both are set) by the thread that waits for SIGTERM, never after StartWork has returned. While it
// runs, a reader task reads the connection's replies, so it may invoke; SIGTERM is noticed once
// it has returned.
struct Chore {
  std::chrono::milliseconds every{0};
  std::function<void()> run;
};

class RuntimeI {
 public:
  virtual ~RuntimeI() = default;
  // A runtime with a client installed does not connect from the environment.
  virtual void SetIPCClient(std::shared_ptr<ipcclient::Client> client) = 0;
  // The chore StartWork runs; none by default.
  virtual void SetChore(Chore chore) = 0;
  // Runs the component: returns after SIGTERM (and After), or at once after a failed Before.
  // A failed connection gives "Fail to initialize lumo runtime: <cause>"; the caller ends the
  // process on it. The work task keeps the handler and runs until the process ends.
  virtual Status StartWork(std::shared_ptr<WorkHandler> handler) = 0;
};

class Runtime final : public RuntimeI {
 public:
  Runtime() = default;

  void SetIPCClient(std::shared_ptr<ipcclient::Client> client) override;
  void SetChore(Chore chore) override;
  Status StartWork(std::shared_ptr<WorkHandler> handler) override;
  // Serves exactly one item: fetch, handle, post. The error of the fetch or of the post.
  Status RunOnce(WorkHandler& handler);

 private:
  Status initFromOSEnv();

  std::mutex mu_;  // over ipc_ and funcName_
  std::shared_ptr<ipcclient::Client> ipc_;
  std::string funcName_;
  std::once_flag runtimeInit_;
  std::optional<Error> initErr_;
  Chore chore_;
};

// The frame of a component entry, in two steps so the component's own set-up logs to the daemon:
// UsePipeLogging adds the pipe log appender ("SKYLOG") to the process's logger (the one
// MY_FUNCTION_ZRN names); ServeWork runs the handler on a Runtime of its own and returns when
// StartWork does (the work task holds the connection and the handler, not the runtime). A start
// that fails is logged at FATAL and ends the process with status 1.
Status UsePipeLogging();
void ServeWork(std::shared_ptr<WorkHandler> handler, Chore chore = {});

}  // namespace fg::componentruntime
