#pragma once
// How the cloud MQTT client is made, and the seams its tests replace: the MQTT library under it,
// the token wait and the readers of the connect and subscribe acknowledgements.
//
// Status and its lock: Connect, the library's connect event and its connection-lost event all
// run under the one status lock; Connect holds it for its whole attempt. The two events wait on
// the lock's condition variable for each other (a connect event while connected waits for the
// lost event, a lost event while disconnected for the connect event), so the caller's OnConnect
// and OnDisconnect alternate strictly, each started on a task of its own. After a failed Connect
// (connectInvalid) the events of that attempt are ignored until the next Connect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "cloudmqtt/device.h"
#include "cloudmqtt/connection/connection.h"

namespace fg::cloudmqtt {

// The default broker host is HostPrefix, kServiceLabel, Region and kCloudDomain joined by ".".
inline constexpr std::string_view kDefaultRegion = "central-1";
inline constexpr std::string_view kServiceLabel = "ivrel";
inline constexpr std::string_view kCloudDomain = "zanthcloud.net";

// Connection status values.
inline constexpr uint8_t kStatusDisconnected = 0;
inline constexpr uint8_t kStatusDisconnecting = 1;
inline constexpr uint8_t kStatusConnecting = 2;
inline constexpr uint8_t kStatusConnected = 3;

// The client over the settings (their defaults written into *input); nothing connects yet.
// Fails with "TLS configuration not provided" and "host Prefix is not provided and no custom
// host url is provided.".
Result<std::shared_ptr<IDevice>> NewClient(std::shared_ptr<ConnectionInput> input);

// The replaceable parts; an empty member keeps the real one.
struct ClientSeams {
  std::function<Result<std::shared_ptr<cloudmqtt::connection::Client>>(cloudmqtt::connection::ClientOptions)> newLibrary;
  // The token's error, or ErrTimeout when it did not complete within limit (0: no limit).
  std::function<Status(const cloudmqtt::connection::Token&, std::chrono::nanoseconds limit)> processToken;
  // The CONNACK return code; "could not parse connect token: <kind>" for another token.
  std::function<Result<uint8_t>(const cloudmqtt::connection::Token&)> parseConnect;
  // The SUBACK result per topic; "could not parse subscribe token: <kind>" for another token.
  std::function<Result<std::map<std::string, uint8_t>>(const cloudmqtt::connection::Token&)> parseSubscribe;
};
Result<std::shared_ptr<IDevice>> NewClientWithSeams(std::shared_ptr<ConnectionInput> input, ClientSeams seams);

// The connection status of a client made here (kStatus...).
uint8_t ConnectStatusOf(const IDevice& client);

}  // namespace fg::cloudmqtt
