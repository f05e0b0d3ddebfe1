/*
 * Turns cloud shadow notices into certificate renewals. Producers offer connection, subscription
 * and message notices to bounded queues; one consumer takes them out one at a time and passes each
 * to Apply, which routes it to its handler. A subscription leads to a fetched shadow document and
 * a message carries a delta; both are reduced to a version text and end in handleNewCloudVersion,
 * which compares it with the table of processed versions, runs the service's callback and reports
 * back through the cloud spooler. The mutex guards the queues alone, so the handlers must stay on
 * one task.
 */
#include "components/certmanager/cert_shadow.h"

#include <fmt/format.h>

#include "components/certmanager/logger.h"
#include "componentruntime/connection_status.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/quote.h"
#include "httpclient/cloud_call.h"
#include "logging/logging.h"
#include "componentruntime/invoke_retry.h"
#include "ipcwire/client_context.h"
#include "retry/retry.h"

namespace fg::components::certmanager {
namespace {

using logging::NamedErrorString;
using logging::String;

constexpr std::string_view kServices[] = {kReachbookService, kCertwellService};
constexpr std::size_t kMaxQuoted = 512;

// Any service other than kReachbookService gets the second suffix. A service added to kServices
// therefore needs a branch here and in the callback choice of handleNewCloudVersion.
std::string_view suffixOf(std::string_view service) {
  return service == kReachbookService ? std::string_view("-fci") : std::string_view("-certwell");
}

std::string quote(std::string_view body) { return httpclient::QuoteBody(body, kMaxQuoted); }

// A version as a log line shows it: escaped and cut, since the cloud chose it.
std::string shownVersion(std::string_view version) { return commons::CutText(version, kMaxQuoted, "version"); }

// The text at <path...> of a JSON document, read as a record with text fields: "" when a level
// or the member is missing or null; a decode error when the body is not JSON, a level is neither
// an object nor null, or the member is neither a text nor null (a version written as a number is
// no version to compare, and reading it as "no change" would leave the new version unprocessed).
Result<std::string> textAt(std::string_view body, std::initializer_list<const char*> path) {
  auto doc = commons::json::Parse(body);
  if (!doc) return Fail("invalid JSON");
  commons::JsonValue at = *doc;
  std::string where;
  auto typeName = [](const commons::JsonValue& v) { return v.IsBool() ? std::string_view("boolean") : v.TypeName(); };
  // For {"state": {"version": "7"}} and the path state, version, the first pass steps into the
  // object under "state" and the second reaches the text "7". The name in `where` grows only after
  // the object check, so for {"state": 5} the error blames "state", the level that is no object,
  // and not "state.version".
  for (const char* key : path) {
    if (at.IsNull()) return std::string();
    if (!at.IsObject()) return Failf("{} is {}, not an object", where.empty() ? std::string("the document") : where, typeName(at));
    where += where.empty() ? key : "." + std::string(key);
    at = at.Get(key);
    if (at.IsAbsent()) return std::string();
  }
  if (at.IsNull()) return std::string();
  if (!at.IsString()) return Failf("{} is {}, not a text", where, typeName(at));
  return at.As<std::string>();
}

}  // namespace

// A connection notice carries no data, so a counter stands in for a queue. At the default capacity
// of 1, a second notice is refused while the first is still waiting.
bool UpdateChannels::OfferConnect() {
  {
    std::lock_guard l(mu_);
    if (connects_ >= connectCap_) return false;
    ++connects_;
  }
  // Notifying after the lock is released keeps the woken consumer from blocking at once on the
  // mutex.
  cv_.notify_one();
  return true;
}

bool UpdateChannels::OfferSubscribe(std::string topic) {
  {
    std::lock_guard l(mu_);
    if (subscribes_.size() >= subscribeCap_) return false;
    subscribes_.push_back(std::move(topic));
  }
  cv_.notify_one();
  return true;
}

// Each kind has its own capacity, so a flood of messages cannot push out a topic or a connection
// notice. The message is taken by value: when it is refused, it is gone with the call.
bool UpdateChannels::OfferMessage(SubscriptionMessage message) {
  {
    std::lock_guard l(mu_);
    if (messages_.size() >= messageCap_) return false;
    messages_.push_back(std::move(message));
  }
  cv_.notify_one();
  return true;
}

std::optional<UpdateChannels::Update> UpdateChannels::Next(std::stop_token st) {
  std::unique_lock l(mu_);
  // The wait returns the predicate's value even after a stop. Updates already queued are therefore
  // still handed out, and nullopt comes only when the queues are empty.
  if (!cv_.wait(l, st, [&] { return pendingLocked(); })) return std::nullopt;
  return takeLocked();
}

std::optional<UpdateChannels::Update> UpdateChannels::NextBefore(std::chrono::steady_clock::time_point deadline,
                                                                 std::stop_token st) {
  std::unique_lock l(mu_);
  // As in Next, a queued update wins, here also over a deadline that has already passed.
  // CertManager::Run thus handles waiting updates before its due rounds.
  if (!cv_.wait_until(l, st, deadline, [&] { return pendingLocked(); })) return std::nullopt;
  return takeLocked();
}

// The caller must hold mu_ and have seen pendingLocked() return true: the last branch takes the
// front message without a check. Messages wait as long as any notice or topic is pending.
UpdateChannels::Update UpdateChannels::takeLocked() {
  if (connects_ > 0) {
    --connects_;
    return Update(Connect{});
  }
  if (!subscribes_.empty()) {
    std::string t = std::move(subscribes_.front());
    subscribes_.pop_front();
    return Update(std::move(t));
  }
  SubscriptionMessage m = std::move(messages_.front());
  messages_.pop_front();
  return Update(std::move(m));
}

std::string VersionReport(std::string_view version) {
  // JsonString supplies the quotes around the version, which is why the literal ends without one.
  return R"({"state": {"reported" : {"version": )" + commons::JsonString(version) + "}}}";
}

ShadowClient::ShadowClient(ShadowClientConfig config) : config_(std::move(config)) {}

// For a thing named "core1" the two shadows are "core1-fci" and "core1-certwell".
std::string ShadowClient::shadowName(std::string_view service) const {
  return config_.ThingName + std::string(suffixOf(service));
}

// onSubscribe and onMessage compare this text with the received topic for equality, so a change of
// the format would make both skip their topics without an error.
std::string ShadowClient::DeltaTopicForService(std::string_view service) const {
  return fmt::format("$zanth/things/{}/shadow/update/delta", shadowName(service));
}

// The name goes into the URL without escaping. This relies on NewCertManager admitting only
// letters, digits, ':', '_' and '-' in a thing name.
std::string ShadowClient::ShadowUrl(std::string_view service) const {
  return fmt::format("https://{}/things/{}/shadow", config_.Endpoint, shadowName(service));
}

std::string ShadowClient::ProcessedVersion(std::string_view service) const {
  auto it = latestProcessedShadowVersions_.find(service);
  return it == latestProcessedShadowVersions_.end() ? std::string() : it->second;
}

// Calls the handlers directly instead of going through the queues, so it can block for as long as
// the version checks and renewals it sets off.
void ShadowClient::SyncConnectionStatusOnStart() {
  auto& log = certmanager::Logger();
  auto reply = performBestEffortCloudSpoolerInvoke(kPresenceGetSubject, "");
  std::optional<componentruntime::TopicStatuses> statuses;
  std::optional<Error> err;
  if (!reply) {
    err = reply.error();
  } else if (auto parsed = componentruntime::FromJson(*reply); parsed) {
    statuses = std::move(*parsed);
  } else {
    err = parsed.error();
  }
  if (!statuses) {
    // Both failure branches above set err, so there is an error to log whenever statuses is empty.
    log.Warnf("Unable to get connection state, assuming connected and subscribed", NamedErrorString("errorString", err));
    onConnect();
    checkAllServicesForNewVersion();
    return;
  }
  using componentruntime::TopicStatus;
  bool connected = false;
  // Any topic that is not Disconnected proves the connection, and onConnect then runs once, before
  // the first onSubscribe. With one Disconnected and two Subscribed topics that makes one
  // onConnect and two onSubscribe calls; with an empty table nothing runs.
  for (const auto& [topic, status] : *statuses) {
    if (status == TopicStatus::Disconnected) continue;
    if (!connected) {
      connected = true;
      onConnect();
    }
    if (status == TopicStatus::Subscribed) onSubscribe(topic);
  }
}

void ShadowClient::ListenToUpdates(UpdateChannels* channels, std::stop_token st) {
  if (!channels) {
    certmanager::Logger().Errorf("Invalid configuraion error: nil channels provided");
    return;
  }
  while (auto update = channels->Next(st)) Apply(*update);
}

void ShadowClient::Apply(const UpdateChannels::Update& update) {
  if (std::holds_alternative<UpdateChannels::Connect>(update)) {
    onConnect();
  } else if (auto* topic = std::get_if<std::string>(&update)) {
    onSubscribe(*topic);
  } else {
    const auto& m = std::get<SubscriptionMessage>(update);
    onMessage(m.Topic, m.Payload);
  }
}

void ShadowClient::onConnect() {
  if (config_.OnNetworkReconnect) (void)config_.OnNetworkReconnect();  // the manager logs its own failures
}

// Fetching the shadow here picks up a version raised before the topic was subscribed. A topic that
// is neither delta topic is only logged.
void ShadowClient::onSubscribe(const std::string& topic) {
  certmanager::Logger().Info("Subscribed to: {}", topic);
  for (std::string_view service : kServices) {
    if (DeltaTopicForService(service) == topic) checkForNewVersion(service);
  }
}

void ShadowClient::onMessage(const std::string& topic, std::string_view payload) {
  for (std::string_view service : kServices) {
    if (DeltaTopicForService(service) != topic) continue;
    // A delta that cannot be decoded carries no version: the next delta, or the check at the
    // next subscription, brings it.
    std::string version;
    // An oversized or undecodable payload leaves the version empty, which handleNewCloudVersion
    // takes as no change.
    if (payload.size() <= kMaxShadowBody) version = textAt(payload, {"state", "version"}).value_or("");
    (void)handleNewCloudVersion(service, version);  // a failed renewal is retried by the next delta
  }
}

void ShadowClient::checkAllServicesForNewVersion() {
  for (std::string_view service : kServices) checkForNewVersion(service);
}

// Only a failed fetch is retried. A failed renewal still returns Ok here, so the back-off never
// repeats the callback. The calling task is blocked meanwhile, until config_.Stop ends the waits.
void ShadowClient::checkForNewVersion(std::string_view service) {
  auto& log = certmanager::Logger();
  Status st = retry::Retry("Checking if there is a new version", config_.CheckRetryUnit, 1, 2, 5, 5,
                           30 * config_.CheckRetryUnit,
                           true, [&]() -> Status {
                             auto version = GetLatestVersion(service);
                             if (!version) {
                               log.Error("Failed to get the latest version for service: {}. Err: {}", service,
                                         version.error().Message());
                               return Fail(version.error());
                             }
                             (void)handleNewCloudVersion(service, *version);  // see onMessage
                             return Ok();
                           },
                           config_.Stop);
  if (!st) log.Error("{}", st.error().Message());
}

Result<std::string> ShadowClient::GetLatestVersion(std::string_view service) {
  auto& log = certmanager::Logger();
  log.Debugf("Retrieving latest shadow version", String("service", service));
  if (!config_.HttpClient) return Fail("certificate shadow client has no HTTP client");
  httpclient::Request req;
  req.url = ShadowUrl(service);
  req.stop = config_.Stop;
  auto resp = httpclient::DoLimited(*config_.HttpClient, std::move(req), kMaxShadowBody);
  if (!resp) return Fail(resp.error());
  // The whole shadow document holds the version one level deeper, under "delta", than the delta
  // message that onMessage reads.
  auto version = textAt(resp->body, {"state", "delta", "version"});
  if (!version) {
    return Fail(Error::Format("couldn't parse shadowGet response: {}: {}", quote(resp->body), version.error().Message()));
  }
  return version;
}

// Versions are compared for equality, not order, so a lower number also counts as new. Starting
// from an empty table, "7" runs the callback and is recorded and reported, "7" again is only
// reported, and "8" runs the callback again.
Status ShadowClient::handleNewCloudVersion(std::string_view service, const std::string& version) {
  auto& log = certmanager::Logger();
  if (version.empty()) {
    log.Info("{} version didn't change", service);
    return Ok();
  }
  auto it = latestProcessedShadowVersions_.find(service);
  if (it != latestProcessedShadowVersions_.end() && it->second == version) {
    log.Info("Already processed version {}. Skipping cert re-generation flow", shownVersion(version));
    // Reports are best effort and the first one may have been lost, so it is sent again although
    // no renewal is needed.
    reportVersion(service, version);
    return Ok();
  }
  log.Info("New {} version: {}", service, shownVersion(version));
  const auto& callback = service == kReachbookService ? config_.OnReachbookVersionUpdate : config_.OnCertwellVersionUpdate;
  // An unset callback counts as success: the version is recorded and reported all the same.
  if (callback) {
    if (auto st = callback(); !st) return Fail(Error::Wrap("failed to get a new certificate", st.error()));
  }
  // The table starts empty with each ShadowClient, so after a restart the first version seen runs
  // its callback even if it was processed before.
  latestProcessedShadowVersions_[std::string(service)] = version;
  reportVersion(service, version);
  return Ok();
}

void ShadowClient::reportVersion(std::string_view service, const std::string& version) {
  certmanager::Logger().Info("Reporting {} version {}.", service, shownVersion(version));
  (void)performBestEffortCloudSpoolerInvoke(fmt::format("$zanth/things/{}/shadow/update", shadowName(service)),
                                            VersionReport(version));  // best effort: logged inside
}

// The subject travels in the encoded client context and the payload separately. Failures to encode
// or invoke are logged here, so callers may drop the result; SyncConnectionStatusOnStart is the
// one that reads the returned payload.
Result<std::string> ShadowClient::performBestEffortCloudSpoolerInvoke(std::string_view subject,
                                                                      std::string_view payload) {
  auto& log = certmanager::Logger();
  auto ctx = ipcwire::ClientContextBuilder().WithSubject(subject).WithSource(config_.FunctionZrn).Build().Encode();
  if (!ctx) {
    log.Errorf("Invalid configuraion error: unable to marshal client context.", NamedErrorString("errorString", ctx.error()));
    return Fail(ctx.error());
  }
  if (!config_.LumoClient) return Fail("certificate shadow client has no invoke client");
  componentruntime::InvokeInput in{*ctx, config_.CloudSpoolerZrn, std::string(componentruntime::kInvocationRequestResponse), std::string(payload)};
  // Best effort: a few quick attempts within one second at most.
  auto r = componentruntime::InvokeRetry(*config_.LumoClient, in, std::chrono::milliseconds(1), 100, 2, 1000, 5,
                                        std::chrono::seconds(1), true, config_.Stop);
  if (!r.Err) {
    log.Errorf("Invoke Message error: failed to forward to function after retries.",
               NamedErrorString("errorString", r.Err.error()), String("target", config_.CloudSpoolerZrn));
    return Fail(r.Err.error());
  }
  log.Infof("CloudSpooler successfully invoked");
  return std::move(r.Output.Payload);
}

}  // namespace fg::components::certmanager
