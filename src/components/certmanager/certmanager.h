#pragma once
// The server-certificate manager: keeps the device MQTT server's certificate (and, when the key
// server holds no key for "MqttCertificate", its key) valid for every address under which the
// group's devices reach the core.
//
// A renewal asks the connectivity-information service for the core's addresses, makes a key
// (or uses the key server's), builds a certificate signing request naming those addresses, has
// the certificate service sign it, writes the files and asks the connection manager to reload
// its server (request-response, subject "$zanth/ferngate/lifecycle/reload"). Renewals happen
// 24 hours before the certificate expires (expiry watch, every 30 s), when the certificate file
// goes missing or corrupt (file watch, every 4 h), when the cloud connection comes up, and when
// the cloud raises the version of the connectivity-information or certificate-service shadow
// (components/certmanager).
//
// A connectivity reply of 404 (the thing has no connectivity information) halts renewals: the
// watchers skip their rounds and forced renewals fail with "certificate generation attempts
// are halted" until a new connectivity-shadow version arrives or the process restarts.
//
// Files. Key and certificate are each written to "<path>.new" in the same directory (mode
// 0600, owned by the process's real user and group, fsynced) and renamed into place, the key
// first, then the directory is fsynced: a reader never sees a half-written file. Two renames
// are not one atomic step, so a crash between them would leave the new key beside the old
// certificate; the staged certificate then still sits in "<cert>.new". RecoverStagedFiles, run
// at every start before the certificate is read, finishes such a renewal when the staged
// certificate matches the key in place, and removes any other leftover: after a crash at any
// point the pair in place matches (the old pair, or the new one).
//
// Lock order: certMutex_ is held for the whole of every check and renewal (network calls and
// the reload notice included); nothing else is taken under it but the logger's.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "components/certmanager/cert_shadow.h"
#include "cloudclients/certificates/client.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "httpclient/httpclient.h"
#include "keyserver/key.h"
#include "keyserver/principal.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "cloudclients/connectivity/client.h"
#include "logging/repeat_limiter.h"

namespace fg::components::certmanager {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::hours kRenewalMargin{24};
inline constexpr int kRsaKeyBits = 2048;
inline constexpr std::string_view kReloadSubject = "$zanth/ferngate/lifecycle/reload";
inline constexpr std::string_view kPresenceConnectedSubject = "$zanth/fgc/events/presence/connected";
inline constexpr std::string_view kSubscribeSubject = "$zanth/fgc/events/subscriptions/subscribe";
// The subject of the request, beside the thing name as common name.
inline constexpr std::string_view kSubjectCountry = "US";
inline constexpr std::string_view kSubjectOrganization = "Ferngate Edge Devices";
inline constexpr std::string_view kSubjectOrganizationalUnit = "Zanthor Web Services";
inline constexpr std::string_view kSubjectLocality = "Lakeview";
inline constexpr std::string_view kSubjectProvince = "Oregon";

// What the component reads from its environment.
struct Settings {
  std::string ThingName;        // ZANTH_IVREL_THING_NAME
  std::string HttpEndpoint;     // ZANTH_IVREL_HTTP_ENDPOINT
  std::string KeyPath;          // FGC_MQTT_SERVER_KEY
  std::string CertPath;         // FGC_MQTT_SERVER_CRT
  std::string ConnManagerZrn;   // CONN_MANAGER_FUNCTION_ZRN
  std::chrono::nanoseconds HttpTimeout{0};  // FG_HTTP_TIMEOUT; 0: none
  std::string FunctionZrn;      // the manager's own ZRN
  std::string CloudSpoolerZrn;  // the cloud spooler's ZRN
};

using TlsConfigFn =
    std::function<Result<std::shared_ptr<const httpclient::TlsConfig>>(const keyserver::SecurityObjectResolverLoader&)>;

// What tests replace; the defaults are the program's.
struct Hooks {
  std::function<WallTime()> Now;  // system_clock::now when empty
  TlsConfigFn TlsConfig;           // GenerateIvrelHttpTLSConfig when empty
  componentruntime::Client* LumoClient = nullptr;  // a client of the manager's own (componentruntime::NewClient()) when null
  std::chrono::nanoseconds ExpiryWatchPeriod = std::chrono::seconds(30);
  std::chrono::nanoseconds FileWatchPeriod = std::chrono::hours(4);
  // Units of the back-offs: the expiry round's (60 s), the reload notice's (1 s) and the
  // shadow version check's (1 s).
  std::chrono::nanoseconds ExpiryRetryUnit = std::chrono::seconds(60);
  std::chrono::nanoseconds NoticeRetryUnit = std::chrono::seconds(1);
  std::chrono::nanoseconds ShadowCheckRetryUnit = std::chrono::seconds(1);
};

// A certificate as the manager looks at it.
struct ParsedCert {
  std::string Der;
  WallTime NotBefore;
  WallTime NotAfter;
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;  // textual form
};

// "RSA" makes an RSA key of size bits, "ECDSA" an EC key on "P<size>"; the key as PEM in its
// traditional form ("RSA PRIVATE KEY" holds PKCS#1). Other algorithms: "unsupported encryption
// <alg>".
Result<std::string> CreateKey(std::string_view algorithm, int size);
// "P224", "P256", "P384" or "P521"; else "unrecognized elliptic curve: \"<curve>\"".
Result<std::string> CreateECDSAKey(std::string_view curve);
// A PEM "CERTIFICATE REQUEST" signed with the key (SHA-256 with RSA, or ECDSA with SHA-256):
// the subject above with the common name, the DNS names and IP addresses as alternative names
// in their order.
Result<std::string> CreateCSR(const httpclient::PrivateKey& key, std::string_view commonName,
                              const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses);

// The first PEM block of the text as an X.509 certificate (its type is not looked at).
// Errors: "unable to parse certificate PEM located at <path>" (no block; the file's content is
// not quoted, it may be anything), "unable to parse x509 certificate: <cause>".
Result<ParsedCert> ReadCertFromBytes(std::string_view pem, std::string_view path);
// The file read whole ("unable to read certificate: <cause>"), then ReadCertFromBytes.
Result<ParsedCert> ReadCert(const std::string& path);

// Host addresses split in reply order: IPv4/IPv6 literals to ips, anything else to dns.
void ParseConnectivityInfo(const cloudclients::connectivity::ConnectivityInfoMessage& info, std::vector<std::string>& dns,
                           std::vector<std::string>& ips);
// Whether the certificate names every address of both lists (IP addresses compared in their
// textual form, names byte for byte); extra names in the certificate do not matter.
bool CertificateContainsAllSANs(const std::optional<ParsedCert>& cert, const std::vector<std::string>& dns,
                                const std::vector<std::string>& ips);
// NotBefore < t <= NotAfter.
bool CertificateValidOn(const ParsedCert& cert, WallTime t);
// "Mon Jan  2 15:04:05 UTC 2006".
std::string FormatCertTime(WallTime t);

// Writes the pair as described above; no key PEM leaves the key file alone.
Status WriteKeyAndCert(const std::string& keyPath, const std::string& certPath,
                       const std::optional<std::string>& keyPem, const std::string& certPem);
// What a start does about a renewal a crash interrupted (see above). keyFileInUse: whether the
// key is the key file's (no key in the key server).
void RecoverStagedFiles(const std::string& keyPath, const std::string& certPath, bool keyFileInUse);
// Whether the PEM certificate's public key is the PEM private key's.
bool KeyMatchesCert(std::string_view keyPem, std::string_view certPem);

class CertManager final : public componentruntime::LifeCycleWorkHandler {
 public:
  CertManager(Settings settings, Hooks hooks, std::shared_ptr<cloudclients::connectivity::ReachbookClientI> reachbook,
              std::shared_ptr<cloudclients::certificates::CertwellClientI> certwell,
              std::shared_ptr<const httpclient::HttpClient> httpClient,
              std::shared_ptr<const keyserver::PrivateKey> remoteKey);
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // Reads the connection events and shadow deltas the cloud spooler sends and queues them for
  // the shadow client; never waits. Errors: "invalid context provided", "unable to fetch
  // subject from input", "unable to fetch source from input", "unable to fetch subscribed
  // topic", "OnSubscribe notification channel full", "OnMessage notification channel full".
  Result<std::string> Handle(std::string_view input, const componentruntime::Context& ctx) override;
  // A delta beyond the shadow bound is queued empty: its bytes are dropped as they arrive.
  size_t InputBound() const override { return kMaxShadowBody; }
  Status Before() override { return Ok(); }
  Status After() override { return Ok(); }

  // The three loops of the component, each until st is stopped.
  void WatchCertAndKeyForValidity(std::stop_token st);
  void WatchCertForExpiry(std::stop_token st);
  void ListenToCloudShadowUpdates(std::stop_token st);
  // The three loops on one task, until st is stopped (or Stop): the shadow client's updates, and
  // each watch's round when it falls due. A round of the expiry watch that finds a renewal due
  // hands it to a task of its own while it retries (its back-off reaches half an hour), so the
  // updates are not held up meanwhile; the watch skips its rounds while that task runs.
  void Run(std::stop_token st);

  // The callbacks of the shadow client (each takes the lock).
  Status watchCertForExpiryOnce();
  Status handleReachbookUpdate();
  Status handleCertwellUpdate();

  // The connectivity list of the thing.
  Result<cloudclients::connectivity::ConnectivityInfoMessage> GetConnectivityInfo();
  // The request-response notice to the connection manager, under a bounded retry.
  Status InvokeMessageBroker();

  // Ends the waits of retries and the requests in flight, so that the loops and a running
  // renewal end soon; for the component's shut-down.
  void Stop() { stop_.request_stop(); }

  bool Halted() const { return haltCertGenAttempts_.load(); }
  WallTime CertRegenTime() const;
  std::optional<ParsedCert> CurrentCertificate() const;
  certmanager::UpdateChannels& Channels() { return shadowUpdateChannels_; }
  certmanager::ShadowClient& ShadowClient() { return *shadowClient_; }
  // Reads the certificate file into the manager's state (at construction).
  void LoadCurrentCertificate();

 private:
  WallTime now() const;
  Status generateNewCertificate();  // certMutex_ held
  Status doGenerateNewCertificate(bool force);  // certMutex_ held
  Result<ParsedCert> generateNewCertificateWithConnectivityInfo(const std::vector<std::string>& dns,
                                                                 const std::vector<std::string>& ips);
  void tick(std::chrono::nanoseconds period, std::stop_token st, const std::function<void()>& round);
  // A round of each watch; expiryRound retries until it succeeds or st is stopped.
  void fileRound();
  void expiryRound(std::stop_token st);
  bool renewalDue() const;

  const Settings settings_;
  const Hooks hooks_;
  const std::shared_ptr<componentruntime::Client> ownLumoClient_;  // only when the hooks give none
  componentruntime::Client& lumoClient_;
  std::shared_ptr<cloudclients::connectivity::ReachbookClientI> reachbookClient_;
  std::shared_ptr<cloudclients::certificates::CertwellClientI> certwellClient_;
  std::shared_ptr<const keyserver::PrivateKey> remoteKey_;
  std::stop_source stop_;
  std::unique_ptr<certmanager::ShadowClient> shadowClient_;
  certmanager::UpdateChannels shadowUpdateChannels_;
  std::atomic<bool> haltCertGenAttempts_{false};

  mutable std::mutex certMutex_;  // over every check and renewal, and the two fields below
  WallTime certRegenTime_{};
  std::optional<ParsedCert> currentCertificate_;
  // Any function may invoke the manager: the lines of refused messages are limited.
  logging::RepeatLimiter invalidLog_, fullLog_;
  // Run's expiry retries, one at a time. Last: its task is joined before the rest goes.
  commons::TaskGroup renewals_{commons::TaskGroup::Options{.name = "certificate renewal", .maxTasks = 1}};
};

// The manager over the key server behind the loader: TLS to the device cloud with the core's
// certificate, one HTTP client with the settings' time-out for both services and the shadows,
// the key server's "MqttCertificate" key when it holds one. Errors: "failed to load thing
// name" (empty), "invalid thing name" (not letters, digits, ':', '_', '-'), the TLS
// configuration's error, "Keystead error <cause>" (a key-server failure other than "not
// configured"). Recovers staged files and reads the certificate file before it returns.
Result<std::shared_ptr<CertManager>> NewCertManager(const keyserver::SecurityObjectResolverLoader& loader,
                                                    Settings settings, Hooks hooks = {});

}  // namespace fg::components::certmanager
