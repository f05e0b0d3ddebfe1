// What the server does not deliver: the device message queue's drops and the ledger that counts
// every drop and writes the limited lines about them.
#include <algorithm>
#include <utility>
#include <vector>

#include "components/connmanager/deviceserver/drops_internal.h"
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

namespace {

// The line of each kind; none for the kinds that go without one.
constexpr std::string_view kDropLines[kDropKinds] = {
    "MQTT device message queue full: messages for the device were discarded.",
    "MQTT client error: the client failed to submit message.",
    "",
    "",
    "MQTT message encoding error: unable to convert payload to bytes.",
    "MQTT message too large: the PUBLISH is discarded.",
    "",
};

}  // namespace

bool DeviceMessageQueue::TrySend(DeviceMessage m) {
  std::string target = m.TargetDeviceId;
  if (chan_.TrySend(std::move(m))) return true;
  if (chan_.Closed()) return false;
  std::lock_guard lk(mu_);
  if (auto it = recent_.find(target); it != recent_.end()) {
    ++it->second;
  } else {
    recent_.emplace(std::move(target), 1);
  }
  // Under the lock: the count TakeDrops gives is always that of the drops it has handed out.
  dropped_.fetch_add(1, std::memory_order_release);
  return false;
}

DeviceMessageQueue::Drops DeviceMessageQueue::TakeDrops() {
  std::lock_guard lk(mu_);
  return {std::exchange(recent_, {}), dropped_.load(std::memory_order_relaxed)};
}

DropCounts DropLedger::Counts() const {
  DropCounts c;
  c.DeviceQueueFull = Count(DropKind::DeviceQueueFull);
  c.ConnectionQueueFull = Count(DropKind::ConnectionQueueFull);
  c.NotConnected = Count(DropKind::NotConnected);
  c.ConnectionClosed = Count(DropKind::ConnectionClosed);
  c.Unencodable = Count(DropKind::Unencodable);
  c.TooLarge = Count(DropKind::TooLarge);
  c.QosRefused = Count(DropKind::QosRefused);
  return c;
}

std::optional<DropLedger::Clock::time_point> DropLedger::Note(DropKind kind, std::string_view clientId, uint64_t n,
                                                              Clock::time_point now) {
  const auto k = static_cast<size_t>(kind);
  counts_[k].fetch_add(n, std::memory_order_acq_rel);
  if (kDropLines[k].empty()) return std::nullopt;
  std::unique_lock lk(mu_);
  auto& w = waiting_[k];
  if (w.sum == 0 && (!w.logged || now - w.lastLine >= interval_)) {
    // The first after a quiet interval: at once.
    w.logged = true;
    w.lastLine = now;
    const Line l{kind, std::string(clientId), n, 1, n};
    lk.unlock();
    write(l);
    return std::nullopt;
  }
  if (auto it = w.byDevice.find(clientId); it != w.byDevice.end()) {
    it->second += n;
  } else {
    w.byDevice.emplace(std::string(clientId), n);
  }
  w.sum += n;
  // No flush due means nothing else waits: this kind's line is the first to come due.
  if (flushDue_) return std::nullopt;
  flushDue_ = true;
  return w.lastLine + interval_;
}

std::optional<DropLedger::Clock::time_point> DropLedger::Flush(bool final, Clock::time_point now) {
  std::vector<Line> lines;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lk(mu_);
    for (size_t k = 0; k < kDropKinds; ++k) {
      auto& w = waiting_[k];
      if (w.sum == 0) continue;
      const auto due = w.lastLine + interval_;
      if (!final && now < due) {
        next = next ? std::min(*next, due) : due;
        continue;
      }
      auto top = std::max_element(w.byDevice.begin(), w.byDevice.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
      lines.push_back(Line{static_cast<DropKind>(k), top->first, top->second, w.byDevice.size(), w.sum});
      w.byDevice.clear();
      w.sum = 0;
      w.logged = true;
      w.lastLine = now;
    }
    flushDue_ = next.has_value();
  }
  for (const auto& l : lines) write(l);
  return next;
}

void DropLedger::write(const Line& l) const {
  Log().Errorf(kDropLines[static_cast<size_t>(l.kind)], logging::String("clientId", ShownClientId(l.clientId)),
               logging::Uint("dropped", l.dropped), logging::Uint("devices", l.devices),
               logging::Uint("droppedAll", l.sum), logging::Uint("total", Count(l.kind)));
}

}  // namespace fg::components::connmanager::deviceserver
