#pragma once
// The shadow sync's work handler: every invocation the daemon delivers to the shadow sync
// becomes an event of the sync manager. Three kinds arrive:
//   - accepted updates the local shadow service published, routed here by the group's
//     subscriptions (source: the shadow service's ZRN) -> "LocalUpdate" with the document;
//   - accepted updates of the cloud, forwarded by the cloud spooler (source "cloud")
//     -> "CloudUpdate" with the document;
//   - the cloud spooler's notices: connected (only logged) and subscribed ("Subscribe": the
//     thing's pending events collapse into one full sync).
// The daemon names the invoker of every item, and "source" is only what the caller wrote into
// the client context: so the cloud's updates and the notices are taken only from the cloud
// spooler itself, and local updates only from the shadow service.
//
// At start (Before) one status query asks the cloud spooler whether any cloud topic is
// connected; an answer of connected, or no usable answer, queues a full sync of every listed
// thing, and "not connected" leaves that to the spooler's subscription notices, as does an
// answer holding a status outside the known three, which is refused with an ERROR line.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "componentruntime/client.h"
#include "ipcwire/client_context.h"
#include "componentruntime/runtime.h"
#include "components/shadowsync/manager.h"
#include "group/system/system_lumos.h"
#include "logging/repeat_limiter.h"

namespace fg::components::shadowsync {

inline constexpr std::string_view kPresenceGetTopic = "$zanth/fgc/events/presence/get";
inline constexpr std::string_view kPresenceConnectedTopic = "$zanth/fgc/events/presence/connected";
inline constexpr std::string_view kSubscribedTopic = "$zanth/fgc/events/subscriptions/subscribe";

// (connected, error) of the cloud's topics as the target reports them.
using GetConnectionStatus = std::function<Result<bool>(componentruntime::Client& client, const std::string& target,
                                                       const ipcwire::ClientContext& ctx, uint32_t maxAttempts)>;

// One request-response invocation of the target on ctx with up to maxAttempts attempts (waits
// of up to 100, 200, 400, 800 ms, jittered; 5 s of waiting at most). Connected when any topic of
// the answer is connected or subscribed; a JSON null answer is "not connected"; an answer that is
// no topic-status object is an error (tagged connectionstatus::kErrUnknownStatus when a status is
// a whole number outside the known three).
Result<bool> defaultGetConnectionStatus(componentruntime::Client& client, const std::string& target,
                                        const ipcwire::ClientContext& ctx, uint32_t maxAttempts);

// The thing name and the operation word of "$zanth/things/<thing>/shadow/<op>/accepted"
// (searched, not anchored); anything else: "Unparsable topic: <topic>".
struct ParsedTopic {
  std::string thingName;
  std::string operation;
};
Result<ParsedTopic> parseTopic(std::string_view topic);

class UmbrelLocalUpdateListener final : public componentruntime::LifeCycleWorkHandler {
 public:
  // client: the invoke client of the status query (the component's, in the program).
  UmbrelLocalUpdateListener(fg::components::shadowsync::UmbrelSyncManager& manager, componentruntime::Client& client,
                            GetConnectionStatus getConnectionStatus = defaultGetConnectionStatus);
  ~UmbrelLocalUpdateListener() override;

  // Starts the status query on its own task and succeeds at once.
  Status Before() override;
  Status After() override { return Ok(); }
  // The reply is always empty; only the error matters. A document longer than InputBound, from
  // a caller it would take one from, is refused: a cut one is no document.
  Result<std::string> Handle(std::string_view payload, const componentruntime::Context& ctx) override;
  // Any function may invoke the shadow sync: a body beyond the bound is never held whole.
  size_t InputBound() const override { return group::system::kShadowSyncInputBound; }
  const std::string& FuncName() const;

  // The status query and what follows from it; Before runs it on its own task.
  void startupGetConnectionStatus();
  Status handleEvent(std::string_view topic, std::string_view payload, std::string_view eventSource);
  // Waits for the status query started by Before (tests).
  void WaitForStartup();

 private:
  fg::components::shadowsync::UmbrelSyncManager& manager_;
  componentruntime::Client& client_;
  GetConnectionStatus getConnectionStatus_;
  struct Startup;
  std::unique_ptr<Startup> startup_;
  // Any function may invoke the shadow sync: each refusal's line is limited.
  logging::RepeatLimiter refusedLog_, notListedLog_;
};

// Runs the work handler (invoking through client) and returns when it stops (SIGTERM). A start
// that fails ends the process.
void DefaultListenToLocalShadowUpdateFunc(fg::components::shadowsync::UmbrelSyncManager& manager, componentruntime::Client& client);

}  // namespace fg::components::shadowsync
