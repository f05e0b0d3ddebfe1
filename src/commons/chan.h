#pragma once
// A queue between tasks. A capacity of 0 hands each value directly to a waiting receiver (the
// sender returns only once a receiver has taken it on); a capacity of N buffers up to N values.
// Close wakes everyone: senders fail, receivers drain what is left and then get nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace fg::commons {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered or taken by a receiver. False (the value dropped) when
  // the channel is closed, or gets closed, or the stop token fires first.
  bool Send(T value, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    sendCv_.wait(lk, st, [&] { return closed_ || hasRoom(); });
    if (closed_ || !hasRoom()) return false;
    push(std::move(value));
    return true;
  }

  // Sends only when that needs no wait.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_ || !hasRoom()) return false;
    push(std::move(value));
    return true;
  }

  // Blocks for the next value. Nothing when the channel is closed and drained, or when the stop
  // token fires first.
  std::optional<T> Recv(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    arrive();
    recvCv_.wait(lk, st, [&] { return closed_ || !items_.empty(); });
    return leave();
  }

  // Recv with a time limit: nothing also when the time ran out.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    arrive();
    recvCv_.wait_until(lk, st, deadline, [&] { return closed_ || !items_.empty(); });
    return leave();
  }

  // A value when one is ready now (a buffered one; on a rendezvous channel none ever is).
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v = take();
    sendCv_.notify_one();  // a buffer place is free
    return v;
  }

  // Idempotent. Buffered values stay receivable.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    sendCv_.notify_all();
    recvCv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values buffered now.
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // A value may enter when a buffer place is free or a waiting receiver is not yet promised one.
  // Every receiver that leaves takes a value when any is queued, so a value that entered on a
  // receiver's account never stays behind: this is what makes capacity 0 a true hand-over.
  bool hasRoom() const { return items_.size() < capacity_ + receivers_; }

  void push(T value) {
    items_.push_back(std::move(value));
    recvCv_.notify_one();
  }

  T take() {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // A waiting receiver is room for one more value.
  void arrive() {
    ++receivers_;
    sendCv_.notify_one();
  }

  // A receiver that leaves takes a value when one is queued, so the room it brought and the
  // value cancel out; one that leaves empty-handed takes its room away again. Either way no
  // sender gains room.
  std::optional<T> leave() {
    --receivers_;
    if (!items_.empty()) return take();
    return std::nullopt;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any sendCv_;  // senders waiting for room
  std::condition_variable_any recvCv_;  // receivers waiting for a value
  std::deque<T> items_;
  std::size_t receivers_ = 0;
  bool closed_ = false;
};

}  // namespace fg::commons
