#pragma once
// The registry of connected devices: which device ids are connected, over which protocol, and
// how to ask a device's connection to end itself. The device server registers and deregisters
// its connections here; the translator asks it whether a device is connected before queueing a
// message for it.
//
// A connection is ended by handing a TerminateMessage to its terminate queue and waiting for
// the message's receipt; the hand-over and the wait together last at most 1 s, after which the
// registry goes on as if the connection had acknowledged ("Disconnect receipt timed out.").
// Its lines are limited as every line a device can repeat at will.
//
// Lock order: the device server's connection-table lock is taken before the registry's lock,
// never after. AddDevice and DisconnectAndRemoveDevice hold the registry's write lock while they
// wait for a termination; a connection acknowledges without taking either lock.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commons/name_table.h"
#include "components/connmanager/deviceserver/server.h"
#include "logging/repeat_limiter.h"

namespace fg::components::connmanager {

// How long ending a connection may take before the registry goes on without its receipt.
inline constexpr std::chrono::seconds kDisconnectReceiptTimeout{1};

using TerminateQueue = std::shared_ptr<components::connmanager::deviceserver::TerminateQueue>;

struct Device {
  std::string DeviceId;  // the MQTT client id, which is the thing name
  std::string Protocol;  // "mqtt"
  TerminateQueue terminate;
};

class Registry final : public components::connmanager::deviceserver::DeviceRegistry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers the device; an older registration of the same id is ended first.
  void AddDevice(std::string_view deviceId, std::string_view protocol, TerminateQueue terminate) override;
  // Ends the device's connection and removes its registration, if there is one.
  void DisconnectAndRemoveDevice(std::string_view deviceId, std::string_view protocol) override;
  // Removes the registration only when it exists with that protocol and is the one made with
  // that terminate queue: a connection that goes late never removes a newer one's.
  void RemoveDevice(std::string_view deviceId, std::string_view protocol, const TerminateQueue& terminate) override;
  std::optional<Device> FindDevice(std::string_view deviceId) const;

 private:
  // Callers hold mu_ for writing.
  void terminateAndRemove(const Device& device, std::string_view protocol);
  void removeDevice(std::string_view deviceId, std::string_view protocol, const TerminateQueue& terminate);

  mutable std::shared_mutex mu_;
  commons::NameMap<Device> devices_;  // by the id each device chose
  // A device comes and goes at will (it reconnects, or two connect under one id): each line is
  // said at most ten times every ten seconds, the next carrying the count of those held back.
  struct {
    logging::RepeatLimiter added, removed, replacing, replaced, receipt, connected;
  } logs_;
};

}  // namespace fg::components::connmanager
