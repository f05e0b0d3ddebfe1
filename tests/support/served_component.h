#pragma once
// A system component served as the daemon serves it, for the tests that look at the component as
// a process (its memory): the real IPC service runs in this process, and the component's handler
// runs on the real runtime in a fresh run of this test program (a fork of this one could inherit
// locks the service's threads hold). The fresh run runs only the test its filter names; that test
// serves through ServeAsComponent when InServedComponent() and skips otherwise. A user function
// of this process invokes the component. The component's temporary files go below the service's
// directory (TMPDIR), which goes once the component has ended. Its items have the system
// functions' time-out, so one it does not answer in time is answered "Work processing timeout"
// and its worker replaced, as the daemon would.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base64.h"
#include "commons/uuid.h"
#include "componentruntime/runtime.h"
#include "group/system/system_lumos.h"
#include "ipc/service_harness.h"
#include "ipcclient/client.h"
#include "logging/logging.h"
#include "support/child_program.h"
#include "support/log_capture.h"
#include "support/self_status.h"

namespace fg::testing {

inline constexpr const char* kServedComponentEnv = "FG_SERVED_COMPONENT";

// Whether this run is the component of a ServedComponent.
inline bool InServedComponent() { return std::getenv(kServedComponentEnv) != nullptr; }

// In the component's run: serves the handler until SIGTERM, with the component's lines on
// standard output, and ends the process.
[[noreturn]] inline void ServeAsComponent(std::shared_ptr<componentruntime::WorkHandler> handler) {
  (void)logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(""))
      .AddAppender("SERVED_STDOUT", std::make_shared<FdAppender>(STDOUT_FILENO));
  componentruntime::ServeWork(std::move(handler));
  ::_exit(0);
}

class ServedComponent {
 public:
  // functionZrn: the component's function; callerZrn: the user function that invokes it;
  // childTest: the gtest filter of the test that serves. onOneBusyCore: the component runs on
  // one core only, beside a process that keeps that core busy, as on a loaded device; that
  // process is ended with this object, by its pid.
  ServedComponent(std::string_view functionZrn, std::string_view callerZrn, const std::string& childTest,
                  bool onOneBusyCore = false)
      : zrn_(functionZrn) {
    const auto config = ipc::servicetest::Config(functionZrn, 0, true, group::system::kSystemLumoTimeoutSeconds);
    h_.functions->Add(config);
    h_.functions->Add(ipc::servicetest::UserConfig(callerZrn));
    const std::string token = h_.workers->Add("component", config);
    const std::string caller = h_.workers->Add("caller", ipc::servicetest::UserConfig(callerZrn));
    h_.Start();
    ChildOptions opts;
    opts.env = {{kServedComponentEnv, "1"},
                {"MY_FUNCTION_ZRN", zrn_},
                {"ZANTH_CONTAINER_AUTHORIZATION_TOKEN", "Basic " + commons::Base64Encode(token)},
                {"IPC_SOCK_FILE", h_.settings.socketFile},
                {"TMPDIR", h_.dir.path()}};
    // A child starts with the mask of the thread that starts it: this one's, narrowed to one of
    // its cores for the two children and then given back.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    const bool pin = onOneBusyCore && ::sched_getaffinity(0, sizeof mine, &mine) == 0;
    if (pin) {
      int cpu = 0;
      while (cpu + 1 < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      ChildOptions spin;
      spin.out = ChildOptions::Sink::Null;
      busy_.emplace(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}, spin);
    }
    child_.emplace(std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(),
                                            "--gtest_filter=" + childTest},
                   opts);
    if (pin) (void)::sched_setaffinity(0, sizeof mine, &mine);
    if (onOneBusyCore && !pin) ADD_FAILURE() << "cannot read this thread's cores";
    if (!child_->WaitForOutput("function is initialized, starting to process work items ...").has_value()) return;
    auto c = ipcclient::NewDsClient(h_.settings.socketFile, commons::UUIDToBytes(caller).value());
    if (c) caller_ = std::move(*c);
  }

  ~ServedComponent() {
    caller_.reset();
    if (child_) child_->Stop();
    if (busy_) busy_->Kill();
  }
  ServedComponent(const ServedComponent&) = delete;
  ServedComponent& operator=(const ServedComponent&) = delete;

  // The component started and the caller is connected.
  bool Started() const { return caller_ != nullptr; }
  pid_t Pid() const { return child_->Pid(); }
  std::string Output() const { return child_->Output(); }
  // Waits until the component has written the text.
  bool WaitForOutput(const std::string& text) { return child_->WaitForOutput(text).has_value(); }

  // One request-response invocation with a client context (base64; empty: none): its result.
  Result<ipcclient::WorkResult> Invoke(std::string_view payload, std::string_view clientContext = {}) {
    auto id = caller_->PostWorkItem(zrn_, clientContext, "RequestResponse", payload);
    if (!id) return Fail(id.error());
    return caller_->GetWorkResult(zrn_, *id);
  }

  // Starts the component's peak resident memory afresh: the figure it starts from, in KiB.
  uint64_t ResetPeakKb() {
    ResetPeakMemory(Pid());
    return figure("status", "VmHWM");
  }
  // Its peak resident memory since the reset, in KiB.
  uint64_t PeakKb() const { return figure("status", "VmHWM"); }
  // The bytes it has read so far, from the socket and every file.
  uint64_t BytesRead() const { return figure("io", "rchar"); }

 private:
  // A figure of the component's /proc; a figure that cannot be read fails the test, so that it
  // never passes as no growth.
  uint64_t figure(std::string_view file, std::string_view key) const {
    const std::optional<uint64_t> v = ProcFigure("/proc/" + std::to_string(Pid()), file, key);
    if (!v || *v == 0) ADD_FAILURE() << "no " << key << " in /proc/" << Pid() << "/" << file;
    return v.value_or(0);
  }

  const std::string zrn_;
  ipc::servicetest::Harness h_;
  std::optional<ChildProgram> busy_;
  std::optional<ChildProgram> child_;
  std::shared_ptr<ipcclient::Client> caller_;
};

}  // namespace fg::testing
