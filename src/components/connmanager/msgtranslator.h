#pragma once
// Between the device server and the rest of the group. Every message a device publishes is
// validated and routed over the connection manager's route table (only the routes that start
// at a device): a route to a device is served here, by queueing the message for that device's
// connection; all other targets (functions, the cloud, the shadow service, shadow sync) are
// served together by one Event invocation of the router function, which applies the daemon's
// own table. SendToFGAD is the single way a message is queued for a connected device, for
// device-to-device routes and for messages functions address to a device alike.
//
// Nothing here waits for a device: queueing is a non-blocking put on the protocol's queue,
// and the router invocation is an Event (posted, not awaited, never retried).
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/error.h"
#include "commons/name_table.h"
#include "components/connmanager/devicemanager.h"
#include "components/connmanager/deviceserver/server.h"
#include "group/system/system_lumos.h"
#include "group/model/model.h"
#include "logging/repeat_limiter.h"
#include "componentruntime/client.h"
#include "routing/route_table.h"

namespace fg::components::connmanager {

inline constexpr std::size_t kMaxPayloadBytes = group::system::kConnManagerInputBound;
inline constexpr std::size_t kMaxSubjectSlashes = 7;
inline constexpr std::size_t kMaxSubjectBytes = 256;

// A message for a connected device, and a protocol's outbound queue of them (the device
// server's device message queue, capacity 100).
using DeviceMessage = components::connmanager::deviceserver::DeviceMessage;
using DeviceMessageQueue = std::shared_ptr<components::connmanager::deviceserver::DeviceMessageQueue>;

struct Protocol {
  std::string Protocol;  // "mqtt"
  DeviceMessageQueue MessageChan;
};

// Protocol name to its outbound queue.
class ProtocolRegistry {
 public:
  // The new registration; none (and a warning) when the name is registered already, which
  // keeps the first registration.
  std::optional<Protocol> RegisterProtocol(std::string_view name, DeviceMessageQueue queue);
  std::optional<Protocol> GetProtocol(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  commons::NameMap<Protocol> protocols_;
};

// The checks every device message passes, in this order: payload at most 131072 bytes;
// a subject outside "$zanth" with at most 7 "/"; a subject of at most 256 bytes; a subject that
// is an MQTT topic name (no wildcard '+' or '#', no U+0000, well-formed UTF-8): "The message
// subject is not a topic a device can receive: <the codec's reason>.".
Status ValidatePayloadAndSubject(std::string_view subject, std::string_view payload);

// Queues the message for the device target names ("client/<id>" or the bare id). A device
// that is not connected drops it without an error. Errors: "Protocol %s is not supported in
// the Ferngate." and, when the protocol's queue is full, "Outbound channel full. Discarding
// message, destination: %s, subject: %s.".
Status SendToFGAD(const connmanager::Registry& devices, const ProtocolRegistry& protocols,
                  std::string_view target, std::string_view subject, std::string_view payload);

struct TranslatorDeps {
  const connmanager::Registry* devices = nullptr;
  const ProtocolRegistry* protocols = nullptr;
  componentruntime::Client* router = nullptr;        // invokes the router function
  std::string routerFunctionZrn;         // ROUTER_FUNCTION_ZRN
  std::vector<group::model::SubscriptionDefinition> subscriptions;  // the group's, in order
};

class MsgTranslator final : public components::connmanager::deviceserver::MessageTranslator {
 public:
  MsgTranslator(TranslatorDeps deps, std::unique_ptr<routing::RouteTable> table)
      : deps_(std::move(deps)), routeTable_(std::move(table)) {}

  // Validates and routes one message a device published. The error is the validation's;
  // what goes wrong while routing is only logged. Every line is limited (logs_). Safe from any number of tasks at once.
  Status ProcessMessage(std::string_view clientId, std::string_view subject, std::string_view payload) override;
  Status SendToFGAD(std::string_view target, std::string_view subject, std::string_view payload) const {
    return connmanager::SendToFGAD(*deps_.devices, *deps_.protocols, target, subject, payload);
  }

 private:
  void routeMessage(std::string_view clientId, std::string_view subject, std::string_view payload,
                    const std::vector<routing::RoutePtr>& routes);
  Status forwardToRouter(std::string_view clientId, std::string_view subject, std::string_view payload);

  TranslatorDeps deps_;
  std::unique_ptr<routing::RouteTable> routeTable_;
  // A device publishes at will: each of its lines is said at most ten times every ten seconds,
  // the next carrying the count of those held back.
  struct {
    logging::RepeatLimiter invalid, toDevice, toDeviceSent, toDeviceFailed, toLumo, toLumoSent, toLumoFailed;
  } logs_;
};

// A translator over the route table NewCMRouteTable builds from the subscriptions (the shadow
// words standing for the shadow service and shadow sync). A table that cannot be built fails
// with "Error in initalizing CM Router: <cause>", which ends the component.
Result<std::unique_ptr<MsgTranslator>> NewMessageTranslator(TranslatorDeps deps);

}  // namespace fg::components::connmanager
