/*
 * Takes a message a device published through validation, route lookup and delivery. ProcessMessage
 * looks up the routes with the source "client/<id>", and routeMessage then serves device targets
 * one by one and the rest through forwardToRouter. SendToFGAD joins two tables: the Registry gives
 * a device's protocol, and the ProtocolRegistry gives that protocol's queue, so a protocol has to
 * be registered before its devices can be reached. A full queue or a failed invocation ends in a
 * log line and never reaches the publisher.
 */
#include "components/connmanager/msgtranslator.h"

#include <algorithm>
#include <mutex>

#include "commons/quote.h"
#include "components/connmanager/logger.h"
#include "group/system/system_lumos.h"
#include "ipcwire/client_context.h"
#include "logging/logging.h"
#include "mqtt/topic.h"

namespace fg::components::connmanager {

namespace {

using logging::NamedErrorString;
using logging::String;

constexpr std::string_view kDevicePrefix = "client/";
// A route's device target ("client/" and a device id) shows in a line up to this many bytes.
constexpr std::size_t kShownTargetBytes = kDevicePrefix.size() + deviceserver::kMaxClientIdBytes;

}  // namespace

std::optional<Protocol> ProtocolRegistry::RegisterProtocol(std::string_view name, DeviceMessageQueue queue) {
  auto& log = connmanager::Logger();
  // The check and the insert share one exclusive lock, so of two threads registering the same name
  // exactly one succeeds.
  std::unique_lock lk(mu_);
  if (protocols_.contains(std::string(name))) {
    log.Warnf("Protocol is already registered in the system. You cannot register two protocols of the same name.",
              String("protocol", name));
    return std::nullopt;
  }
  Protocol p{std::string(name), std::move(queue)};
  // The map gets a copy; its entry and the returned value share one queue through the shared_ptr.
  protocols_.emplace(p.Protocol, p);
  log.Debugf("Protocol is added to the system.", String("protocol", name));
  return p;
}

// Returns a copy made under the shared lock, so the caller can go on using the queue after the
// lock is released.
std::optional<Protocol> ProtocolRegistry::GetProtocol(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = protocols_.find(std::string(name));
  if (it == protocols_.end()) return std::nullopt;
  return it->second;
}

Status ValidatePayloadAndSubject(std::string_view subject, std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) {
    return Failf("The message size exceeded the max allowed size of {} bytes.", kMaxPayloadBytes);
  }
  // Eight levels pass, nine do not: "a/b/c/d/e/f/g/h" has 7 slashes. A "$zanth" subject skips this
  // check alone; the byte limit and the topic check below still apply to it.
  if (!subject.starts_with("$zanth") &&
      static_cast<std::size_t>(std::count(subject.begin(), subject.end(), '/')) > kMaxSubjectSlashes) {
    return Failf("The message subject contains more than {} slashes.", kMaxSubjectSlashes);
  }
  if (subject.size() > kMaxSubjectBytes) {
    return Failf("The message subject exceeded max allowed size of {} bytes.", kMaxSubjectBytes);
  }
  // A device takes a message only on a topic MQTT lets it carry: the codec refuses one a device
  // publishes, and a subject a function chose that holds a wildcard or a NUL reaches no device.
  if (auto st = mqtt::ValidateTopicName(subject); !st) {
    return Failf("The message subject is not a topic a device can receive: {}.", st.error().Message());
  }
  return Ok();
}

Status SendToFGAD(const connmanager::Registry& devices, const ProtocolRegistry& protocols,
                  std::string_view target, std::string_view subject, std::string_view payload) {
  std::string_view deviceId = target;
  // Both "client/dev1" and "dev1" look up "dev1". Only one prefix is taken off, so
  // "client/client/x" looks up "client/x".
  if (deviceId.starts_with(kDevicePrefix)) deviceId.remove_prefix(kDevicePrefix.size());
  const auto device = devices.FindDevice(deviceId);
  if (!device) return Ok();  // not connected: nobody to deliver to
  const auto protocol = protocols.GetProtocol(device->Protocol);
  if (!protocol || !protocol->MessageChan) {
    return Failf("Protocol {} is not supported in the Ferngate.", device->Protocol);
  }
  // The message owns copies of all three strings, because it waits in the queue after the caller's
  // views may have gone. It carries the bare id, while the error below names the target as it was
  // given.
  if (!protocol->MessageChan->TrySend(
          DeviceMessage{std::string(deviceId), std::string(subject), std::string(payload)})) {
    return Failf("Outbound channel full. Discarding message, destination: {}, subject: {}.", target, subject);
  }
  return Ok();
}

Status MsgTranslator::ProcessMessage(std::string_view clientId, std::string_view subject,
                                     std::string_view payload) {
  if (auto st = ValidatePayloadAndSubject(subject, payload); !st) {
    logging::LogLimited(connmanager::Logger(), logs_.invalid, logging::LogLevel::Error, "Message validation failed.",
                        NamedErrorString("errorString", st.error()));
    return st;
  }
  // The same prefix SendToFGAD strips from a target: the route table knows devices as
  // "client/<id>", the registry by the bare id.
  const std::string source = std::string(kDevicePrefix) + std::string(clientId);
  auto routes = routeTable_->GetRoute(source, subject);
  // A message that matches no route is dropped without a log line, and the caller sees success.
  if (!routes) return Ok();
  routeMessage(clientId, subject, payload, *routes);
  return Ok();
}

void MsgTranslator::routeMessage(std::string_view clientId, std::string_view subject, std::string_view payload,
                                 const std::vector<routing::RoutePtr>& routes) {
  auto& log = connmanager::Logger();
  using logging::LogLevel;
  using logging::LogLimited;
  bool toRouter = false;
  // Targets that are not devices only set a flag here. With routes to device A, a function and the
  // cloud, the message is queued once for A and the router is invoked once, after the loop;
  // invoking it per route would deliver duplicates, since it applies its own table to the message.
  for (const auto& route : routes) {
    if (route->TargetType != routing::ZrnTypeDevice) {
      toRouter = true;
      continue;
    }
    LogLimited(log, logs_.toDevice, LogLevel::Info, "Sending message from device to device.",
               String("src", deviceserver::ShownClientId(clientId)), String("subject", subject),
               String("dst", commons::CutText(route->Target, kShownTargetBytes, "device target")));
    // A failure is logged and the loop goes on, so one full queue does not keep the message from
    // the remaining targets.
    if (auto st = SendToFGAD(route->Target, subject, payload); !st) {
      // A full queue fails every message while it lasts: the device server counts those drops.
      LogLimited(log, logs_.toDeviceFailed, LogLevel::Error, "Failed to send the message to the target device.",
                 String("subject", subject), NamedErrorString("errorString", st.error()));
    } else {
      LogLimited(log, logs_.toDeviceSent, LogLevel::Info, "Message sent from device to device.",
                 String("subject", subject));
    }
  }
  if (!toRouter) return;
  LogLimited(log, logs_.toLumo, LogLevel::Info, "Sending message from device to lumo.",
             String("src", deviceserver::ShownClientId(clientId)), String("subject", subject));
  if (auto st = forwardToRouter(clientId, subject, payload); !st) {
    // A device that publishes faster than the router takes fails every message while it lasts.
    LogLimited(log, logs_.toLumoFailed, LogLevel::Error, "Failed to send the message to the target lumo.",
               String("subject", subject), NamedErrorString("errorString", st.error()));
  } else {
    LogLimited(log, logs_.toLumoSent, LogLevel::Info, "Message sent from device to lumo.", String("subject", subject));
  }
}

Status MsgTranslator::forwardToRouter(std::string_view clientId, std::string_view subject,
                                      std::string_view payload) {
  ipcwire::ClientContextBuilder builder;
  // The subject and source travel in the client context, which leaves the payload exactly as the
  // device sent it.
  builder.WithSubject(subject).WithSource(std::string(kDevicePrefix) + std::string(clientId));
  auto encoded = builder.Build().Encode();
  if (!encoded) return std::unexpected(encoded.error());
  componentruntime::InvokeInput in;
  in.ClientContext = std::move(*encoded);
  in.FunctionName = deps_.routerFunctionZrn;
  in.InvocationType = std::string(componentruntime::kInvocationEvent);
  in.Payload = std::string(payload);
  auto out = deps_.router->Invoke(in);
  if (!out) return std::unexpected(out.error());
  // Success means that Invoke reported no error, not that a target has received the message.
  return Ok();
}

// The devices, protocols and router pointers in deps must be set and must outlive the translator,
// which dereferences them without a check.
Result<std::unique_ptr<MsgTranslator>> NewMessageTranslator(TranslatorDeps deps) {
  auto cfg = std::make_shared<routing::RouterConfig>();
  cfg->ShadowFuncZrn = std::string(group::system::kShadowServiceZrn);
  cfg->SyncManagerFuncZrn = std::string(group::system::kShadowSyncZrn);
  // Copied rather than moved, because deps goes whole into the translator below.
  cfg->Subscriptions = deps.subscriptions;
  auto table = routing::NewCMRouteTable(&connmanager::Logger(), cfg);
  if (!table) return Failf("Error in initalizing CM Router: {}", table.error().Message());
  return std::make_unique<MsgTranslator>(std::move(deps), std::move(*table));
}

}  // namespace fg::components::connmanager
