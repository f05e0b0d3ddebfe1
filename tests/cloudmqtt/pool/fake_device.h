#pragma once
// A scripted cloud MQTT client for the pool's tests: connect results taken from a script, the
// client's connect and connection-lost handlers called on threads of its own (joined when it
// goes), subscriptions answered by a test function, and every call noted in a shared event list
// that the pool's callbacks write to as well, so tests read one ordered history.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commons/clock.h"
#include "cloudmqtt/device.h"

namespace fg::cloudmqtt::pool::testing {

// An ordered history shared by the fake and the callbacks.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t Count(const std::string& e) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e));
  }
  // Waits until e has happened n times; false after 10 s.
  bool WaitFor(const std::string& e, std::size_t n = 1) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e)) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeDevice final : public cloudmqtt::IDevice {
 public:
  // Decides a subscription: the topic and the connection it is made on (1 for the first).
  using SubscribeFn = std::function<Status(const std::string& topic, int connection)>;

  FakeDevice(std::shared_ptr<cloudmqtt::ConnectionInput> input, std::shared_ptr<Events> events, commons::Clock& clock)
      : input_(std::move(input)), events_(std::move(events)), clock_(clock) {}
  ~FakeDevice() override {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
  }

  // The next connect attempts fail with these errors, in turn; later ones succeed.
  void FailConnects(std::vector<std::string> errors) {
    std::lock_guard lk(mu_);
    for (auto& e : errors) connectFailures_.push_back(std::move(e));
  }
  void SetSubscribe(SubscribeFn fn) {
    std::lock_guard lk(mu_);
    subscribe_ = std::move(fn);
  }
  // The clock's time at each Connect call.
  std::vector<commons::SteadyTime> ConnectTimes() const {
    std::lock_guard lk(mu_);
    return connectTimes_;
  }
  const cloudmqtt::ConnectionInput& Input() const { return *input_; }
  // The network drops the connection; the client reconnects at once.
  void LoseConnection() { dropAndReconnect("connection lost"); }

  std::string ClientId() const override { return input_->ClientId; }
  const cloudmqtt::ConnectionInput& Config() const override { return *input_; }

  Status Connect() override {
    std::lock_guard lk(mu_);
    connectTimes_.push_back(clock_.Now());
    events_->Add("connect");
    if (!connectFailures_.empty()) {
      std::string e = std::move(connectFailures_.front());
      connectFailures_.pop_front();
      return Fail(std::move(e));
    }
    ++connection_;
    threads_.emplace_back([in = input_] { in->OnConnect(); });
    return Ok();
  }
  Status Disconnect() override { return Fail("Disconnect not supported, consider using Reconnect"); }
  Status Publish(std::string_view, std::string_view, uint8_t) override { return Ok(); }
  void Reconnect() override {
    events_->Add("reconnect");
    dropAndReconnect("forced reconnection");
  }
  Status Subscribe(std::string_view topic, uint8_t qos, cloudmqtt::MessageCallback) override {
    SubscribeFn fn;
    int connection = 0;
    {
      std::lock_guard lk(mu_);
      fn = subscribe_;
      connection = connection_;
    }
    events_->Add(fmt::format("subscribe {} qos {}", topic, qos));
    return fn ? fn(std::string(topic), connection) : Ok();
  }
  Status Unsubscribe(std::string_view) override { return Ok(); }

 private:
  void dropAndReconnect(std::string why) {
    std::lock_guard lk(mu_);
    ++connection_;
    threads_.emplace_back([in = input_, why = std::move(why)] {
      in->OnDisconnect(Error(why));
      in->OnConnect();
    });
  }

  const std::shared_ptr<cloudmqtt::ConnectionInput> input_;
  const std::shared_ptr<Events> events_;
  commons::Clock& clock_;
  mutable std::mutex mu_;
  std::deque<std::string> connectFailures_;
  std::vector<commons::SteadyTime> connectTimes_;
  SubscribeFn subscribe_;
  int connection_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace fg::cloudmqtt::pool::testing
