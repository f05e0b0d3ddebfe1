#pragma once
// A cloud destination that keeps what it is given: each request's group name and events, the
// drains and the configurations it was reloaded with. It can hold Log until released (a log
// service that is slow to take a batch) and refuse a reload.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "logupload/storage/request.h"

namespace fg::logupload::testing {

struct RecordedRequest {
  std::string componentType;
  std::string logGroupName;
  std::vector<cloudsdk::logs::InputLogEvent> events;
};

class RecordingLogger final : public storage::Logger {
 public:
  Status Drain(std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu_);
    ++drains_;
    return Ok();
  }
  void Log(std::string_view componentType, storage::Request request, storage::ResultQueue) override {
    std::unique_lock lock(mu_);
    RecordedRequest r{std::string(componentType), request.Input->LogGroupName.value_or(""), {}};
    for (const auto& e : request.Input->LogEvents.value_or(std::vector<std::optional<cloudsdk::logs::InputLogEvent>>{}))
      if (e) r.events.push_back(*e);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }
  Status ReloadConfig(const storage::NearlogConfig& config) override {
    std::lock_guard lock(mu_);
    reloads_.push_back(config);
    if (refuseReload_) return Fail("the group's ZRN does not match");
    return Ok();
  }

  void SendSoon(std::string_view componentType, std::string_view logGroupName) override {
    std::lock_guard lock(mu_);
    soon_.push_back(std::string(componentType) + " " + std::string(logGroupName));
    cv_.notify_all();
  }
  // Waits (10 s at most) until SendSoon was asked for entry ("<component type> <log group>").
  bool WaitSoon(const std::string& entry) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(soon_.begin(), soon_.end(), entry) != soon_.end(); });
  }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void RefuseReload(bool on) {
    std::lock_guard lock(mu_);
    refuseReload_ = on;
  }
  // Waits (10 s at most) until n requests were taken, or n Log calls have begun.
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  bool WaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Drains() const {
    std::lock_guard lock(mu_);
    return drains_;
  }
  std::vector<storage::NearlogConfig> Reloads() const {
    std::lock_guard lock(mu_);
    return reloads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<storage::NearlogConfig> reloads_;
  std::vector<std::string> soon_;
  size_t entered_ = 0;
  int drains_ = 0;
  bool hold_ = false;
  bool refuseReload_ = false;
};

}  // namespace fg::logupload::testing
