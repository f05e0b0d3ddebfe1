#pragma once
// A whole IPC service over the in-memory fakes of fakes.h: the real work manager, functions API,
// HTTP server (ephemeral loopback port) and socket server (in a temporary directory). No
// GoogleTest here: the benchmarks start it too.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ipc/fakes.h"
#include "ipc/service.h"
#include "support/temp_dir.h"

namespace fg::ipc::servicetest {

using Workers = testing::FakeWorkerTable;

struct LiveService {
  fg::testing::TempDir dir;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::shared_ptr<testing::FakeFunctions> functions = std::make_shared<testing::FakeFunctions>();
  std::shared_ptr<testing::FakeMonitor> monitor = std::make_shared<testing::FakeMonitor>();
  std::vector<group::model::SubscriptionDefinition> subscriptions;
  ServiceSettings settings;
  std::unique_ptr<Service> service;
  std::shared_ptr<commons::Chan<Error>> errors;

  explicit LiveService(const std::string& dirPrefix = "fg-ipc") : dir(dirPrefix) {
    settings.port = 0;
    settings.socketFile = dir.path() + "/socket/ferngate_ipc.sock";
  }
  LiveService(const LiveService&) = delete;
  LiveService& operator=(const LiveService&) = delete;

  // Builds the service over the fakes and starts serving; the error of the step that failed.
  Status Start() {
    ServiceDeps deps;
    deps.workerManager = workers->Manager();
    deps.workerTokens = workers;
    deps.workerListing = workers;
    deps.registry = functions;
    deps.monitor = monitor;
    deps.subscriptions = subscriptions;
    deps.lifecycleStop = [](const Error&) {};
    auto svc = NewService(std::move(deps), settings);
    if (!svc) return Fail(Error("service: " + svc.error().Message()));
    service = std::move(*svc);
    auto ch = service->Serve();
    if (!ch) return Fail(Error("serve: " + ch.error().Message()));
    errors = *ch;
    return Ok();
  }

  uint16_t Port() const { return service->HttpPort(); }
};

// Holds the requests that pass it until it is let go, counting those inside.
class Gate {
 public:
  // Waits inside until the gate is let go, the stop is asked or the limit passes (none when
  // zero); true when it was let go.
  bool Pass(std::stop_token stop = {}, std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
    std::unique_lock lk(mu_);
    ++inside_;
    cv_.notify_all();
    const auto open = [&] { return released_; };
    const bool released = limit == std::chrono::milliseconds::zero() ? cv_.wait(lk, stop, open)
                                                                      : cv_.wait_for(lk, stop, limit, open);
    stopped_ = stop.stop_requested();
    --inside_;
    cv_.notify_all();
    return released;
  }
  // Whether the last request to leave had its stop asked by then.
  bool Stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  bool WaitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return inside_ == n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int inside_ = 0;
  bool released_ = false;
  bool stopped_ = false;
};

}  // namespace fg::ipc::servicetest
