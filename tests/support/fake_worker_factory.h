#pragma once
// The worker process factory for tests. It records every request (function record, token,
// worker id) in order and the processes it made, counts set-ups and tear-downs, and fails where
// the test says: the set-up, every request, or the requests of one function. The processes come
// from the test's maker (fakes that never fork); without one, a request that does not fail gets
// the error "no process maker". In fg_testing_worker.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"
#include "registry/function_config.h"
#include "worker/worker_model.h"

namespace fg::testing {

class FakeWorkerFactory final : public worker::WorkerProcessFactory {
 public:
  struct Request {
    registry::FunctionConfig config;
    std::string token, workerId;
    std::shared_ptr<worker::WorkerProcess> process;  // none when the request failed
  };
  using Maker = std::function<Result<std::shared_ptr<worker::WorkerProcess>>(const Request&)>;

  explicit FakeWorkerFactory(Maker make = {}) : make_(std::move(make)) {}

  Status SetUp() override;
  void TearDown() override;
  Result<std::shared_ptr<worker::WorkerProcess>> newWorkerProcess(const registry::FunctionConfig& config,
                                                                  const std::string& token,
                                                                  const std::string& workerId) override;

  void FailSetUp(std::optional<Error> e);
  // Every request fails with e (none: they go to the maker again).
  void FailRequests(std::optional<Error> e);
  // The requests of one function fail with e.
  void FailRequestsOf(const std::string& functionZrn, Error e);

  int SetUps() const;
  int TearDowns() const;
  // Every request so far, in order, the failed ones too.
  std::vector<Request> Requests() const;

 private:
  const Maker make_;
  mutable std::mutex mu_;
  int setUps_ = 0, tearDowns_ = 0;
  std::optional<Error> setUpError_, requestError_;
  std::map<std::string, Error> functionErrors_;
  std::vector<Request> requests_;
};

}  // namespace fg::testing
