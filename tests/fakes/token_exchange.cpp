/*
 * Answers credential requests by looking up the caller's certificate fingerprint in a table that
 * Know fills. A request is first recorded, then checked for its method, then given to the scripted
 * replies, which fall back on credentials for the normal answer. One mutex guards the table and
 * the list of callers, as tests read them while the server answers.
 */
#include "fakes/token_exchange.h"

#include <nlohmann/json.hpp>

#include "commons/json_writer.h"

namespace fg::fakes {

FakeTokenExchange::FakeTokenExchange(FakeHttpsServer& server) {
  server.Handle(kTokenExchangePath, [this](const HttpsRequest& r) { return answer(r); });
}

ScriptedReply TokenFault::Missing(std::vector<std::string> members) {
  return ScriptedReply::OwnBent([members = std::move(members)](HttpsReply& reply) {
    // Members keep their order, so the answer is the normal one less those members.
    auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    // An error reply, or a body that is not JSON, has no credentials to take members from and
    // stays as it is.
    if (!body.is_object() || !body.contains("Credentials") || !body["Credentials"].is_object()) return;
    for (const auto& m : members) body["Credentials"].erase(m);
    reply.body = body.dump();
  });
}

void FakeTokenExchange::Know(const std::string& certFingerprint, FakeCredentials credentials) {
  std::lock_guard lock(mu_);
  known_[certFingerprint] = std::move(credentials);
}

std::size_t FakeTokenExchange::Calls() const {
  std::lock_guard lock(mu_);
  return callers_.size();
}

std::vector<std::string> FakeTokenExchange::Callers() const {
  std::lock_guard lock(mu_);
  return callers_;
}

HttpsReply FakeTokenExchange::answer(const HttpsRequest& r) {
  {
    // The lock ends with this block because credentials takes the same non-recursive mutex again.
    // Recording comes first, so a request refused with 405 is counted too.
    std::lock_guard lock(mu_);
    callers_.push_back(r.clientCn);
  }
  if (r.method != "GET") return {405, R"({"message":"Method not allowed"})"};
  return replies_.Answer(r, [this](const HttpsRequest& req) { return credentials(req); });
}

HttpsReply FakeTokenExchange::credentials(const HttpsRequest& r) {
  // Held until the body is built, since c refers into the map and Know may replace that entry.
  std::lock_guard lock(mu_);
  auto it = known_.find(r.clientFingerprint);
  if (it == known_.end()) return {403, R"({"message":"Unknown certificate"})"};
  const FakeCredentials& c = it->second;
  std::vector<std::pair<std::string, std::string>> members{{"AccessKeyId", c.AccessKeyId},
                                                           {"SecretAccessKey", c.SecretAccessKey},
                                                           {"SessionToken", c.SessionToken},
                                                           {"Expiration", c.Expiration}};
  std::string body = R"({"Credentials":{)";
  bool first = true;
  for (const auto& [k, v] : members) {
    // JsonString supplies the quotes around the value; only the first member goes without a
    // leading comma.
    body += (first ? "\"" : ",\"") + k + "\":" + commons::JsonString(v);
    first = false;
  }
  body += "},\"AssumedRoleUser\":{\"Zrn\":\"zrn:fake:role/edge\"}}";
  return {200, std::move(body)};
}

}  // namespace fg::fakes
