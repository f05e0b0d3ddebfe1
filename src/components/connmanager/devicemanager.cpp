/*
 * Tracks the current connection of each device id and ends an old connection before a new one
 * takes its place. AddDevice and DisconnectAndRemoveDevice take the write lock and go through
 * terminateAndRemove, which asks the connection to end, waits a bounded time and then calls
 * removeDevice. RemoveDevice reaches the same removeDevice without asking anything of the
 * connection. Entries are matched by protocol and by the identity of their terminate queue, so the
 * queue pointer serves as the identity of a connection.
 */
#include "components/connmanager/devicemanager.h"

#include <algorithm>
#include <vector>

#include <fmt/ranges.h>

#include "commons/quote.h"
#include "components/connmanager/logger.h"
#include "logging/logging.h"

namespace fg::components::connmanager {

namespace {

using logging::LogLevel;
using logging::LogLimited;
using logging::String;

// The list of connected devices shows in its line up to this many bytes.
constexpr std::size_t kShownDeviceListBytes = 4096;

// Callers hold mu_, so the map cannot change while the ids are collected. They are sorted so that
// the line does not depend on the map's iteration order.
void logConnected(logging::Logger& log, logging::RepeatLimiter& limiter,
                  const commons::NameMap<Device>& devices) {
  // Tested before the limiter is asked, so calls made with debug logging off do not use up its
  // allowance.
  if (!log.Enabled(LogLevel::Debug)) return;
  // Asked before the list is made: a reconnecting device must not have it made each time.
  const auto dropped = limiter.Admit();
  if (!dropped) return;
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& [id, d] : devices) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  // A thousand devices would make a line of a hundred KiB: the list is cut as one id would be.
  const std::string list =
      commons::CutText(fmt::format("{}", fmt::join(ids, " ")), kShownDeviceListBytes, "device list");
  log.Debugf(fmt::format("Connected devices: [{}]", list), logging::Uint("suppressed", *dropped));
}

}  // namespace

void Registry::terminateAndRemove(const Device& device, std::string_view protocol) {
  // Fixed before the hand-over, so time spent in Send is taken off the wait: if Send takes 300 ms,
  // 700 ms remain for the receipt. The clamp to zero below keeps a passed deadline from giving a
  // negative wait.
  const auto deadline = std::chrono::steady_clock::now() + kDisconnectReceiptTimeout;
  components::connmanager::deviceserver::Receipt receipt = components::connmanager::deviceserver::NewReceipt();
  bool acknowledged = false;
  if (device.terminate) {
    device.terminate->Send(components::connmanager::deviceserver::TerminateMessage{receipt});
    (void)receipt->RecvFor(std::max(deadline - std::chrono::steady_clock::now(),
                                    std::chrono::steady_clock::duration::zero()));
    // A closed receipt is what counts as acknowledgement, so the result of the wait itself is not
    // needed.
    acknowledged = receipt->Closed();
  }
  if (!acknowledged) LogLimited(connmanager::Logger(), logs_.receipt, LogLevel::Warn, "Disconnect receipt timed out.");
  // Runs whether or not the receipt came, so an unresponsive connection cannot keep its
  // registration by staying silent.
  removeDevice(device.DeviceId, protocol, device.terminate);
}

void Registry::removeDevice(std::string_view deviceId, std::string_view protocol, const TerminateQueue& terminate) {
  auto it = devices_.find(std::string(deviceId));
  // Comparing the queues compares shared pointers, not contents. If a device registered with queue
  // A has since reconnected with queue B, a removal carrying A stops here and B's entry stays.
  if (it == devices_.end() || it->second.Protocol != protocol || it->second.terminate != terminate) return;
  auto& log = connmanager::Logger();
  LogLimited(log, logs_.removed, LogLevel::Info, "Removed a device from the system.",
             String("deviceId", deviceserver::ShownClientId(deviceId)), String("protocol", protocol));
  devices_.erase(it);
  logConnected(log, logs_.connected, devices_);
}

void Registry::AddDevice(std::string_view deviceId, std::string_view protocol, TerminateQueue terminate) {
  auto& log = connmanager::Logger();
  std::unique_lock lk(mu_);
  if (auto it = devices_.find(std::string(deviceId)); it != devices_.end()) {
    LogLimited(log, logs_.replacing, LogLevel::Info,
               "Device is already connected. Disconnecting the previous connection before proceeding.",
               String("deviceId", deviceserver::ShownClientId(deviceId)), String("protocol", protocol));
    // A copy, because removeDevice erases the map entry while the device's fields are still being
    // passed by reference.
    const Device older = it->second;
    terminateAndRemove(older, protocol);
    LogLimited(log, logs_.replaced, LogLevel::Info, "Done terminating device, proceeding with adding the device.",
               String("deviceId", deviceserver::ShownClientId(deviceId)), String("protocol", protocol));
  }
  Device device{std::string(deviceId), std::string(protocol), std::move(terminate)};
  // Assignment rather than insertion, so an entry still present under this id, such as one with
  // another protocol that removeDevice left alone, is replaced.
  devices_[device.DeviceId] = device;
  LogLimited(log, logs_.added, LogLevel::Info, "Added a new device connection.",
             String("deviceId", deviceserver::ShownClientId(deviceId)), String("protocol", protocol));
  logConnected(log, logs_.connected, devices_);
}

void Registry::DisconnectAndRemoveDevice(std::string_view deviceId, std::string_view protocol) {
  std::unique_lock lk(mu_);
  auto it = devices_.find(std::string(deviceId));
  if (it == devices_.end()) return;
  // Copied for the same reason as in AddDevice: the entry is erased during the call.
  const Device device = it->second;
  terminateAndRemove(device, protocol);
}

// A first look under the shared lock lets a call with nothing to remove return without excluding
// readers. The shared lock cannot be upgraded, so it is released before the write lock is taken;
// the entry may change in between, which is why removeDevice repeats the whole check.
void Registry::RemoveDevice(std::string_view deviceId, std::string_view protocol, const TerminateQueue& terminate) {
  {
    std::shared_lock lk(mu_);
    auto it = devices_.find(std::string(deviceId));
    if (it == devices_.end() || it->second.Protocol != protocol || it->second.terminate != terminate) return;
  }
  std::unique_lock lk(mu_);
  removeDevice(deviceId, protocol, terminate);
}

std::optional<Device> Registry::FindDevice(std::string_view deviceId) const {
  std::shared_lock lk(mu_);
  auto it = devices_.find(std::string(deviceId));
  if (it == devices_.end()) return std::nullopt;
  // Returns a copy that outlives the lock. The device may disconnect right afterwards, so the
  // result is a snapshot, though its terminate pointer keeps the queue alive.
  return it->second;
}

}  // namespace fg::components::connmanager
