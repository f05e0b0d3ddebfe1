#include "fakes/secret_artifacts.h"

namespace fg::fakes {

void FakeSecretArtifacts::Know(const std::string& certFingerprint) {
  std::lock_guard l(mu_);
  known_.insert(certFingerprint);
}

std::string FakeSecretArtifacts::Put(const std::string& id, std::string json) {
  const std::string path = std::string(kSecretArtifactsPath) + "/" + id;
  {
    std::lock_guard l(mu_);
    artifacts_[id] = std::move(json);
  }
  server_.Handle(path, [this, id](const HttpsRequest& r) { return answer(id, r); });
  return path;
}

void FakeSecretArtifacts::QueueStatus(int status) {
  std::lock_guard l(mu_);
  faults_.push_back(status);
}

std::size_t FakeSecretArtifacts::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

HttpsReply FakeSecretArtifacts::answer(const std::string& id, const HttpsRequest& r) {
  std::lock_guard l(mu_);
  ++calls_;
  if (!faults_.empty()) {
    const int status = faults_.front();
    faults_.pop_front();
    return {status, R"({"message":"scripted failure"})"};
  }
  if (r.method != "GET") return {405, R"({"message":"Method not allowed"})"};
  if (!known_.contains(r.clientFingerprint)) return {403, R"({"message":"Unknown certificate"})"};
  auto it = artifacts_.find(id);
  if (it == artifacts_.end()) return {404, R"({"message":"No such artifact"})"};
  return {200, it->second};
}

}  // namespace fg::fakes
