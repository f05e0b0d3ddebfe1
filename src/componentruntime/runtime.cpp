#include "componentruntime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commons/fd.h"
#include "logging/logging.h"
#include "logging/pipe_appender.h"
#include "componentruntime/connection.h"
#include "componentruntime/env.h"
#include "retry/retry.h"

namespace fg::componentruntime {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

class context final : public Context {
 public:
  context(std::string invocationId, std::string functionName, ipcwire::ClientContext clientContext,
          std::string invoker, std::optional<uint64_t> cutInputSize)
      : invocationId_(std::move(invocationId)),
        functionName_(std::move(functionName)),
        clientContext_(std::move(clientContext)),
        invoker_(std::move(invoker)),
        cutInputSize_(cutInputSize) {}

  const std::string& ZanthRequestId() const override { return invocationId_; }
  const ipcwire::ClientContext& ClientContext() const override { return clientContext_; }
  const std::string& FunctionName() const override { return functionName_; }
  const std::string& Invoker() const override { return invoker_; }
  std::optional<uint64_t> CutInputSize() const override { return cutInputSize_; }

 private:
  std::string invocationId_;
  std::string functionName_;
  ipcwire::ClientContext clientContext_;
  std::string invoker_;
  std::optional<uint64_t> cutInputSize_;
};

Status runOnce(ipcclient::Client& ipc, const std::string& funcName, WorkHandler& handler) {
  auto item = ipc.GetWorkItem(funcName, handler.InputBound());
  if (!item) return Fail(item.error());
  std::string_view text = item->ClientContext();
  if (text.empty()) text = "e30=";  // {}
  ipcwire::ClientContext cc;
  if (auto parsed = ipcwire::ParseClientContext(text)) {
    cc = std::move(*parsed);
  } else {
    Logger().Warnf("failed to parse client context", logging::String("errorString", parsed.error().Message()));
  }
  std::optional<uint64_t> cut;
  if (item->InputSize() > item->InputBody().size()) cut = item->InputSize();
  const context ctx(item->InvocationId(), funcName, std::move(cc), item->Invoker(), cut);
  auto out = handler.Handle(item->InputBody(), ctx);
  if (!out) return ipc.PostHandlerErr(funcName, item->InvocationId(), out.error());
  return ipc.PostWorkResult(funcName, item->InvocationId(), *out);
}

// The work task: serves items for the life of the process; gives up (and ends the process)
// only when one round of retries fails.
void workLoop(std::shared_ptr<ipcclient::Client> ipc, std::string funcName, std::shared_ptr<WorkHandler> handler) {
  using std::chrono::milliseconds;
  for (;;) {
    auto st = retry::Retry(funcName, milliseconds(1), 50, 2, 500, 10, std::chrono::seconds(3), true,
                           [&]() -> Status { return runOnce(*ipc, funcName, *handler); });
    if (st) continue;
    // This task is on its own: nothing above it could handle the failure, so the line is
    // written and flushed and the process ends here, whatever exit hook is installed.
    logging::Logger& log = Logger();
    const logging::Field f[] = {logging::Err(st.error())};
    log.LogFields(logging::LogLevel::Fatal, "function timed out", f);
    log.Flush();
    ::_exit(1);
  }
}

// How long a component's stop may take once SIGTERM has been taken. The daemon waits its
// destruction time-out (10 s unless the function says otherwise) before it kills the component:
// whatever the stop waits on (a cloud call that hangs, a peer that does not answer, an After or
// an entry's clean-up that does not return), the component ends well within that, by itself.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Ends the process once the stop's grace is over, unless it has ended by then. The task is the
// process's: it ends with it.
void endWithinGrace(const std::string& funcName) {
  std::thread([funcName] {
    std::this_thread::sleep_for(kStopGrace);
    logging::Logger& log = Logger();
    log.Warnf("The stop did not end within its grace after SIGTERM; the component ends now.",
              logging::String("functionName", funcName),
              logging::Int("graceMs", std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace).count()));
    log.Flush();
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
}

// SIGTERM reaches the waiting task through a pipe: a handler may only write.
int gSignalPipe[2] = {-1, -1};

void onSigterm(int) {
  const int saved = errno;
  const char b = 1;
  // A full pipe already holds a wake-up; one slot is all the waiter needs.
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

Status catchSigterm() {
  static std::once_flag once;
  static std::optional<Error> err;
  std::call_once(once, [] {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      err = SysError("pipe2 for SIGTERM");
      return;
    }
    // Only the handler's end must never block; the waiter blocks on the other.
    (void)::fcntl(gSignalPipe[0], F_SETFL, 0);  // a failure leaves it polling, still correct
  });
  if (err) return Fail(*err);
  struct sigaction sa{};
  sa.sa_handler = onSigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return Fail(SysError("sigaction SIGTERM"));
  return Ok();
}

bool sigtermPending() {
  pollfd p{gSignalPipe[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A descriptor that becomes readable on SIGTERM or at each tick of the chore's timer (timerOut:
// the timer, to be read after each tick); the signal pipe itself when there is no chore, or
// when the timer cannot be had (the chore then never runs, which the log says).
commons::UniqueFd choreWaiter(const Chore& chore, commons::UniqueFd& timerOut) {
  if (chore.every <= std::chrono::milliseconds::zero() || !chore.run) return {};
  commons::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  commons::UniqueFd both(::epoll_create1(EPOLL_CLOEXEC));
  const auto ms = chore.every.count();
  itimerspec spec{};
  spec.it_interval.tv_sec = spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  spec.it_interval.tv_nsec = spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  epoll_event sig{}, tick{};
  sig.events = tick.events = EPOLLIN;
  if (timer.Get() < 0 || both.Get() < 0 || ::timerfd_settime(timer.Get(), 0, &spec, nullptr) != 0 ||
      ::epoll_ctl(both.Get(), EPOLL_CTL_ADD, gSignalPipe[0], &sig) != 0 ||
      ::epoll_ctl(both.Get(), EPOLL_CTL_ADD, timer.Get(), &tick) != 0) {
    Logger().Errorf("unable to set up the chore's timer", logging::Err(SysError("timerfd")));
    return {};
  }
  timerOut = std::move(timer);
  return both;
}

void waitSigterm() {
  char b;
  for (;;) {
    const ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{gSignalPipe[0], POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return;  // cannot happen while the process holds the writing end
  }
}

}  // namespace

void Runtime::SetIPCClient(std::shared_ptr<ipcclient::Client> client) {
  std::lock_guard lk(mu_);
  ipc_ = std::move(client);
}

void Runtime::SetChore(Chore chore) {
  std::lock_guard lk(mu_);
  chore_ = std::move(chore);
}

Status Runtime::initFromOSEnv() {
  std::call_once(runtimeInit_, [this] {
    std::lock_guard lk(mu_);
    if (ipc_) return;
    funcName_ = logging::GetLoggerNameFromFunctionZrnEnvVar("");
    auto client = ComponentConnection();
    if (!client) {
      initErr_ = client.error();
      return;
    }
    ipc_ = std::move(*client);
  });
  if (initErr_) return Fail(*initErr_);
  return Ok();
}

Status Runtime::RunOnce(WorkHandler& handler) {
  std::shared_ptr<ipcclient::Client> ipc;
  std::string funcName;
  {
    std::lock_guard lk(mu_);
    ipc = ipc_;
    funcName = funcName_;
  }
  if (!ipc) return Fail("lumo runtime has no IPC client");
  return runOnce(*ipc, funcName, handler);
}

Status Runtime::StartWork(std::shared_ptr<WorkHandler> handler) {
  if (auto st = initFromOSEnv(); !st) {
    return Fail(Error::Wrap("Fail to initialize lumo runtime", st.error()));
  }
  std::shared_ptr<ipcclient::Client> ipc;
  std::string funcName;
  {
    std::lock_guard lk(mu_);
    ipc = ipc_;
    funcName = funcName_;
  }
  Logger().Infof("function is initializing ...", logging::String("functionName", funcName));

  auto* lifecycle = dynamic_cast<LifeCycleWorkHandler*>(handler.get());
  if (lifecycle != nullptr) {
    if (auto before = lifecycle->Before(); !before) {
      if (auto st = ipc->PutInitializationResult(funcName, before.error()); !st) {
        Logger().Errorf("unable to put initialization result", logging::Err(st.error()));
      }
      return Ok();
    }
  }
  // Caught before the daemon hears that the component is up: from then on it may stop the
  // component at any moment, and that SIGTERM must reach After rather than end the process at
  // once through its default action.
  if (auto st = catchSigterm(); !st) return Fail(st.error());
  if (auto st = ipc->PutInitializationResult(funcName, std::nullopt); !st) {
    Logger().Error("unable to put initialization result:{}", st.error().Message());
  }
  Logger().Infof("function is initialized, starting to process work items ...",
                 logging::String("functionName", funcName));

  // The work task belongs to the process, not to this call: it may be inside a long poll or a
  // handler when SIGTERM comes, and it ends with the process.
  std::thread(workLoop, ipc, funcName, handler).detach();

  // Until SIGTERM this thread has nothing else to do but the chore: it reads the connection's
  // replies in place of a reader task.
  Chore chore;
  {
    std::lock_guard lk(mu_);
    chore = chore_;
  }
  commons::UniqueFd timer;
  const commons::UniqueFd waiter = choreWaiter(chore, timer);
  for (;;) {
    ipc->ReadRepliesUntil(waiter.Get() >= 0 ? waiter.Get() : gSignalPipe[0]);
    if (waiter.Get() < 0 || sigtermPending()) break;
    uint64_t ticks = 0;
    if (::read(timer.Get(), &ticks, sizeof ticks) != static_cast<ssize_t>(sizeof ticks)) continue;
    chore.run();
  }
  waitSigterm();
  endWithinGrace(funcName);
  Logger().Infof("Caught signal, stopping runtime", logging::String("signal", "SIGTERM"));
  if (lifecycle != nullptr) {
    if (auto st = lifecycle->After(); !st) {
      Logger().Errorf("Error while handling after handler", logging::Err(st.error()));
    }
  }
  return Ok();
}

Status UsePipeLogging() { return Logger().AddAppender(logging::kPipeLogAppenderName, logging::NewPipeLogAppender()); }

void ServeWork(std::shared_ptr<WorkHandler> handler, Chore chore) {
  Runtime runtime;
  runtime.SetChore(std::move(chore));
  if (auto st = runtime.StartWork(std::move(handler)); !st) Logger().Fatal("{}", st.error().Message());
}

}  // namespace fg::componentruntime
