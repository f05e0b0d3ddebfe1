#pragma once
// The certificate shadow client. The cloud announces a change of the core's connectivity
// information or of the certificate service by raising "version" in two cloud shadows of the
// core's thing, "<thing>-fci" (service "ReachbookService") and "<thing>-certwell" (service
// "CertwellService"). The cloud spooler subscribes their delta topics
// ("$zanth/things/<shadow>/shadow/update/delta") for the certificate manager and hands it their
// messages and its connection and subscription events; the manager's work handler offers them to
// UpdateChannels, and this client consumes them on one task:
//   - a connection notice runs OnNetworkReconnect (an expiry check);
//   - a subscribed delta topic fetches that shadow ("https://<endpoint>/things/<shadow>/shadow")
//     and takes its "state.delta.version";
//   - a delta message takes its "state.version";
// and a version not processed before runs the service's callback (a renewal); when that
// succeeds the version is recorded (in memory only) and reported to the shadow through the cloud
// spooler on "$zanth/things/<shadow>/shadow/update" as
//   {"state": {"reported" : {"version": "<version>"}}}
// A failed renewal records and reports nothing, so the next delta or subscription tries again.
//
// At start SyncConnectionStatusOnStart asks the cloud spooler for its topic statuses
// ("$zanth/fgc/events/presence/get"); when it cannot say, the client assumes a connected and
// subscribed connection.
//
// Everything runs on the one task that calls SyncConnectionStatusOnStart and ListenToUpdates,
// so the table of versions needs no lock; the callbacks take the manager's lock themselves.
// Shadow documents and delta payloads are read up to kMaxShadowBody bytes; versions are quoted
// into the report as JSON strings, so no version can change the report's shape, and log lines
// show them escaped and cut.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "commons/error.h"
#include "httpclient/httpclient.h"
#include "componentruntime/client.h"
#include "group/system/system_lumos.h"

namespace fg::components::certmanager {

inline constexpr std::string_view kReachbookService = "ReachbookService";
inline constexpr std::string_view kCertwellService = "CertwellService";
inline constexpr std::string_view kPresenceGetSubject = "$zanth/fgc/events/presence/get";
inline constexpr std::size_t kMaxShadowBody = group::system::kDeviceCertificateManagerInputBound;

struct SubscriptionMessage {
  std::string Topic;
  std::string Payload;
};

// The three queues between the work handler and the client: connection notices (capacity 1),
// subscribed topics (10) and delta messages (10). Offers never wait; they fail when the queue
// is full.
class UpdateChannels {
 public:
  struct Connect {};
  using Update = std::variant<Connect, std::string, SubscriptionMessage>;

  UpdateChannels(std::size_t connectCap = 1, std::size_t subscribeCap = 10, std::size_t messageCap = 10)
      : connectCap_(connectCap), subscribeCap_(subscribeCap), messageCap_(messageCap) {}

  bool OfferConnect();
  bool OfferSubscribe(std::string topic);
  bool OfferMessage(SubscriptionMessage message);
  // The next update (a connection notice first, then a topic, then a message); none once st is
  // stopped.
  std::optional<Update> Next(std::stop_token st);
  // The same, or none at the deadline.
  std::optional<Update> NextBefore(std::chrono::steady_clock::time_point deadline, std::stop_token st);

 private:
  const std::size_t connectCap_, subscribeCap_, messageCap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t connects_ = 0;
  std::deque<std::string> subscribes_;
  std::deque<SubscriptionMessage> messages_;

  bool pendingLocked() const { return connects_ > 0 || !subscribes_.empty() || !messages_.empty(); }
  Update takeLocked();
};

struct ShadowClientConfig {
  std::string ThingName;          // ZANTH_IVREL_THING_NAME
  std::string Endpoint;           // ZANTH_IVREL_HTTP_ENDPOINT
  std::string FunctionZrn;        // the certificate manager's own ZRN (source of its invocations)
  std::string CloudSpoolerZrn;    // where status queries and reports go
  std::function<Status()> OnNetworkReconnect;
  std::function<Status()> OnReachbookVersionUpdate;
  std::function<Status()> OnCertwellVersionUpdate;
  std::shared_ptr<const httpclient::HttpClient> HttpClient;
  componentruntime::Client* LumoClient = nullptr;
  // Ends the waits of retries and the requests in flight (the component's shut-down).
  std::stop_token Stop;
  // The unit of the version check's back-off (1 s; tests shorten it).
  std::chrono::nanoseconds CheckRetryUnit = std::chrono::seconds(1);
};

class ShadowClient {
 public:
  explicit ShadowClient(ShadowClientConfig config);

  void SyncConnectionStatusOnStart();
  // Consumes the updates until st is stopped; without channels logs an error and returns.
  void ListenToUpdates(UpdateChannels* channels, std::stop_token st);
  // Acts on one update as ListenToUpdates does.
  void Apply(const UpdateChannels::Update& update);
  // The "state.delta.version" of the service's shadow ("" when the document has none, or null);
  // the status of the reply is not looked at. A body that is no such document (not JSON, a level
  // that is no object, a version that is no text) fails with
  // "couldn't parse shadowGet response: <body>: <cause>", which the version check retries.
  Result<std::string> GetLatestVersion(std::string_view service);

  std::string DeltaTopicForService(std::string_view service) const;
  std::string ShadowUrl(std::string_view service) const;
  // The version last processed for the service, "" when none.
  std::string ProcessedVersion(std::string_view service) const;

  void onConnect();
  void onSubscribe(const std::string& topic);
  void onMessage(const std::string& topic, std::string_view payload);
  void checkAllServicesForNewVersion();
  void checkForNewVersion(std::string_view service);
  Status handleNewCloudVersion(std::string_view service, const std::string& version);
  void reportVersion(std::string_view service, const std::string& version);
  Result<std::string> performBestEffortCloudSpoolerInvoke(std::string_view subject, std::string_view payload);

 private:
  std::string shadowName(std::string_view service) const;

  ShadowClientConfig config_;
  std::map<std::string, std::string, std::less<>> latestProcessedShadowVersions_;
};

// The report of a processed version.
std::string VersionReport(std::string_view version);

}  // namespace fg::components::certmanager
