/*
 * Logs an invocation and wakes waiters before its answer is worked out.
 */
#include "support/recording_lumo_client.h"

namespace fg::testing {

Result<componentruntime::InvokeOutput> RecordingLumoClient::Invoke(const componentruntime::InvokeInput& input) {
  RecordedInvoke r{.input = input};
  if (auto cc = ipcwire::ParseClientContext(input.ClientContext); cc) r.custom = cc->Custom();
  Answer answer;
  {
    std::lock_guard l(mu_);
    calls_.push_back(r);
    answer = answer_;
    cv_.notify_all();
  }
  // Called on a copy with mu_ released, so an answer may block or call SetAnswer or Calls without
  // deadlock.
  if (answer) return answer(r);
  return componentruntime::InvokeOutput{};
}

}  // namespace fg::testing
