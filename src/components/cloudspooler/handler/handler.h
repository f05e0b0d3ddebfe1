#pragma once
// The cloud spooler's work handler, the only road between the group and the cloud broker:
// - Handle takes the local-to-cloud messages the router delivers (the item's "subject" is the
//   cloud topic), spools them and wakes the publisher; the subject
//   "$zanth/fgc/events/presence/get" is instead a status query answered with the TopicStatuses
//   JSON of the topics routed to the asking "source";
// - the publisher task publishes the spooled messages strictly in order, one at a time, at QoS
//   1, and removes a message only after its publish succeeded and only while it is still the
//   front message (an overflow meanwhile may have dropped it); nothing is published until every
//   topic is subscribed or settled. It runs only while the spool holds messages: it ends when it
//   finds the spool empty, and the message that next enters it starts it again (both decided
//   under the spool's lock, so no message is left behind without a publisher);
// - messages from the cloud go to their topic's owner (the shadow sync and the device
//   certificate manager by request-response, retried without limit) or to the router (one Event);
// - connection events set the topics' statuses and are announced to the owners.
//
// A topic whose subscription fails kRefusalsToSettle times in a row counts as settled, with a
// WARN line, so one topic the broker refuses cannot hold back all publishing; it is still
// reported with its real status and the pool keeps trying it.
//
// Lock: cloudMessageSpoolMu (reader-writer) guards the spool, the statuses and the refusal
// counts; no other lock is taken under it, and no publish or invocation runs under it.
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/task_group.h"
#include "componentruntime/connection_status.h"
#include "commons/error.h"
#include "components/cloudspooler/connections/cloudmanager.h"
#include "components/cloudspooler/spool/spool.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "logging/repeat_limiter.h"
#include "group/system/system_lumos.h"

namespace fg::components::cloudspooler::handler {

inline constexpr int64_t kMaxMessageSize = group::system::kCloudSpoolerInputBound;
inline constexpr std::string_view kPresenceConnectedTopic = "$zanth/fgc/events/presence/connected";
inline constexpr std::string_view kPresenceGetTopic = "$zanth/fgc/events/presence/get";
inline constexpr std::string_view kSubscribeEventTopic = "$zanth/fgc/events/subscriptions/subscribe";
inline constexpr int kRefusalsToSettle = 5;

using componentruntime::TopicStatus;
using componentruntime::TopicStatuses;

struct SpoolerConfig {
  bool PersistentSessionsEnabled = false;
};

// What a spooler can be made with beyond its subscriptions; the program's defaults below.
struct SpoolerOptions {
  // Unanswered signals: how long the publisher waits before it tries a failed step again.
  std::chrono::milliseconds retryInterval{5000};
  // While topics are not subscribed: how long it waits before it looks again.
  std::chrono::milliseconds subscribeWait{1000};
  int refusalsToSettle = kRefusalsToSettle;
};

class SpoolerI : public componentruntime::WorkHandler {
 public:
  virtual components::cloudspooler::connections::ConnectionCallbacks ConnectionCallbacks() = 0;
  // Sets the gateway (once), starts the publisher when the spool holds messages, and returns.
  virtual void SetCloudGateway(std::shared_ptr<components::cloudspooler::connections::CloudManagerI> gateway) = 0;
};

class Spooler final : public SpoolerI {
 public:
  Spooler(const std::vector<components::cloudspooler::connections::Subscription>& subscriptions, std::map<std::string, std::string> subTargets,
          bool persistentSessions, std::unique_ptr<components::cloudspooler::spool::CloudMessageSpool> spool, componentruntime::Client& client,
          SpoolerOptions options = {});
  // Stops the publisher and any notice still being retried, and waits for the publisher.
  ~Spooler() override;

  components::cloudspooler::connections::ConnectionCallbacks ConnectionCallbacks() override;
  Result<std::string> Handle(std::string_view payload, const componentruntime::Context& ctx) override;
  // A payload beyond the message bound is refused whatever its subject: its bytes are dropped as
  // they arrive.
  size_t InputBound() const override { return static_cast<size_t>(kMaxMessageSize); }
  void SetCloudGateway(std::shared_ptr<components::cloudspooler::connections::CloudManagerI> gateway) override;

  // The statuses of the topics routed to source, as JSON.
  Result<std::string> handleGetConnectionStatus(std::string_view source);
  bool checkAllSubscribed();
  Status processCloudMessage(std::string_view topic, std::string_view payload);

  componentruntime::Client& Client;

 private:
  void publisher(std::stop_token st);
  // With cloudMessageSpoolMu_ held for writing: starts the publisher unless it runs or there is
  // no gateway yet.
  void startPublisherLocked();
  // Ends the publisher's run when the spool is empty (true); takes the lock.
  bool endPublisherIfEmpty();
  void updateCloudMsgArrivedIfMsgExists();
  Status forwardEvent(const std::string& functionName, ipcwire::ClientContextBuilder& ctx,
                      std::string_view payload);
  Status forwardRequestResponse(const std::string& target, const ipcwire::ClientContext& ctx,
                                std::string_view payload);
  void forwardConnectionStatusCallback(const std::string& target, std::string_view notifyTopic,
                                       std::string_view subscribeTopic);
  std::vector<std::string> getNotifyTargets(const std::vector<std::string>& topics);
  void defaultOnConnect(const std::vector<components::cloudspooler::connections::Subscription>& subscriptions);
  void defaultOnDisconnect(const Error& err, const std::vector<components::cloudspooler::connections::Subscription>& subscriptions);
  void defaultOnSubscribe(const std::string& topic);
  void defaultOnSubscribeError(const std::string& topic, const Error& err);
  void defaultOnInfo(const std::string& text);

  const std::map<std::string, std::string> subTargetsMap_;
  TopicStatuses topicStatuses_;
  std::map<std::string, int, std::less<>> refusals_;
  // Any function may publish at will: the lines of refused messages are limited.
  struct {
    logging::RepeatLimiter noContext, noSubject, noSource, tooBig;
  } refusedLogs_;
  std::unique_ptr<components::cloudspooler::spool::CloudMessageSpool> cloudMessageSpool_;
  commons::Chan<bool> newCloudMessageArrived_{1};
  commons::Chan<bool> cloudMessageOverridden_{1};
  SpoolerConfig config_;
  SpoolerOptions options_;
  std::shared_mutex cloudMessageSpoolMu_;
  std::stop_source stop_;
  std::shared_ptr<components::cloudspooler::connections::CloudManagerI> gateway_;  // cloudMessageSpoolMu_
  bool publishing_ = false;  // cloudMessageSpoolMu_: a publisher runs, or is about to
  // Last: the publisher is stopped and joined before anything it uses goes. No cap: a run that
  // has decided to end may still be returning when the next one starts.
  commons::TaskGroup publisherTask_{commons::TaskGroup::Options{.name = "cloud publisher"}};
};

// The program's spooler: the spool from SetupSpool (its failure ends the process with FATAL
// "Failed to set up the message spool.") and the component's invoke client (which must outlive it).
std::shared_ptr<SpoolerI> NewSpoolerI(const std::vector<components::cloudspooler::connections::Subscription>& subscriptions,
                                      std::map<std::string, std::string> subTargets, bool persistentSessions,
                                      std::shared_ptr<components::cloudspooler::spool::TelemetryManager> telemetry, componentruntime::Client& client);

}  // namespace fg::components::cloudspooler::handler
