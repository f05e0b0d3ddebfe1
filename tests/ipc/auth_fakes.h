#pragma once
// A stand-in for the authorisation tests: a handler that records what reached it.
#include <memory>
#include <mutex>
#include <string>

#include "commons/base64.h"
#include "httproutes/handler.h"
#include "ipc/authorization.h"

namespace fg::ipc::authtest {

// "Basic " and the base64 of the token text, as a function's environment carries it.
inline std::string Basic(const std::string& token) { return "Basic " + commons::Base64Encode(token); }

// Answers "served" and keeps the headers of the last request it served.
class Recorder final : public httproutes::HttpHandler {
 public:
  void ServeHTTP(httproutes::HttpRequest& request, httproutes::HttpResponse& response) override {
    std::lock_guard lk(mu_);
    ++calls_;
    last_ = request.Headers;
    response.Body = "served";
  }
  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  httproutes::HttpHeaders Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  httproutes::HttpHeaders last_;
};

}  // namespace fg::ipc::authtest
