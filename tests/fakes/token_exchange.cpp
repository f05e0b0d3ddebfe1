#include "fakes/token_exchange.h"

#include <algorithm>
#include <optional>

#include "commons/json_writer.h"

namespace fg::fakes {

FakeTokenExchange::FakeTokenExchange(FakeHttpsServer& server) {
  server.Handle(kTokenExchangePath, [this](const HttpsRequest& r) { return answer(r); });
}

void FakeTokenExchange::Know(const std::string& certFingerprint, FakeCredentials credentials) {
  std::lock_guard lock(mu_);
  known_[certFingerprint] = std::move(credentials);
}

void FakeTokenExchange::Queue(TokenFault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FakeTokenExchange::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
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
  std::lock_guard lock(mu_);
  callers_.push_back(r.clientCn);
  if (r.method != "GET") return {405, R"({"message":"Method not allowed"})"};
  std::optional<TokenFault> fault;
  if (!faults_.empty()) {
    fault = std::move(faults_.front());
    faults_.pop_front();
  }
  if (fault && fault->kind == TokenFault::Kind::Status) return {fault->status, fault->body};
  if (fault && fault->kind == TokenFault::Kind::Close) return {.closeWithoutAnswer = true};
  if (fault && fault->kind == TokenFault::Kind::Garbage) return {200, "<html>not json"};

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
    if (fault && fault->kind == TokenFault::Kind::MissingFields &&
        std::find(fault->missing.begin(), fault->missing.end(), k) != fault->missing.end())
      continue;
    body += (first ? "\"" : ",\"") + k + "\":" + commons::JsonString(v);
    first = false;
  }
  body += "},\"AssumedRoleUser\":{\"Arn\":\"zrn:fake:role/edge\"}}";
  HttpsReply reply{200, std::move(body)};
  if (fault && fault->kind == TokenFault::Kind::Slow) reply.delay = fault->delay;
  return reply;
}

}  // namespace fg::fakes
