#pragma once
// The functions API: the five operations by which functions invoke each other, fetch their work,
// post their results, report their initialisation and publish messages. Both transports (the
// local HTTP API and the IPC socket) authenticate the caller, turn each request into a request
// code and an IpcMsg, and call HandleIpcMsg; the handler runs the operation against the work
// manager or publish routing and returns a status code and the reply message. It keeps no state
// between requests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "commons/error.h"
#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"
#include "ipc/work_deps.h"
#include "ipc/work_manager.h"

namespace fg::routing {
class RouteTable;
}
namespace fg::group::model {
struct SubscriptionDefinition;
}

namespace fg::ipc {

// What the functions API asks of the function registry.
class FunctionRegistry {
 public:
  virtual ~FunctionRegistry() = default;
  // The function's configuration; a ZRN the registry does not hold is an error tagged
  // registry's "FunctionNotFoundErr" (text "Function [%s] can not be found").
  virtual Result<std::shared_ptr<const FunctionConfig>> GetConfiguration(std::string_view functionZrn) const = 0;
  // The qualified ZRN and true for an alias of a user function; otherwise the name and false.
  virtual std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const = 0;
};

// The kind tag the registry's not-found error carries.
inline constexpr ErrorKind kFunctionNotFoundErr{"FunctionNotFoundErr"};

// The status and message an operation answers with; both transports write them back.
struct IpcReply {
  int Status = 0;
  ipcwire::IpcMsg Msg;
};

// One call per request, from any number of tasks at once. clientId is the caller's worker id;
// msg.InvokerZrn is the caller's own function ZRN, set by the transport. closeSignal fires when
// the caller's connection closes, which ends the operation's waits. An invocation of a system
// function by a caller that is not one is queued with the caller's ZRN as the client context's
// "source" (other keys as sent); a context that does not read is then refused with 400.
class IpcHandler {
 public:
  virtual ~IpcHandler() = default;
  virtual IpcReply HandleIpcMsg(const std::string& clientId, ipcwire::RequestMethodType code,
                                const ipcwire::IpcMsg& msg, std::stop_token closeSignal) = 0;
  // The same for a message the caller gives up: a payload the operation keeps (an invocation's,
  // a result's, a publish's) is moved out of it, never copied, so a large body is held once.
  // The default reads it as HandleIpcMsg does.
  virtual IpcReply HandleOwnedIpcMsg(const std::string& clientId, ipcwire::RequestMethodType code,
                                     ipcwire::IpcMsg&& msg, std::stop_token closeSignal) {
    return HandleIpcMsg(clientId, code, msg, std::move(closeSignal));
  }
  // The same without holding a thread while the operation waits: `done` gets the reply once, on
  // whichever thread ends the wait. A worker's poll for work and a wait for a result wait that
  // way; every other operation (and every one by default) is answered on this thread before the
  // call returns.
  virtual void HandleIpcMsgAsync(const std::string& clientId, ipcwire::RequestMethodType code,
                                 const ipcwire::IpcMsg& msg, std::stop_token closeSignal,
                                 std::function<void(IpcReply)> done) {
    done(HandleIpcMsg(clientId, code, msg, std::move(closeSignal)));
  }
  // The answer an invocation (PostWorkItem) gets now whatever its payload holds, judged from its
  // other fields and the payload's size alone: its refusal (the same status and text the
  // operation gives), or nothing when the operation has to see the payload. So a transport can
  // answer it before reading a payload that would only be dropped. The default judges nothing.
  virtual std::optional<IpcReply> RefuseBeforePayload(const std::string& /*clientId*/, const ipcwire::IpcMsg& /*msg*/,
                                                      uint64_t /*payloadSize*/) {
    return std::nullopt;
  }
};

// The bound of an initialization result's payload. The result is two members, a flag and a
// short text, so a larger one is refused (413) unread on both transports, and the two members are
// read from one that fits without a tree of the rest.
inline constexpr uint64_t kMaxInitializationResultBytes = 8 * 1024;

// The bound of a whole encoded request over the IPC socket of a kind small by nature: a poll for
// work, a wait for a result and an initialization result carry names, a client context and at
// most an initialization result, so room for the longest of each is all they need. Nothing for
// the kinds that carry a body of their own (an invocation, a result).
std::optional<uint64_t> SmallRequestBound(ipcwire::RequestMethodType code);

// The answer to a request of a kind small by nature beyond its bound, whatever it holds: 413
// "Invalid request error: <what> of <size> bytes is larger than the bound of <bound> bytes".
IpcReply OversizedRequestReply(ipcwire::RequestMethodType code, uint64_t size, uint64_t bound);

// Builds the handler over the registry, the work manager and a route table made from the group's
// subscriptions. A route table that cannot be built fails with "Fail to create function handler:
// Failed to create route table, <cause>"; the daemon cannot start without one.
Result<std::shared_ptr<IpcHandler>> NewFunctionHandler(std::shared_ptr<const FunctionRegistry> registry,
                                                       std::shared_ptr<WorkManager> workManager,
                                                       const std::vector<group::model::SubscriptionDefinition>& subscriptions);

// The same over a route table built elsewhere.
std::shared_ptr<IpcHandler> NewFunctionHandlerWithTable(std::shared_ptr<const FunctionRegistry> registry,
                                                        std::shared_ptr<WorkManager> workManager,
                                                        std::shared_ptr<const routing::RouteTable> routeTable);

}  // namespace fg::ipc
