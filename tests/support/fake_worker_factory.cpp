/*
 * Answers each request for a process with an error the test chose or with what the test's maker
 * returns, and logs it either way. One mutex guards the counters, the errors and the log, so a
 * test can change or read them while other threads make requests.
 */
#include "support/fake_worker_factory.h"

#include <utility>

namespace fg::testing {

Status FakeWorkerFactory::SetUp() {
  std::lock_guard lk(mu_);
  // Counted before the error is looked at, so a failed set-up counts too.
  ++setUps_;
  if (setUpError_) return Fail(*setUpError_);
  return Ok();
}

void FakeWorkerFactory::TearDown() {
  std::lock_guard lk(mu_);
  ++tearDowns_;
}

Result<std::shared_ptr<worker::WorkerProcess>> FakeWorkerFactory::newWorkerProcess(const registry::FunctionConfig& config,
                                                                                   const std::string& token,
                                                                                   const std::string& workerId) {
  // The maker runs under the lock, so the record of requests keeps their order.
  std::lock_guard lk(mu_);
  Request r{config, token, workerId, nullptr};
  Result<std::shared_ptr<worker::WorkerProcess>> made = Fail("no process maker");
  // A function's own error wins over the general one, and either keeps the maker from being
  // called.
  if (auto it = functionErrors_.find(config.FunctionZrn); it != functionErrors_.end()) {
    made = Fail(it->second);
  } else if (requestError_) {
    made = Fail(*requestError_);
  } else if (make_) {
    // The maker sees r.process still null. It must not call back into this factory: mu_ is held
    // and is not recursive.
    made = make_(r);
  }
  if (made) r.process = *made;
  requests_.push_back(std::move(r));
  return made;
}

void FakeWorkerFactory::FailSetUp(std::optional<Error> e) {
  std::lock_guard lk(mu_);
  setUpError_ = std::move(e);
}

void FakeWorkerFactory::FailRequests(std::optional<Error> e) {
  std::lock_guard lk(mu_);
  requestError_ = std::move(e);
}

void FakeWorkerFactory::FailRequestsOf(const std::string& functionZrn, Error e) {
  std::lock_guard lk(mu_);
  functionErrors_.insert_or_assign(functionZrn, std::move(e));
}

int FakeWorkerFactory::SetUps() const {
  std::lock_guard lk(mu_);
  return setUps_;
}

int FakeWorkerFactory::TearDowns() const {
  std::lock_guard lk(mu_);
  return tearDowns_;
}

std::vector<FakeWorkerFactory::Request> FakeWorkerFactory::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace fg::testing
