// The system-components program with one test component in the place of the shadow service, for
// the end-to-end tests and the benchmark: the real dispatch, work loop, invoke client and pipe
// logging, run by the real daemon as the pinned system function "shadow". Installed as the core's
// sysparts program, it is started exactly as the daemon starts every system component.
//
// At start it logs one line at each of DEBUG, INFO, WARN and ERROR ("level check <level>").
// Work items:
//   "fail"                    the handler fails with "asked to fail" (posted as "Handled")
//   "invoke <zrn> <payload>"  invokes that function with the payload, under the invoke retry, and
//                             answers with its result ("invoke failed: <error>" on failure)
//   "slow"                    takes 300 ms, then answers "slow done"
//   "hang"                    logs "hang taken" at INFO, then holds the item for 60 s (far past
//                             the function's time-out) and answers "hang done"
//   anything else             answered with "component:" and the payload
// On SIGTERM its After logs "after ran" at INFO.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "commons/leak_check.h"
#include "logging/logging.h"
#include "logging/pipe_appender.h"
#include "componentruntime/client.h"
#include "componentruntime/invoke_retry.h"
#include "componentruntime/runtime.h"
#include "sysparts/dispatch.h"

namespace {

using namespace std::chrono_literals;
namespace rt = fg::componentruntime;

fg::logging::Logger& log() {
  return fg::logging::GetLogger(fg::logging::GetLoggerNameFromFunctionZrnEnvVar(""));
}

class TestComponent final : public rt::LifeCycleWorkHandler {
 public:
  explicit TestComponent(fg::componentruntime::Client& client) : client_(client) {}

  fg::Status Before() override { return fg::Ok(); }
  fg::Status After() override {
    log().Info("after ran");
    return fg::Ok();
  }

  fg::Result<std::string> Handle(std::string_view input, const rt::Context&) override {
    if (input == "fail") return fg::Fail("asked to fail");
    if (input == "slow") {
      std::this_thread::sleep_for(300ms);
      return std::string("slow done");
    }
    if (input == "hang") {
      log().Info("hang taken");
      std::this_thread::sleep_for(60s);
      return std::string("hang done");
    }
    if (input.starts_with("invoke ")) {
      const std::string rest(input.substr(7));
      const auto space = rest.find(' ');
      fg::componentruntime::InvokeInput in;
      in.FunctionName = rest.substr(0, space);
      in.Payload = space == std::string::npos ? "" : rest.substr(space + 1);
      auto r = fg::componentruntime::InvokeRetry(client_, in, 1ms, 50, 2, 500, 10, 3s, true);
      if (!r.Err) return "invoke failed: " + r.Err.error().Message();
      return r.Output.Payload;
    }
    return "component:" + std::string(input);
  }

 private:
  fg::componentruntime::Client& client_;
};

void entry() {
  (void)rt::UsePipeLogging();
  log().Debugf("level check debug");
  log().Info("level check info");
  log().Warn("level check warn");
  log().Error("level check error");
  rt::ServeWork(std::make_shared<TestComponent>(fg::componentruntime::NewComponentClient()));
}

}  // namespace

int main(int argc, char** argv) {
  fg::sysparts::PrepareComponentProcess(argc > 0 ? argv[0] : nullptr);
  auto modes = fg::sysparts::Modes();
  for (auto& mode : modes) {
    if (mode.Key == "shadow") mode.Run = entry;
  }
  const int status = fg::sysparts::Main(argc, argv, modes);
  std::fflush(nullptr);
  ::_exit(status);
}
