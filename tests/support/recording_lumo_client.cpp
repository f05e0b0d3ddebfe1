#include "support/recording_lumo_client.h"

namespace fg::testing {

Result<lumo::InvokeOutput> RecordingLumoClient::Invoke(const lumo::InvokeInput& input) {
  RecordedInvoke r{.input = input};
  if (auto cc = lumo::runtime::ParseClientContext(input.ClientContext); cc) r.custom = cc->Custom();
  Answer answer;
  {
    std::lock_guard l(mu_);
    calls_.push_back(r);
    answer = answer_;
    cv_.notify_all();
  }
  if (answer) return answer(r);
  return lumo::InvokeOutput{};
}

}  // namespace fg::testing
