#pragma once
// Stand-ins for the authorisation tests: a worker token table and a handler that records what
// reached it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commons/base64.h"
#include "ipc/authorization.h"
#include "ipc/http_request.h"

namespace fg::ipc::authtest {

// "Basic " and the base64 of the token text, as a function's environment carries it.
inline std::string Basic(const std::string& token) { return "Basic " + commons::Base64Encode(token); }

class FakeTokenTable final : public WorkerTokenTable {
 public:
  void Add(const std::string& token, const std::string& workerId, const std::string& zrn, int32_t priority) {
    std::lock_guard lk(mu_);
    tokens_[token] = workerId;
    workers_[workerId] = AuthWorker{zrn, priority};
  }
  // A token whose worker the table no longer holds.
  void AddTokenOnly(const std::string& token, const std::string& workerId) {
    std::lock_guard lk(mu_);
    tokens_[token] = workerId;
  }
  std::optional<std::string> IsAuthenticated(const std::string& token) override {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<AuthWorker> LookupWorker(const std::string& workerId) override {
    std::lock_guard lk(mu_);
    auto it = workers_.find(workerId);
    if (it == workers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, AuthWorker> workers_;
};

// Answers "served" and keeps the headers of the last request it served.
class Recorder final : public HttpHandler {
 public:
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    std::lock_guard lk(mu_);
    ++calls_;
    last_ = request.Headers;
    response.Body = "served";
  }
  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  HttpHeaders Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  HttpHeaders last_;
};

}  // namespace fg::ipc::authtest
