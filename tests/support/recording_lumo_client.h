#pragma once
// A componentruntime::Client that records every invocation (with its client context decoded) and answers
// with what the test says: by default an empty successful output. Safe from many threads; the
// waits are bounded. In fg_testing_componentruntime.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "componentruntime/client.h"
#include "ipcwire/client_context.h"

namespace fg::testing {

struct RecordedInvoke {
  componentruntime::InvokeInput input;
  ipcwire::CustomValues custom;  // empty when the context did not decode
};

class RecordingLumoClient final : public componentruntime::Client {
 public:
  using Answer = std::function<Result<componentruntime::InvokeOutput>(const RecordedInvoke&)>;

  Result<componentruntime::InvokeOutput> Invoke(const componentruntime::InvokeInput& input) override;

  void SetAnswer(Answer answer) {
    std::lock_guard l(mu_);
    answer_ = std::move(answer);
  }
  std::vector<RecordedInvoke> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Waits until pred holds for the calls so far.
  bool WaitFor(const std::function<bool(const std::vector<RecordedInvoke>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pred(calls_); });
  }
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitFor([n](const auto& calls) { return calls.size() >= n; }, limit);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedInvoke> calls_;
  Answer answer_;
};

}  // namespace fg::testing
