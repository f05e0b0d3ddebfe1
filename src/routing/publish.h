#pragma once
// Publish routing: a message sent to the router pseudo-function is taken apart by its client
// context and becomes one Event work item per matching subscription, each addressed to the
// function that serves the subscription's target. Nothing is queued for the router itself and
// the publisher never waits for the subscribers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "ipcwire/client_context.h"
#include "group/system/system_lumos.h"
#include "logging/repeat_limiter.h"
#include "routing/route_table.h"

namespace fg::routing {

// Functions publish by invoking the router's ZRN; device and cloud routes are delivered to the
// connection manager and the cloud spooler.
using group::system::kCloudSpoolerZrn;
using group::system::kConnManagerZrn;
using group::system::kRouterZrn;

inline constexpr size_t kMaxPayloadBytes = 131072;

// Kind tags (fg::Error::Tagged) that callers tell these errors apart by.
// The work manager's full pool; passed up unchanged by all-or-nothing publishing.
inline constexpr ErrorKind kWorkItemPoolFull{"workItemPoolFullErr"};
// A function other than a system function published under a source other than its own ZRN.
inline constexpr ErrorKind kPublishSourceRefused{"publishSourceRefusedErr"};

// True for the ZRN of one of the seven system functions (exact bytes), enabled or not.
using group::system::IsSystemLumo;

// A message's payload, shared by every work item made from it.
using Payload = std::shared_ptr<const std::string>;

// One Event invocation of a published message. The work manager completes it into its work
// item: InvocationType "Event", TargetId empty, and the target's function configuration.
struct RoutedWork {
  std::string SourceId;       // the publisher's worker id
  std::string FuncZrn;        // the function serving the route's target
  std::string Invoker;        // the message's source
  Payload Input;              // never null
  std::string InvocationId;   // a new version-4 UUID per item
  std::string ClientContext;  // the encoded per-route client context
  std::chrono::system_clock::time_point CreatedTime;
};

// What publish routing needs of the daemon: its function registry and its work manager.
class WorkPoster {
 public:
  virtual ~WorkPoster() = default;
  // The registry's verdict on a target function: an error (such as the registry's "Function
  // [%s] can not be found") leaves that route out.
  virtual Status CheckTarget(std::string_view funcZrn) = 0;
  // Admits every item or none. A pool too short for them is an error tagged
  // kWorkItemPoolFull.
  virtual Status PutWork(std::vector<RoutedWork> items) = 0;
};

// The lines about route work the work manager refused, or that could not be made (a target
// without a configuration, a context that does not encode). A publisher can repeat a refused
// publish at will, so each is said at most once per interval for each target function (for each
// list of destinations when a batch is refused whole), and the next line about it carries the
// count held back meanwhile as "suppressed". The targets come from the route table; past kMaxKeys
// of them, the rest share one line.
class RouteRefusalLog {
 public:
  using Clock = logging::RepeatLimiter::Clock;
  static constexpr std::size_t kMaxKeys = 256;

  explicit RouteRefusalLog(Clock::duration interval = std::chrono::seconds(10),
                           std::function<Clock::time_point()> now = Clock::now);

  // Nothing when the line about `key` is to be held back; otherwise how many were held back
  // since its last line.
  std::optional<uint64_t> Admit(std::string_view key);

 private:
  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards limiters_
  std::map<std::string, logging::RepeatLimiter, std::less<>> limiters_;
};

// True when the client context asks for all-or-nothing delivery ("queueFullPolicy" is exactly
// "AllOrError").
bool GetQueueFullPolicyAllOrError(const ipcwire::ClientContext& ctx);

// Routes one published message. Checks, in this order: the client context parses, names a
// source and a valid subject (failures wrapped as "Invalid request error: : <cause>"); a
// publisher that is not a system function publishes only under its own ZRN (an error tagged
// kPublishSourceRefused otherwise); the payload holds at most 131072 bytes. A source without
// subscriptions drops the message with success. Routes whose target CheckTarget refuses, or
// whose client context cannot be encoded, are left out with an ERROR record. With
// "AllOrError" the items go in one PutWork whose error is returned unchanged; otherwise one
// PutWork per item, in route order, whose failures are only logged. Refusals are logged through
// `refusals`, or the process's one log of them when it is null.
Status RouteMessage(const RouteTable& table, WorkPoster& poster, std::string_view workerId,
                    std::string_view publisherZrn, std::string_view clientContext, Payload payload,
                    RouteRefusalLog* refusals = nullptr);
// The same for a payload of payloadSize bytes that takePayload hands over, called once and only
// when every check before the payload's bound, and the bound, have passed: a payload that is
// refused is never copied. The subject keeps the mark of text that was not UTF-8 in every
// context made from it, so the component that receives it can refuse it.
Status RouteMessage(const RouteTable& table, WorkPoster& poster, std::string_view workerId,
                    std::string_view publisherZrn, std::string_view clientContext, uint64_t payloadSize,
                    const std::function<Payload()>& takePayload, RouteRefusalLog* refusals = nullptr);

}  // namespace fg::routing
