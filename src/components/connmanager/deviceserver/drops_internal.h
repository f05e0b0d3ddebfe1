#pragma once
// Package-private: the server's account of what it does not deliver. Every drop is counted at
// once, by kind (atomics that Server::Drops reads); the lines about them are limited per kind:
// the first drop after a quiet interval is written at once, the drops of the rest of that
// interval in one line when it ends. However fast a flood drops messages, each kind writes a line
// at most once an interval. A line names the device with the most drops since the kind's last
// line and that count, how many devices had drops and their sum, and the kind's count so far.
// Messages for a device with no connection, packets left queued for a connection that closed,
// and PUBLISH packets of a QoS the server does not take (one a connection, which it closes, with
// a line of its own) are counted only.
//
// Lock order: the ledger's lock comes after every other lock of the server (the outbound loop
// notes drops under the connection table's read lock) and is never held while a line is
// written.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "components/connmanager/deviceserver/server.h"

namespace fg::components::connmanager::deviceserver {

enum class DropKind : uint8_t {
  DeviceQueueFull,
  ConnectionQueueFull,
  NotConnected,
  ConnectionClosed,
  Unencodable,
  TooLarge,
  QosRefused,
};
inline constexpr size_t kDropKinds = 7;

class DropLedger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DropLedger(Clock::duration interval) : interval_(interval) {}

  // Any thread: n drops of the kind for the device (the client id). When this leaves a line
  // waiting for its interval to end and no flush is due yet: when Flush is to run (once).
  std::optional<Clock::time_point> Note(DropKind kind, std::string_view clientId, uint64_t n = 1,
                                        Clock::time_point now = Clock::now());
  uint64_t Count(DropKind kind) const { return counts_[static_cast<size_t>(kind)].load(std::memory_order_acquire); }
  DropCounts Counts() const;

  // Writes the lines whose interval has ended (every waiting one when final). When lines still
  // wait: when to run again.
  std::optional<Clock::time_point> Flush(bool final = false, Clock::time_point now = Clock::now());

 private:
  struct Waiting {
    bool logged = false;          // a line of this kind was written, at lastLine
    Clock::time_point lastLine{};
    uint64_t sum = 0;             // dropped since that line
    std::map<std::string, uint64_t, std::less<>> byDevice;
  };
  struct Line {
    DropKind kind;
    std::string clientId;
    uint64_t dropped = 0, devices = 0, sum = 0;
  };
  void write(const Line& l) const;

  const Clock::duration interval_;
  std::array<std::atomic<uint64_t>, kDropKinds> counts_{};
  std::mutex mu_;
  std::array<Waiting, kDropKinds> waiting_;  // mu_
  bool flushDue_ = false;                    // mu_: a flush is to run
};

}  // namespace fg::components::connmanager::deviceserver
