/*
 * Carries messages both ways between the group and the cloud. Outbound, Handle checks a message,
 * adds it to the spool and signals a publisher task, which peeks at the front message, publishes
 * it through the gateway and then pops it. Inbound, the gateway's callbacks pass messages to
 * processCloudMessage and connection events to the topic statuses, which in turn hold back or
 * release the publisher. The two sides share the spool, the statuses and the publishing_ flag
 * under one lock, plus two one-slot channels used as flags. Messages can be accepted before
 * SetCloudGateway is called, but publishing starts only after it.
 */
#include "components/cloudspooler/handler/handler.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "group/system/system_lumos.h"
#include "logging/logging.h"
#include "componentruntime/invoke_retry.h"

namespace fg::components::cloudspooler::handler {
namespace {

using logging::Int;
using logging::NamedErrorString;
using logging::String;
using ipcwire::ClientContext;
using ipcwire::ClientContextBuilder;

const std::string kRouterZrn(group::system::kRouterZrn);
const std::string kShadowSyncZrn(group::system::kShadowSyncZrn);
const std::string kDcmZrn(group::system::kDeviceCertificateManagerZrn);
const std::string kSelfZrn(group::system::kCloudSpoolerZrn);

logging::Logger& Log() { return components::cloudspooler::spool::Logger(); }

// A wait that a stop request cuts short.
void sleepFor(std::chrono::milliseconds d, std::stop_token st) {
  // The mutex and condition variable are local, so nobody can notify them: only the timeout or the
  // stop token ends the wait. The predicate stays false so that a spurious wakeup does not cut the
  // wait short.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, st, d, [] { return false; });
}

}  // namespace

Spooler::Spooler(const std::vector<components::cloudspooler::connections::Subscription>& subscriptions,
                 std::map<std::string, std::string> subTargets, bool persistentSessions,
                 std::unique_ptr<components::cloudspooler::spool::CloudMessageSpool> spool, componentruntime::Client& client, SpoolerOptions options)
    : Client(client),
      subTargetsMap_(std::move(subTargets)),
      cloudMessageSpool_(std::move(spool)),
      config_{.PersistentSessionsEnabled = persistentSessions},
      options_(options) {
  // Every topic starts as Disconnected, so checkAllSubscribed holds back publishing until each has
  // been subscribed or settled. With no subscriptions the map is empty and nothing is waited for.
  for (const auto& s : subscriptions) topicStatuses_[s.Topic] = TopicStatus::Disconnected;
}

Spooler::~Spooler() {
  // stop_ is separate from the publisher's own token: it ends the retries in
  // forwardRequestResponse, which run on the threads that call the callbacks.
  stop_.request_stop();
  publisherTask_.Stop();
  publisherTask_.Wait();
}

components::cloudspooler::connections::ConnectionCallbacks Spooler::ConnectionCallbacks() {
  // The callbacks capture a plain this, so the spooler must outlive whatever still calls them.
  return {
      .OnConnect = [this](const auto& subs) { defaultOnConnect(subs); },
      .OnDisconnect = [this](const Error& err, const auto& subs) { defaultOnDisconnect(err, subs); },
      .OnSubscribe = [this](const std::string& topic) { defaultOnSubscribe(topic); },
      .OnSubscribeError = [this](const std::string& topic, const Error& err) { defaultOnSubscribeError(topic, err); },
      .OnInfo = [this](const std::string& text) { defaultOnInfo(text); },
      .OnMessage = [this](std::string_view topic, std::string_view payload) {
        return processCloudMessage(topic, payload);
      },
  };
}

// Checks run in order: client context, subject, source for a status query, then size. An empty
// string as the result means that the spool accepted the message, not that it has been published.
Result<std::string> Spooler::Handle(std::string_view payload, const componentruntime::Context& ctx) {
  const auto& custom = ctx.ClientContext().Custom();
  if (custom.empty()) {
    Error err("Invalid request error: received a message with improper format.");
    logging::LogLimited(Log(), refusedLogs_.noContext, logging::LogLevel::Error, err.Message());
    return Fail(err);
  }
  const std::string subject(ctx.ClientContext().Get(ipcwire::kSubjectKey));
  if (subject.empty()) {
    auto err = Error::Format("Invalid request error: {} received a message with improper format. Subject is required.",
                             ctx.FunctionName());
    logging::LogLimited(Log(), refusedLogs_.noSubject, logging::LogLevel::Error, err.Message());
    return Fail(err);
  }
  Log().Infof("Message received with.", String("subject", subject));

  // A status query is answered here, ahead of the size check, and never enters the spool.
  if (subject == kPresenceGetTopic) {
    const std::string source(ctx.ClientContext().Get(ipcwire::kSourceKey));
    if (source.empty()) {
      auto err = Error::Format("Invalid request error: {} received a message with improper format. Source is required.",
                               ctx.FunctionName());
      logging::LogLimited(Log(), refusedLogs_.noSource, logging::LogLevel::Error, err.Message());
      return Fail(err);
    }
    return handleGetConnectionStatus(source);
  }

  // The topic counts towards the limit along with the payload: a payload of exactly
  // kMaxMessageSize with a 20-byte subject is 20 over and is refused. When the context reports a
  // cut input, that size replaces the length of the bytes at hand.
  const int64_t size = static_cast<int64_t>(subject.size() + ctx.CutInputSize().value_or(payload.size()));
  if (size > kMaxMessageSize) {
    logging::LogLimited(Log(), refusedLogs_.tooBig, logging::LogLevel::Error,
                        "The message could not be sent as the size of the message is too big.",
                        Int("maxSize", kMaxMessageSize), Int("messageSize", size));
    return Failf("The message could not be sent as the size of the message is too big. Max size: {} Message size: {}",
                 kMaxMessageSize, size);
  }
  Log().Debugf("Cloud gateway will queue the message.", Int("messageSize", size));
  components::cloudspooler::spool::CloudMessage message{.Topic = subject, .Qos = 1, .Payload = std::string(payload), .Size = size};

  Result<bool> added;
  {
    // Adding, signalling and starting share one exclusive lock with endPublisherIfEmpty. A
    // publisher about to end therefore either sees this message and goes on, or has already
    // cleared publishing_ and a new one is started here.
    std::unique_lock l(cloudMessageSpoolMu_);
    added = cloudMessageSpool_->Add(message);
    // The first test asks whether Add succeeded, the second whether it had to take the overflow
    // path to fit the message in.
    if (added && *added) {
      // The channel holds one value and works as a flag: a failed send means that the overflow is
      // already marked, so nothing is lost.
      if (cloudMessageOverridden_.TrySend(true)) {
        Log().Debugf("Informed publisher of queue overflow");
      } else {
        Log().Debugf("Queue already in overflow status");
      }
    }
    // A full queue already carries the signal.
    if (added) {
      (void)newCloudMessageArrived_.TrySend(true);
      // Before a gateway is set this does nothing; the message stays spooled until SetCloudGateway
      // starts the publisher.
      startPublisherLocked();
    }
  }
  if (!added) return Fail(added.error());
  return std::string();
}

void Spooler::SetCloudGateway(std::shared_ptr<components::cloudspooler::connections::CloudManagerI> gateway) {
  std::unique_lock l(cloudMessageSpoolMu_);
  if (gateway_) return;
  gateway_ = std::move(gateway);
  // A persistent spool comes back with what a previous run had accepted and not yet sent: that
  // goes out first, without waiting for a new message to wake the publisher.
  if (cloudMessageSpool_->Len() >= 1) {
    (void)newCloudMessageArrived_.TrySend(true);
    // The signal sent just before is needed as well as the start: a publisher with neither a
    // signal nor a pending retry only checks whether the spool is empty and does not publish.
    startPublisherLocked();
  }
}

void Spooler::startPublisherLocked() {
  // This test keeps publishing to a single run at a time, which the peek, publish and pop sequence
  // relies on.
  if (publishing_ || !gateway_) return;
  publishing_ = true;
  // Without a thread the message waits in the spool for the next one to try again.
  if (auto st = publisherTask_.Start("cloud publisher", [this](std::stop_token stop) { publisher(stop); }); !st) {
    publishing_ = false;
    Log().Errorf("Cloud messaging error: Could not start the publisher.", NamedErrorString("errorString", st.error()));
  }
}

bool Spooler::endPublisherIfEmpty() {
  // The lock is exclusive because the length check and the clearing of the flag must be one step.
  // After a true result the caller must return at once, since another run may start as soon as the
  // lock is released.
  std::unique_lock l(cloudMessageSpoolMu_);
  if (cloudMessageSpool_->Len() >= 1) return false;
  publishing_ = false;
  return true;
}

void Spooler::publisher(std::stop_token st) {
  // Set when a step failed and its message is still in the spool. It makes a timeout of the wait
  // below count as a reason to try again.
  bool retryPending = false;
  while (!st.stop_requested()) {
    // After a failed publish with the default options, the next attempt comes 5000 ms later, or
    // sooner if a new message sends a signal.
    auto signal = newCloudMessageArrived_.RecvFor(options_.retryInterval, st);
    // Returning on a stop leaves publishing_ true, so later messages are only spooled and no new
    // run starts.
    if (st.stop_requested()) return;
    if (!signal && !retryPending) {
      if (endPublisherIfEmpty()) return;
      continue;
    }

    std::optional<components::cloudspooler::spool::CloudMessage> message;
    uint64_t removedBefore = 0;
    Result<std::optional<components::cloudspooler::spool::CloudMessage>> peeked;
    {
      std::shared_lock l(cloudMessageSpoolMu_);
      if (cloudMessageOverridden_.TryRecv()) Log().Infof("Queue is full, dropping messages.");
      peeked = cloudMessageSpool_->Peek();
      // Read under the same lock as Peek, so the count belongs to exactly this front message. The
      // comparison before Pop depends on that.
      removedBefore = cloudMessageSpool_->Removed();
    }
    if (!peeked) {
      Log().Warnf("Cloud messaging error: Could not get oldest message from spool.",
                  NamedErrorString("errorString", peeked.error()));
      retryPending = true;
      continue;
    }
    if (!*peeked) {
      Log().Debugf("Message is nil.");
      continue;
    }
    if (!checkAllSubscribed()) {
      // This iteration has already consumed the signal. Without a new one the next wait would time
      // out with no retry pending, and the message would stay unpublished.
      updateCloudMsgArrivedIfMsgExists();
      Log().Debugf("Waiting for subscribing to the Ivrel cloud topics.");
      // The renewed signal makes the next receive return at once, so this pause is what keeps the
      // loop from spinning.
      sleepFor(options_.subscribeWait, st);
      continue;
    }
    // Refers into peeked, which holds the message for the whole iteration; the spool may drop its
    // own row during the publish without affecting it.
    const auto& m = **peeked;
    // gateway_ is read without the lock: it is set before the first publisher can start and is not
    // replaced afterwards. Holding the lock here would block Handle for as long as the publish
    // takes.
    if (auto pub = gateway_->Publish(m.Topic, m.Payload, m.Qos); !pub) {
      Log().Errorf("Cloud messaging error: Error occurred while trying to publish a message.",
                   NamedErrorString("errorString", pub.error()));
      retryPending = true;
      continue;
    }
    // Runs before Pop, so the message just sent still counts. With one message left, the signal is
    // sent, Pop empties the spool and the run ends; the leftover signal then simply wakes the next
    // run.
    updateCloudMsgArrivedIfMsgExists();
    (void)cloudMessageOverridden_.TryRecv();  // the check below decides; the signal is spent either way
    {
      std::unique_lock l(cloudMessageSpoolMu_);
      // If Removed() was 7 at the peek and an overflow dropped 3 rows during the publish, it is
      // now 10, and Pop would delete a message that was never sent.
      if (cloudMessageSpool_->Removed() != removedBefore) {
        // An overflow while the message was in flight dropped it (and maybe more): the front is
        // now a message that has not been published.
        Log().Debugf("Queue overflowed. Front message already removed.");
        continue;
      }
      if (auto pop = cloudMessageSpool_->Pop(); !pop) {
        Log().Warnf("Cloud messaging error: Could not evict oldest message from spool.",
                    NamedErrorString("errorString", pop.error()));
        // The message is still at the front, so the next pass publishes it again: a message can
        // reach the cloud more than once.
        retryPending = true;
      } else {
        retryPending = false;
      }
    }
    // The last message out ends the run at once: at a message a second, a publisher that
    // waited for the next would never end.
    if (!retryPending && endPublisherIfEmpty()) return;
  }
}

bool Spooler::checkAllSubscribed() {
  std::shared_lock l(cloudMessageSpoolMu_);
  // Connected is not enough, as it only means that the connection is up. With the default limit of
  // 5, a topic refused 4 times still blocks publishing and one refused 5 times no longer does.
  for (const auto& [topic, status] : topicStatuses_) {
    if (status == TopicStatus::Subscribed) continue;
    auto r = refusals_.find(topic);
    if (r != refusals_.end() && r->second >= options_.refusalsToSettle) continue;
    return false;
  }
  return true;
}

void Spooler::updateCloudMsgArrivedIfMsgExists() {
  std::shared_lock l(cloudMessageSpoolMu_);
  if (cloudMessageSpool_->Len() >= 1) (void)newCloudMessageArrived_.TrySend(true);
}

Status Spooler::processCloudMessage(std::string_view topic, std::string_view payload) {
  // Payloads are the group's data (shadow documents among them): only their size is logged.
  Log().Debugf("Processing the message from the cloud.", String("topic", topic), Int("payloadSize", payload.size()));
  // The map is const after construction, so it is read without the lock.
  auto it = subTargetsMap_.find(std::string(topic));
  const std::string target = it == subTargetsMap_.end() ? kRouterZrn : it->second;
  ClientContextBuilder ctx;
  ctx.WithSource("cloud").WithSubject(topic);
  // Only the two named owners are invoked directly. A topic mapped to any other target goes to the
  // router, just like an unmapped one.
  Status st = (target == kShadowSyncZrn || target == kDcmZrn) ? forwardRequestResponse(target, ctx.Build(), payload)
                                                              : forwardEvent(kRouterZrn, ctx, payload);
  if (!st) {
    Log().Errorf("Route Message error: failed to process cloud message.", NamedErrorString("errorString", st.error()),
                 String("topic", topic), Int("payloadSize", payload.size()));
    return st;
  }
  return Ok();
}

Status Spooler::forwardEvent(const std::string& functionName, ClientContextBuilder& ctx, std::string_view payload) {
  // The context is taken by reference, not yet built, so that this policy can still be added
  // before encoding.
  if (config_.PersistentSessionsEnabled) ctx.WithQueueFullPolicy(ipcwire::kQueueFullPolicyAllOrError);
  auto encoded = ctx.Build().Encode();
  if (!encoded) return Fail(Error::Wrap("Invalid configuraion error: unable to marshal client context.", encoded.error()));
  // Invoked once, without a retry here; a failure goes back through OnMessage to the gateway.
  auto out = Client.Invoke({.ClientContext = *encoded,
                            .FunctionName = functionName,
                            .InvocationType = std::string(componentruntime::kInvocationEvent),
                            .Payload = std::string(payload)});
  if (!out) return Fail(Error::Wrap("Route Message error: unable to forward to router.", out.error()));
  Log().Infof("Message has been forwarded.", String("src", "cloud"), String("dst", functionName));
  return Ok();
}

Status Spooler::forwardRequestResponse(const std::string& target, const ClientContext& ctx, std::string_view payload) {
  auto encoded = ctx.Encode();
  if (!encoded) return Fail(Error::Wrap("Invalid configuraion error: unable to marshal client context.", encoded.error()));
  componentruntime::InvokeInput input{.ClientContext = *encoded,
                          .FunctionName = target,
                          .InvocationType = std::string(componentruntime::kInvocationRequestResponse),
                          .Payload = std::string(payload)};
  // Blocks the calling thread until the call is delivered, fails for good or stop_ is requested.
  // Callers must not hold cloudMessageSpoolMu_.
  auto r = componentruntime::InvokeRetryNoExpire(Client, input, std::chrono::milliseconds(1), 100, 2, 1000, true,
                                                stop_.get_token());
  // Err is a status despite its name: false means failure. The target's reply is not looked at.
  if (!r.Err) {
    return Fail(Error::Wrap(fmt::format("Invoke Message error: failed to forward to target {} after retries.", target),
                            r.Err.error()));
  }
  Log().Infof("Message has been forwarded.", String("src", "cloud"), String("dst", target));
  return Ok();
}

void Spooler::forwardConnectionStatusCallback(const std::string& target, std::string_view notifyTopic,
                                              std::string_view subscribeTopic) {
  ClientContextBuilder ctx;
  ctx.WithSource(kSelfZrn).WithSubject(notifyTopic);
  if (!subscribeTopic.empty()) ctx.WithKeyValue(ipcwire::kSubscribeTopicKey, subscribeTopic);
  // A failed notice is logged and dropped, so the topic statuses stay as the event set them.
  if (auto st = forwardRequestResponse(target, ctx.Build(), ""); !st) {
    Log().Errorf("Invoke Message error: failed to send connection status callback.",
                 NamedErrorString("errorString", st.error()), String("notifyTopic", notifyTopic),
                 String("subscribeTopic", subscribeTopic));
  }
}

std::vector<std::string> Spooler::getNotifyTargets(const std::vector<std::string>& topics) {
  // Takes the lock itself, and a shared_mutex is not recursive, so callers must have released
  // theirs.
  std::shared_lock l(cloudMessageSpoolMu_);
  // The set removes duplicates: two topics owned by the shadow sync and one by the certificate
  // manager give two targets, so each is notified once.
  std::set<std::string> found;
  for (const auto& t : topics) {
    auto it = subTargetsMap_.find(t);
    if (it != subTargetsMap_.end() && (it->second == kShadowSyncZrn || it->second == kDcmZrn)) found.insert(it->second);
  }
  return {found.begin(), found.end()};
}

void Spooler::defaultOnConnect(const std::vector<components::cloudspooler::connections::Subscription>& subscriptions) {
  Log().Infof("The cloud gateway connected.");
  std::vector<std::string> topics;
  {
    std::unique_lock l(cloudMessageSpoolMu_);
    for (const auto& s : subscriptions) {
      // Overwrites an earlier Subscribed status, so publishing waits for the topic to be
      // subscribed again. Refusal counts are kept, so a settled topic stays settled across a
      // reconnect.
      topicStatuses_[s.Topic] = TopicStatus::Connected;
      topics.push_back(s.Topic);
    }
  }
  for (const auto& target : getNotifyTargets(topics)) forwardConnectionStatusCallback(target, kPresenceConnectedTopic, "");
}

void Spooler::defaultOnDisconnect(const Error&, const std::vector<components::cloudspooler::connections::Subscription>& subscriptions) {
  Log().Infof("The cloud gateway is disconnected. It will try to reconnect.");
  std::unique_lock l(cloudMessageSpoolMu_);
  // Unsettled topics now hold back the publisher, and new messages collect in the spool. The
  // owners are not notified of a disconnect.
  for (const auto& s : subscriptions) topicStatuses_[s.Topic] = TopicStatus::Disconnected;
}

void Spooler::defaultOnSubscribe(const std::string& topic) {
  Log().Infof("Subscribed to subscribedTopic.", String("subscribedTopic", topic));
  {
    std::unique_lock l(cloudMessageSpoolMu_);
    topicStatuses_[topic] = TopicStatus::Subscribed;
    // Only refusals in a row count: after four refusals and one success, the next refusal is
    // number one again.
    refusals_.erase(topic);
  }
  for (const auto& target : getNotifyTargets({topic})) {
    Log().Debugf("Notifying target.", String("target", target), String("topic", topic));
    forwardConnectionStatusCallback(target, kSubscribeEventTopic, topic);
  }
}

void Spooler::defaultOnSubscribeError(const std::string& topic, const Error& err) {
  Log().Errorf("Failed to subscribe to topic.", String("subscribeErrTopic", topic), NamedErrorString("errorString", err));
  int refusals;
  {
    std::unique_lock l(cloudMessageSpoolMu_);
    refusals = ++refusals_[topic];
  }
  // Equality rather than "at least" gives one warning per series: the fifth refusal logs it, the
  // sixth does not.
  if (refusals == options_.refusalsToSettle) {
    Log().Warnf("The broker keeps refusing the topic; publishing goes on without waiting for it.",
                String("topic", topic), Int("refusals", refusals));
  }
}

void Spooler::defaultOnInfo(const std::string& text) { Log().Infof(text); }

Result<std::string> Spooler::handleGetConnectionStatus(std::string_view source) {
  TopicStatuses selected;
  {
    std::shared_lock l(cloudMessageSpoolMu_);
    for (const auto& [topic, status] : topicStatuses_) {
      auto it = subTargetsMap_.find(topic);
      // The source must match the mapped target exactly. Topics without a mapping are reported to
      // nobody, and an unknown source gets an empty set of statuses.
      if (it != subTargetsMap_.end() && it->second == source) selected[topic] = status;
    }
  }
  return componentruntime::ToJson(selected);
}

std::shared_ptr<SpoolerI> NewSpoolerI(const std::vector<components::cloudspooler::connections::Subscription>& subscriptions,
                                      std::map<std::string, std::string> subTargets, bool persistentSessions,
                                      std::shared_ptr<components::cloudspooler::spool::TelemetryManager> telemetry, componentruntime::Client& client) {
  auto spool = components::cloudspooler::spool::SetupSpool(std::move(telemetry));
  // The fatal log ends the process, so the spool dereferenced below holds a value.
  if (!spool) Log().Fatalf("Failed to set up the message spool.", NamedErrorString("errorString", spool.error()));
  return std::make_shared<Spooler>(subscriptions, std::move(subTargets), persistentSessions, std::move(*spool),
                                   client);
}

}  // namespace fg::components::cloudspooler::handler
