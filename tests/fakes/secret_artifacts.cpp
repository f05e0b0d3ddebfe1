/*
 * Serves stored JSON by id to clients whose certificate fingerprint is known. A request is
 * counted, offered to the scripted replies, and then checked for method, certificate and id, in
 * that order.
 */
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
  // The JSON is stored before its path is served, and looked up anew on each request, so a second
  // Put with the same id changes the answer.
  server_.Handle(path, [this, id](const HttpsRequest& r) { return answer(id, r); });
  return path;
}

std::size_t FakeSecretArtifacts::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

HttpsReply FakeSecretArtifacts::answer(const std::string& id, const HttpsRequest& r) {
  {
    std::lock_guard l(mu_);
    // Counted before the scripted replies, so faulted requests are included.
    ++calls_;
  }
  return replies_.Answer(r, [this, &id](const HttpsRequest& req) { return serve(id, req); });
}

HttpsReply FakeSecretArtifacts::serve(const std::string& id, const HttpsRequest& r) {
  if (r.method != "GET") return {405, R"({"message":"Method not allowed"})"};
  std::lock_guard l(mu_);
  if (!known_.contains(r.clientFingerprint)) return {403, R"({"message":"Unknown certificate"})"};
  auto it = artifacts_.find(id);
  if (it == artifacts_.end()) return {404, R"({"message":"No such artifact"})"};
  return {200, it->second};
}

}  // namespace fg::fakes
