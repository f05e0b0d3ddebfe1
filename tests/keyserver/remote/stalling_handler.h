#pragma once
// A stalled key server for tests and benchmarks: a handler in front of the real remote-crypto
// handler that records each request's peer port and holds key operations (POST: sign, decrypt)
// while stalled, or for a fixed time each. A hold never outlasts its limit, so nothing waits
// for ever on a test that failed before releasing it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "httproutes/handler.h"

namespace fg::keyserver::testing {

class StallingKeyHandler final : public httproutes::HttpHandler {
 public:
  explicit StallingKeyHandler(std::shared_ptr<httproutes::HttpHandler> real) : real_(std::move(real)) {}

  void ServeHTTP(httproutes::HttpRequest& request, httproutes::HttpResponse& response) override {
    {
      std::unique_lock lk(mu_);
      peers_.insert(request.PeerPort);
      ++requests_;
      if (request.Method == "POST") {
        const auto until = std::chrono::steady_clock::now() + (delay_ ? *delay_ : maxHold_);
        ++held_;
        cv_.notify_all();
        cv_.wait_until(lk, until, [&] { return !delay_ && !stalled_; });
        --held_;
      }
    }
    real_->ServeHTTP(request, response);
  }

  // Holds every key operation from now on until Release (or maxHold).
  void Stall(std::chrono::milliseconds maxHold = std::chrono::seconds(20)) {
    std::lock_guard lk(mu_);
    stalled_ = true;
    maxHold_ = maxHold;
  }
  void Release() {
    std::lock_guard lk(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  // Holds each key operation for exactly this long; nothing: answers at once again.
  void Delay(std::optional<std::chrono::milliseconds> d) {
    std::lock_guard lk(mu_);
    delay_ = d;
    cv_.notify_all();
  }
  // Waits until n key operations are being held.
  bool WaitHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return held_ >= n; });
  }
  int Held() const {
    std::lock_guard lk(mu_);
    return held_;
  }
  int Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The distinct client ports requests came from: one per connection the client opened.
  size_t Connections() const {
    std::lock_guard lk(mu_);
    return peers_.size();
  }

 private:
  std::shared_ptr<httproutes::HttpHandler> real_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::chrono::milliseconds maxHold_{std::chrono::seconds(20)};
  std::optional<std::chrono::milliseconds> delay_;
  int held_ = 0;
  int requests_ = 0;
  std::set<uint16_t> peers_;
};

}  // namespace fg::keyserver::testing
