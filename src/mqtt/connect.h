#pragma once
// CONNECT: the first packet a client sends. The protocol name and level are decoded as given
// ("MQTT" level 4 for 3.1.1; "MQIsdp" level 3 from older clients): which pairs to accept is the
// server's decision, answered with a CONNACK return code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Will {
  std::string topic;
  std::string message;  // bytes
  uint8_t qos = 0;
  bool retain = false;
  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string protocolName = "MQTT";
  uint8_t protocolLevel = 4;
  bool cleanSession = true;
  uint16_t keepAlive = 0;  // seconds; 0 turns the keep-alive off
  std::string clientId;    // may be empty (then cleanSession must be set: the server's check)
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::string> password;  // bytes; a secret: never logged
  bool operator==(const Connect&) const = default;
};

// Appends the whole packet. Fails when a string breaks the UTF-8 string rules or is too long,
// the will QoS is above 2, or a password comes without a user name.
Status EncodeConnect(const Connect& p, std::string& out);
// The body after the fixed header.
Result<Connect> DecodeConnect(std::string_view body);

}  // namespace fg::mqtt
