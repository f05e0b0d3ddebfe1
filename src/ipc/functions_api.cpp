#include "ipc/functions_api.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/json.h"
#include "commons/json_record.h"
#include "group/system/system_lumos.h"
#include "group/model/model.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "ipcwire/client_context.h"
#include "routing/publish.h"
#include "routing/route_table.h"
#include "commons/uuid.h"

namespace fg::ipc {

namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;
using logging::NamedErrorString;
using logging::String;

// How much of a payload an item of the function keeps: the first bound + 1 bytes for a system
// function, whose component refuses a longer one anyway (so it still sees it too long, and
// the item carries the whole length beside it); all of it for any other.
std::optional<uint64_t> inputKeep(std::string_view functionZrn) {
  if (auto bound = group::system::SystemInputBound(functionZrn)) return uint64_t{*bound} + 1;
  return std::nullopt;
}

// The item's payload from a payload of `whole` bytes of which `held` holds at least the start.
// A payload the caller gave up (`owned`, whose bytes `held` shows) is moved when kept whole.
void setInput(WorkItem& w, std::string_view held, uint64_t whole, std::string* owned = nullptr) {
  const std::optional<uint64_t> keep = inputKeep(w.FuncZrn);
  if (!keep || whole <= *keep) {
    if (owned) {
      w.Input = std::move(*owned);
    } else {
      w.Input.assign(held);
    }
    return;
  }
  w.Input.assign(held.substr(0, static_cast<size_t>(*keep)));
  w.InputSize = whole;
}

// Publishing hands the routed items to the work manager through this, one per publish: the
// configurations the registry gave while the routes were checked are the ones the items carry.
class PublishPoster final : public routing::WorkPoster {
 public:
  PublishPoster(const FunctionRegistry& registry, WorkManager& workManager)
      : registry_(registry), workManager_(workManager) {}

  Status CheckTarget(std::string_view funcZrn) override {
    auto cfg = registry_.GetConfiguration(funcZrn);
    if (!cfg) return Fail(cfg.error());
    configs_.insert_or_assign(std::string(funcZrn), std::move(*cfg));
    return Ok();
  }

  Status PutWork(std::vector<routing::RoutedWork> routed) override {
    std::vector<WorkItem> items;
    items.reserve(routed.size());
    for (auto& r : routed) {
      WorkItem w;
      w.SourceId = std::move(r.SourceId);
      w.FuncZrn = std::move(r.FuncZrn);
      w.Invoker = std::move(r.Invoker);
      // Every target reads the one payload; each taker gets its own copy. A system function
      // gets no more than it reads.
      if (r.Input && inputKeep(w.FuncZrn).value_or(UINT64_MAX) < r.Input->size()) {
        setInput(w, *r.Input, r.Input->size());
      } else {
        w.SharedInput = std::move(r.Input);
      }
      w.InvocationId = std::move(r.InvocationId);
      w.InvocationType = std::string(kInvocationEvent);
      w.ClientContext = std::move(r.ClientContext);
      w.CreatedTime = r.CreatedTime;
      auto it = configs_.find(w.FuncZrn);
      if (it != configs_.end()) {
        w.FunctionConfig = it->second;
      } else {
        auto cfg = registry_.GetConfiguration(w.FuncZrn);
        if (!cfg) return Fail(cfg.error());
        w.FunctionConfig = std::move(*cfg);
      }
      items.push_back(std::move(w));
    }
    return workManager_.PutWork(std::move(items));
  }

 private:
  const FunctionRegistry& registry_;
  WorkManager& workManager_;
  std::map<std::string, std::shared_ptr<const FunctionConfig>, std::less<>> configs_;
};

IpcMsg PayloadMsg(std::string text) {
  IpcMsg m;
  m.Payload = std::move(text);
  return m;
}

constexpr commons::JsonField kInitializationResultFields[] = {
    commons::Field<&InitializationResult::Success>("Success"),
    commons::Field<&InitializationResult::Response>("Response"),
};
constexpr commons::JsonRecord<InitializationResult> kInitializationResult{
    kInitializationResultFields, "cannot decode {type} into an initialization result object"};

// The initialisation record from its JSON object; member names match without regard to case
// and null reads as absent, so "null" leaves an unsuccessful, empty record. Only its two members
// are parsed into values; the rest is scanned and dropped. A text the scan does not take (within
// the small bound) is parsed whole for the parser's own error.
Result<InitializationResult> ParseInitializationResult(std::string_view payload) {
  static constexpr std::string_view kMembers[] = {"Success", "Response"};
  const std::optional<std::string> kept = commons::json::KeepTopMembers(payload, kMembers);
  return commons::ParseJson(kept ? std::string_view(*kept) : payload, kInitializationResult);
}

// The payload as a text of its own: moved out of a message the caller gave up, else copied.
std::string takePayload(const IpcMsg& m, IpcMsg* owned) {
  if (owned && owned->Payload) return std::move(*owned->Payload);
  return std::string(m.GetPayload());
}

// The client context a caller that is not a system function hands a system function: its
// "source" names the caller itself, whatever the caller wrote there, so a user function cannot
// pose as the cloud, a device or another function to the components that trust that key. The
// other keys stay as sent; a caller that sent no context gets one that holds only the source.
// A context that does not read is refused rather than passed on or guessed at; a value that came
// as text that is not UTF-8 stays marked so, for the component that refuses such a text.
Result<std::string> withCallerAsSource(const std::string& clientContext, const std::string& callerZrn) {
  ipcwire::ClientContextBuilder b;
  if (!clientContext.empty()) {
    auto ctx = ipcwire::ParseClientContext(clientContext);
    if (!ctx) return Fail(Error::Wrap("Invalid request error", ctx.error()));
    b = ipcwire::ClientContextBuilder(*ctx);
  }
  b.WithSource(callerZrn);
  return b.Build().Encode();
}

class FunctionHandler final : public IpcHandler {
 public:
  FunctionHandler(std::shared_ptr<const FunctionRegistry> registry, std::shared_ptr<WorkManager> workManager,
                  std::shared_ptr<const routing::RouteTable> routeTable)
      : registry_(std::move(registry)), workManager_(std::move(workManager)), routeTable_(std::move(routeTable)) {}

  IpcReply HandleIpcMsg(const std::string& clientId, RequestMethodType code, const IpcMsg& msg,
                        std::stop_token closeSignal) override {
    return serve(clientId, code, msg, nullptr, std::move(closeSignal));
  }

  IpcReply HandleOwnedIpcMsg(const std::string& clientId, RequestMethodType code, IpcMsg&& msg,
                             std::stop_token closeSignal) override {
    return serve(clientId, code, msg, &msg, std::move(closeSignal));
  }

  void HandleIpcMsgAsync(const std::string& clientId, RequestMethodType code, const IpcMsg& msg,
                         std::stop_token closeSignal, std::function<void(IpcReply)> done) override {
    if (auto refused = refuseOversizedName(clientId, msg)) return done(std::move(*refused));
    if (code == RequestMethodType::GetWorkItem) {
      logger().Debugf("GET work item.", String("fromWorkerId", clientId), String("ofFunction", msg.FunctionName));
      workManager_->GetWorkAsync(clientId, msg.FunctionName, std::move(closeSignal),
                                 [clientId, functionName = msg.FunctionName, done = std::move(done)](Result<WorkItem> item) {
                                   done(workReply(clientId, functionName, std::move(item)));
                                 });
      return;
    }
    if (code == RequestMethodType::GetWorkResult) {
      logGetResult(clientId, msg);
      // The reply may come after this handler has gone (the work manager tells the waits left at
      // its end): it holds the log limiter itself.
      workManager_->GetResultAsync(
          msg.InvocationId, std::move(closeSignal),
          [log = getResultLog_, clientId, invocationId = msg.InvocationId, functionName = msg.FunctionName,
           done = std::move(done)](Result<WorkResult> result) {
            done(resultReply(*log, clientId, invocationId, functionName, std::move(result)));
          });
      return;
    }
    done(HandleIpcMsg(clientId, code, msg, std::move(closeSignal)));
  }

 private:
  // owned: the message itself when the caller gave it up, so its payload may be moved out.
  IpcReply serve(const std::string& clientId, RequestMethodType code, const IpcMsg& msg, IpcMsg* owned,
                 std::stop_token closeSignal) {
    if (auto refused = refuseOversizedName(clientId, msg)) return std::move(*refused);
    switch (code) {
      case RequestMethodType::GetWorkItem: return getWork(clientId, msg, std::move(closeSignal));
      case RequestMethodType::PostWorkItem: return postWork(clientId, msg, owned);
      case RequestMethodType::GetWorkResult: return getWorkResult(clientId, msg, std::move(closeSignal));
      case RequestMethodType::PostWorkResult: return postWorkResult(clientId, msg, owned);
      case RequestMethodType::PutInitializationResult: return putInitializationResult(clientId, msg);
    }
    return {400, PayloadMsg("Unrecognized request method")};
  }

  // A name beyond its bound is answered with its start and end alone, before anything repeats
  // it: a refusal costs a few hundred bytes, however long the name.
  std::optional<IpcReply> refuseOversizedName(const std::string& c, const IpcMsg& m) {
    std::optional<std::string> why = ipcwire::OversizedName(m);
    if (!why) return std::nullopt;
    logging::LogLimited(logger(), oversizedNameLog_, logging::LogLevel::Error, "Request with an oversized name refused.",
                        String("fromWorkerId", c), String("errorString", *why));
    return IpcReply{400, PayloadMsg(std::move(*why))};
  }

  IpcReply postWork(const std::string& c, const IpcMsg& m, IpcMsg* owned) {
    const std::string t = registry_->ResolveAliasToFunctionZrn(m.FunctionName).first;
    const std::string id = commons::UUID();
    logger().Debugf("POST work item.", String("invocationId", id), String("fromWorkerId", c), String("toFunction", t));

    Status posted = postWorkItem(c, t, id, m, owned);
    if (!posted) return postRefusal(c, t, id, posted.error());
    IpcMsg reply;
    reply.InvocationId = id;
    return {m.InvocationType == kInvocationEvent ? 202 : 200, std::move(reply)};
  }

  // The checks of postWorkItem that need no payload, run with its size in its place; the room
  // its item would take is asked of the work manager without posting anything. A publish is
  // left to its routing, which asks for room per target once the message is read: a best-effort
  // publish leaves out a target without room, an all-or-nothing one is refused with the pool's
  // error.
  std::optional<IpcReply> RefuseBeforePayload(const std::string& c, const IpcMsg& m, uint64_t payloadSize) override {
    if (auto refused = refuseOversizedName(c, m)) return refused;
    if (m.FunctionName == group::system::kRouterZrn && validType(m)) return std::nullopt;
    const std::string t = registry_->ResolveAliasToFunctionZrn(m.FunctionName).first;
    Status refused = [&]() -> Status {
      if (!validType(m)) return invalidType(m);
      if (Status st = checkContextSize(m); !st) return st;
      auto checked = checkInvocation(t, m);
      if (!checked) return Fail(checked.error());
      const uint64_t held = std::min(payloadSize, inputKeep(t).value_or(payloadSize));
      return workManager_->CheckRoom(t, static_cast<int64_t>(held + checked->clientContext.size()),
                                      checked->cfg->Priority != 0);
    }();
    if (refused) return std::nullopt;
    const std::string id = commons::UUID();
    logger().Debugf("POST work item.", String("invocationId", id), String("fromWorkerId", c), String("toFunction", t));
    return postRefusal(c, t, id, refused.error());
  }

  // The answer to an invocation that was refused, and its log line.
  IpcReply postRefusal(const std::string& c, const std::string& t, const std::string& id, const Error& e) {
    int status = 400;
    if (e.Is(kForbiddenInvocationErr) || e.Is(routing::kPublishSourceRefused)) {
      status = 403;
    } else if (e.Is(kWorkItemPoolFullErr)) {
      status = 429;
    } else if (e.Is(kFunctionNotFoundErr)) {
      status = 404;
    }
    if (auto dropped = postWorkLog_.Admit()) {
      logger().Errorf("Error occurred in POST work item.", String("invocationId", id), String("fromWorkerId", c),
                   String("toFunction", t), NamedErrorString("errorString", e), logging::Uint("suppressed", *dropped));
    }
    return {status, PayloadMsg(fmt::format("[{}]: [{}] -> [{}] POST work error: {}", id, c, t, e.Message()))};
  }

  static bool validType(const IpcMsg& m) {
    return m.InvocationType == kInvocationEvent || m.InvocationType == kInvocationRequestResponse;
  }
  static Status invalidType(const IpcMsg& m) { return Failf("Invalid InvocationType {}", m.InvocationType); }
  // Over HTTP the header holds the context to its bound; over the IPC socket only this does.
  static Status checkContextSize(const IpcMsg& m) {
    if (m.ClientContext.size() <= ipcwire::kMaxClientContextSize) return Ok();
    return Failf("Invalid request error: a client context of {} bytes is larger than the bound of {} bytes",
                 m.ClientContext.size(), ipcwire::kMaxClientContextSize);
  }

  // What an invocation of t needs besides its payload: the target's configuration and the client
  // context its item carries.
  struct Checked {
    std::shared_ptr<const FunctionConfig> cfg;
    std::string clientContext;
  };
  Result<Checked> checkInvocation(const std::string& t, const IpcMsg& m) {
    if (m.FunctionName == group::system::kCloudSpoolerZrn && !routing::IsSystemLumo(m.InvokerZrn))
      return Fail(ForbiddenInvocationErr(m.FunctionName));

    auto cfg = registry_->GetConfiguration(t);
    if (!cfg) return Fail(cfg.error());

    std::string clientContext = m.ClientContext;
    if (routing::IsSystemLumo(t) && !routing::IsSystemLumo(m.InvokerZrn)) {
      auto own = withCallerAsSource(clientContext, m.InvokerZrn);
      if (!own) return Fail(own.error());
      clientContext = std::move(*own);
    }
    return Checked{std::move(*cfg), std::move(clientContext)};
  }

  Status postWorkItem(const std::string& c, const std::string& t, const std::string& id, const IpcMsg& m,
                      IpcMsg* owned) {
    if (!validType(m)) return invalidType(m);
    if (Status st = checkContextSize(m); !st) return st;

    if (m.FunctionName == group::system::kRouterZrn) {
      PublishPoster poster(*registry_, *workManager_);
      // The payload is taken only once the checks before it, its bound among them, have passed.
      Status routed = routing::RouteMessage(*routeTable_, poster, c, m.InvokerZrn, m.ClientContext,
                                            m.GetPayload().size(), [&] {
                                              return std::make_shared<const std::string>(takePayload(m, owned));
                                            });
      if (!routed) return routed;
      logger().Debugf("POST router work item.", String("invocationId", id), String("fromWorkerId", c),
                   String("toFunction", t));
      return Ok();
    }

    auto checked = checkInvocation(t, m);
    if (!checked) return Fail(checked.error());

    WorkItem w;
    w.SourceId = c;
    w.FuncZrn = t;
    w.Invoker = m.InvokerZrn;
    // The transport may have kept only the start of a body beyond the target's bound.
    setInput(w, m.GetPayload(), std::max<uint64_t>(m.PayloadSize, m.GetPayload().size()),
             owned && owned->Payload ? &*owned->Payload : nullptr);
    w.InvocationId = id;
    w.InvocationType = m.InvocationType;
    w.ClientContext = std::move(checked->clientContext);
    w.FunctionConfig = std::move(checked->cfg);
    w.CreatedTime = std::chrono::system_clock::now();
    std::vector<WorkItem> batch;
    batch.push_back(std::move(w));
    Status put = workManager_->PutWork(std::move(batch));
    if (!put) return put;
    logger().Debugf("Successfully POST work.", String("invocationId", id), String("fromWorkerId", c),
                 String("toFunction", t));
    return Ok();
  }

  IpcReply getWork(const std::string& c, const IpcMsg& m, std::stop_token closeSignal) {
    logger().Debugf("GET work item.", String("fromWorkerId", c), String("ofFunction", m.FunctionName));
    return workReply(c, m.FunctionName, workManager_->GetWork(c, m.FunctionName, std::move(closeSignal)));
  }

  // The answer to a worker's poll, however the poll waited.
  static IpcReply workReply(const std::string& c, const std::string& functionName, Result<WorkItem> item) {
    if (!item) {
      logger().Debugf("Fail to get work.", String("fromWorkerId", c), String("ofFunction", functionName),
                   NamedErrorString("errorString", item.error()));
      return {400, PayloadMsg(fmt::format("Fail to get work for functionZrn: {}, workerId: {}. {}", functionName, c,
                                          item.error().Message()))};
    }
    logger().Debugf("Successfully GET work.", String("invocationId", item->InvocationId), String("fromWorkerId", c),
                 String("ofFunction", functionName));
    IpcMsg reply;
    reply.InvocationId = std::move(item->InvocationId);
    reply.ClientContext = std::move(item->ClientContext);
    reply.InvokerZrn = std::move(item->Invoker);
    reply.Payload = std::move(item->Input);
    reply.PayloadSize = item->InputSize;
    return {200, std::move(reply)};
  }

  IpcReply postWorkResult(const std::string& c, const IpcMsg& m, IpcMsg* owned) {
    WorkResult r;
    r.FuncZrn = m.FunctionName;
    r.TargetId = c;
    r.Output = takePayload(m, owned);
    r.InvocationId = m.InvocationId;
    r.FuncError = m.FunctionError;
    logger().Debugf("POST work result.", String("invocationId", m.InvocationId), String("ofFunction", m.FunctionName));
    Status put = workManager_->PutResult(std::move(r));
    if (!put) {
      const Error& e = put.error();
      int status = 500;
      if (e.Is(kUnknownInvocationErr) || e.Is(kTimeoutInvocationErr)) {
        status = 400;
        if (auto dropped = putResultLog_.Admit()) {
          logger().Warnf("Failed to put work result.", String("invocationId", m.InvocationId),
                      String("ofFunction", m.FunctionName), NamedErrorString("errorString", e),
                      logging::Uint("suppressed", *dropped));
        }
      } else {
        if (auto dropped = putResultFailLog_.Admit()) {
          logger().Errorf("runtime execution error: failed to put work result.", String("invocationId", m.InvocationId),
                       String("ofFunction", m.FunctionName), NamedErrorString("errorString", e),
                       logging::Uint("suppressed", *dropped));
        }
      }
      return {status, PayloadMsg(fmt::format("failed to put work result. {}", e.Message()))};
    }
    logger().Debugf("Successfully POST work result.", String("invocationId", m.InvocationId),
                 String("ofFunction", m.FunctionName));
    IpcMsg reply;
    reply.InvocationId = m.InvocationId;
    return {200, std::move(reply)};
  }

  // The invocation id alone selects the result; FunctionName only labels the log line. The
  // close signal ends the wait of a caller that has gone, so it does not wait on for a result
  // nobody will read; the result then stays fetchable for another caller.
  IpcReply getWorkResult(const std::string& c, const IpcMsg& m, std::stop_token closeSignal) {
    logGetResult(c, m);
    return resultReply(*getResultLog_, c, m.InvocationId, m.FunctionName,
                       workManager_->GetResult(m.InvocationId, std::move(closeSignal)));
  }

  static void logGetResult(const std::string& c, const IpcMsg& m) {
    logger().Debugf("GET work result.", String("invocationId", m.InvocationId), String("toWorkerId", c),
                 String("fromFunction", m.FunctionName));
  }

  // The answer to a wait for a result, however it waited.
  static IpcReply resultReply(logging::RepeatLimiter& log, const std::string& c, const std::string& invocationId,
                              const std::string& functionName, Result<WorkResult> result) {
    if (!result) {
      if (auto dropped = log.Admit()) {
        logger().Errorf("runtime execution error: unable to get result.", String("invocationId", invocationId),
                     String("toWorkerId", c), String("fromFunction", functionName),
                     NamedErrorString("errorString", result.error()), logging::Uint("suppressed", *dropped));
      }
      return {404, PayloadMsg(fmt::format("runtime execution error: unable to get result. {}", result.error().Message()))};
    }
    logger().Debugf("Successfully GET work result.", String("invocationId", invocationId), String("toWorkerId", c),
                 String("fromFunction", functionName));
    IpcMsg reply;
    reply.InvocationId = std::move(result->InvocationId);
    reply.FunctionError = std::move(result->FuncError);
    reply.Payload = std::move(result->Output);
    return {200, std::move(reply)};
  }

  IpcReply putInitializationResult(const std::string& c, const IpcMsg& m) {
    logger().Debugf("PUT initialization result.", String("fromWorkerId", c), String("toFunction", m.FunctionName));
    if (m.GetPayload().size() > kMaxInitializationResultBytes) {
      IpcReply refused = OversizedRequestReply(RequestMethodType::PutInitializationResult, m.GetPayload().size(),
                                               kMaxInitializationResultBytes);
      logging::LogLimited(logger(), parseInitLog_, logging::LogLevel::Error,
                          "runtime execution error: unable to parse request payload.", String("fromWorkerId", c),
                          String("toFunction", m.FunctionName),
                          String("errorString", std::string(refused.Msg.GetPayload())));
      return refused;
    }
    auto record = ParseInitializationResult(m.GetPayload());
    if (!record) {
      if (auto dropped = parseInitLog_.Admit()) {
        logger().Errorf("runtime execution error: unable to parse request payload.", String("fromWorkerId", c),
                     String("toFunction", m.FunctionName), NamedErrorString("errorString", record.error()),
                     logging::Uint("suppressed", *dropped));
      }
      return {400, PayloadMsg(fmt::format("unable to parse payload from put initialization result request. {}",
                                          record.error().Message()))};
    }
    Status put = workManager_->PutInitializationResult(c, *record);
    if (!put) {
      if (auto dropped = putInitLog_.Admit()) {
        logger().Errorf("runtime execution error: unable to put initialization result.", String("fromWorkerId", c),
                     String("toFunction", m.FunctionName), NamedErrorString("errorString", put.error()),
                     logging::Uint("suppressed", *dropped));
      }
      return {404, PayloadMsg(put.error().Message())};
    }
    logger().Debugf("Successfully PUT initialization result.", String("fromWorkerId", c),
                 String("toFunction", m.FunctionName));
    return {200, IpcMsg{}};
  }

  const std::shared_ptr<const FunctionRegistry> registry_;
  const std::shared_ptr<WorkManager> workManager_;
  const std::shared_ptr<const routing::RouteTable> routeTable_;
  // A caller can repeat a failing request at will; each failure line is limited on its own.
  logging::RepeatLimiter postWorkLog_, putResultLog_, putResultFailLog_, parseInitLog_, putInitLog_,
      oversizedNameLog_;
  const std::shared_ptr<logging::RepeatLimiter> getResultLog_ = std::make_shared<logging::RepeatLimiter>();
};

}  // namespace

std::optional<uint64_t> SmallRequestBound(RequestMethodType code) {
  switch (code) {
    case RequestMethodType::GetWorkItem:
    case RequestMethodType::GetWorkResult:
    case RequestMethodType::PutInitializationResult:
      // Five names (function, type, id, invoker, error), the context and an initialization
      // result, each with its few bytes of framing.
      return 5 * (ipcwire::kMaxNameBytes + 16) + ipcwire::kMaxClientContextSize + 16 +
             kMaxInitializationResultBytes + 16;
    case RequestMethodType::PostWorkItem:
    case RequestMethodType::PostWorkResult:
      break;
  }
  return std::nullopt;
}

IpcReply OversizedRequestReply(RequestMethodType code, uint64_t size, uint64_t bound) {
  std::string_view what = "a request";
  switch (code) {
    case RequestMethodType::GetWorkItem: what = "a request for work"; break;
    case RequestMethodType::GetWorkResult: what = "a request for a result"; break;
    case RequestMethodType::PutInitializationResult: what = "an initialization result"; break;
    default: break;
  }
  return {413, PayloadMsg(fmt::format("Invalid request error: {} of {} bytes is larger than the bound of {} bytes",
                                      what, size, bound))};
}

Result<std::shared_ptr<IpcHandler>> NewFunctionHandler(
    std::shared_ptr<const FunctionRegistry> registry, std::shared_ptr<WorkManager> workManager,
    const std::vector<group::model::SubscriptionDefinition>& subscriptions) {
  auto cfg = std::make_shared<routing::RouterConfig>();
  cfg->ShadowFuncZrn = std::string(group::system::kShadowServiceZrn);
  cfg->SyncManagerFuncZrn = std::string(group::system::kShadowSyncZrn);
  cfg->Subscriptions = subscriptions;
  auto table = routing::NewIPCRouteTable(&logger(), std::move(cfg));
  if (!table)
    return Fail(Error::WithCause(
        fmt::format("Fail to create function handler: Failed to create route table, {}", table.error().Message()),
        table.error()));
  return NewFunctionHandlerWithTable(std::move(registry), std::move(workManager),
                                     std::shared_ptr<const routing::RouteTable>(std::move(*table)));
}

std::shared_ptr<IpcHandler> NewFunctionHandlerWithTable(std::shared_ptr<const FunctionRegistry> registry,
                                                        std::shared_ptr<WorkManager> workManager,
                                                        std::shared_ptr<const routing::RouteTable> routeTable) {
  return std::make_shared<FunctionHandler>(std::move(registry), std::move(workManager), std::move(routeTable));
}

}  // namespace fg::ipc
