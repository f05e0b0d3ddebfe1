#pragma once
// The stand-in cloud's secret artifacts: GET kSecretArtifactsPath + "/<id>" answered, for a
// known client certificate (by its SHA-256 fingerprint), with the artifact's JSON as the test
// put it, 404 for an id it does not hold and 403 {"message":"Unknown certificate"} for any
// other certificate. Scripted replies (scripted_replies.h) answer one request each, in order,
// before the service itself.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

inline constexpr const char* kSecretArtifactsPath = "/ferngate/secret-artifacts";

class FakeSecretArtifacts {
 public:
  // Must outlive the server's serving.
  explicit FakeSecretArtifacts(FakeHttpsServer& server) : server_(server) {}

  void Know(const std::string& certFingerprint);
  // Serves json at kSecretArtifactsPath/<id>; returns that path.
  std::string Put(const std::string& id, std::string json);
  ScriptedReplies& Replies() { return replies_; }
  std::size_t Calls() const;

 private:
  HttpsReply answer(const std::string& id, const HttpsRequest& r);
  HttpsReply serve(const std::string& id, const HttpsRequest& r);

  FakeHttpsServer& server_;
  mutable std::mutex mu_;
  std::set<std::string> known_;
  std::map<std::string, std::string> artifacts_;
  ScriptedReplies replies_;
  std::size_t calls_ = 0;
};

}  // namespace fg::fakes
