#pragma once
// The daemon's cloud half: every package that needs TLS, HTTP clients, archives or SQLite
// (OpenSSL, libcurl, libarchive, SQLite) lives in a shared object of its own, so the program the
// function inits are executed from maps none of those libraries. The module's bytes are part of
// the daemon's program file (built with it, from the same sources); the daemon proper, never an
// init, loads them from a sealed memory file before it loads its configuration, so the running
// code can no more be replaced than the program itself.
//
// The module resolves the packages it does not carry (commons, logging, configuration, ...)
// against the daemon's own exported symbols: one logger registry, one set of appenders and
// configuration records for the whole process. A symbol the daemon does not provide fails the
// build of the daemon (the module's imports are required of its link) and, failing that, the
// load (every symbol is bound when it is loaded).
//
// The module hands out one factory interface per concern (below); the daemon calls
// cloud.<Concern>().<Call>(...). How a package joins the module and how a call is added:
// cmake/cloud_module.cmake.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "config/config.h"
#include "group/logconfig/configenv.h"
#include "group/model/model.h"

namespace fg::httpclient {
class HttpClient;
class TlsConfig;
}  // namespace fg::httpclient
namespace fg::httproutes {
class HttpHandler;
}  // namespace fg::httproutes
namespace fg::dir {
class DirLibrary;
}  // namespace fg::dir
namespace fg::lifecycle {
class Manager;
}  // namespace fg::lifecycle
namespace fg::cloudsdk::logs {
class SkylogsAPI;
}  // namespace fg::cloudsdk::logs
namespace fg::logging {
class LogAppender;
}  // namespace fg::logging

namespace fg::daemon {

struct CloudHttpClients {
  // Presents the core's certificate and trusts only the configured authority.
  std::shared_ptr<const httpclient::HttpClient> cloud;
  // The system's authorities, no client certificate.
  std::shared_ptr<const httpclient::HttpClient> plain;
};

// A shadow the daemon's system shadows track besides the deployment shadow: its name and the
// handlers of its documents (each may be empty: its topic is then not subscribed). They run on
// the cloud connection's delivery task.
struct TrackedShadow {
  using Handler = std::function<Status(std::string_view topic, std::string_view payload)>;
  std::string name;
  Handler getAccepted;
  Handler delta;
  Handler getRejected;
};

// What the deployment machinery needs of the daemon.
struct DeploymentSettings {
  lifecycle::Manager* lifecycle = nullptr;
  std::shared_ptr<const dir::DirLibrary> dirs;
  config::ProcessedCoreThingConfig coreThing;
  config::SystemConfig system;
  bool allowFunctionsToRunAsRoot = false;
  // What the re-execution after a deployment passes: the -core-dir value and the effective port.
  std::string coreDir;
  int port = 0;
  // The lock the daemon's shutdown takes: a re-execution and a shutdown never overlap. The flag
  // is set when a stop signal has come in, before the shutdown waits for the lock: a restart
  // that holds the lock then ends without replacing the process, so the stop is not lost.
  std::mutex* restartLock = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  // The start-up's two clients: with the core's certificate, and with none.
  std::shared_ptr<const httpclient::HttpClient> cloudHttpClient;
  std::shared_ptr<const httpclient::HttpClient> plainHttpClient;
  // Reloads the "runtime" logger's appenders for a new group and flushes it.
  std::function<void(const group::model::GroupConfig&)> reloadLogging;
  // The other shadows the daemon's own cloud connection tracks (the telemetry configuration
  // shadow).
  std::vector<TrackedShadow> trackedShadows;
  // Runs just before a deployment's re-execution, once the functions are stopped.
  std::function<void()> beforeRestart;
};

// What runs of the deployment machinery: kept for the life of the process.
class Running {
 public:
  virtual ~Running() = default;
  // Publishes on the daemon's own cloud connection: "no cloud connection" while it has none.
  virtual Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) const = 0;
};

// TLS and the key server.
class TlsKeysFactory {
 public:
  // Does now, on the calling thread, the one-time set-up that the libraries would otherwise do
  // at their first use during the start (the TLS library's configuration). Nothing it does is
  // seen from outside; safe to call alongside every other call.
  virtual void PrepareLibraries() const = 0;

  // The key server's configuration step, which the configuration load hands the "crypto"
  // section (or the legacy locations).
  virtual std::shared_ptr<config::KeyServerConfigurator> NewKeyServerConfigurator() const = 0;
  // The fingerprint of the core's certificate.
  virtual Result<std::string> IvrelCertFingerprint() const = 0;
  // The remote-crypto routes' handler over the key server.
  virtual std::shared_ptr<httproutes::HttpHandler> NewRemoteCryptoRoutes() const = 0;

 protected:
  ~TlsKeysFactory() = default;
};

// The HTTP clients of the cloud services.
class CloudClientFactory {
 public:
  // The HTTPS configuration of "RootCACertificate" and "IvrelCertificate" and the two clients,
  // each with the timeout. A configuration that cannot be built reads "Error occured while
  // generating TLS config: <cause>".
  virtual Result<CloudHttpClients> MakeCloudHttpClients(std::chrono::nanoseconds timeout) const = 0;

  // httpclient::GenerateHttpClient: tls may be null (the system's authorities, no client
  // certificate); timeout 0 means no limit.
  virtual std::shared_ptr<const httpclient::HttpClient> GenerateHttpClient(
      std::shared_ptr<const httpclient::TlsConfig> tls, std::chrono::nanoseconds timeout) const = 0;

 protected:
  ~CloudClientFactory() = default;
};

// The deployment machinery and the daemon's system shadows.
class DeploymentFactory {
 public:
  // The deployment machinery (deployment-service client, file utilities, agent, deployment
  // shadow and its loop) and the daemon's system shadows with its own cloud connection. An error
  // is fatal to the start-up.
  virtual Result<std::unique_ptr<Running>> StartDeployments(DeploymentSettings settings) const = 0;

 protected:
  ~DeploymentFactory() = default;
};

// What a log client is built for.
struct LogClientSettings {
  // The log service is the one the built-in endpoint model gives for the region; empty: the
  // region the environment or the shared files give the daemon's session.
  std::string region;
  // "host[:port]" of the token exchange that hands the core's certificate its credentials.
  std::string tokenExchangeEndpoint;
  std::chrono::nanoseconds timeout{0};  // of each attempt; 0: no limit
  // The log service's URL in place of the region's usual one (its FIPS endpoint in FIPS mode):
  // "https://" and a host differing from the usual one in its first label only; empty: the
  // usual one.
  std::string endpoint;
};

// The log service's clients.
class LogClientFactory {
 public:
  // A log client for the region, made from the daemon's one cloud SDK session (built by the
  // first call that succeeds, with the environment and shared files it reads), signing with the
  // credentials the token exchange hands the core's certificate ("RootCACertificate" and
  // "IvrelCertificate"); the log service itself is reached with the system's authorities, or a
  // CA bundle the environment names. Fails when the TLS configuration cannot be built ("Error
  // occured while generating TLS config: <cause>"), the region is not a region identifier or
  // has no log service endpoint, the endpoint given is not one of the region's, or the session
  // cannot be made.
  virtual Result<std::shared_ptr<cloudsdk::logs::SkylogsAPI>> NewLogClient(LogClientSettings settings) const = 0;

 protected:
  ~LogClientFactory() = default;
};

// The internal appender of a log group, and why its records go only to the local files for now.
struct InternalLogAppender {
  std::shared_ptr<logging::LogAppender> appender;
  // Set when no cloud log pusher could be made for the group (its ZRN, its region, the log
  // client): the appender writes the local files, and the next ReloadConfig tries again.
  std::optional<Error> cloudError;
};

// The cloud log upload: the internal appenders of the log groups and the pipeline behind them.
class LogUploadFactory {
 public:
  // The appender of the log group componentType/name ("FerngateSystem"/"runtime", "Lumo"/<region>/
  // <account>/<function>): the group's local file as ever, and the log service where the group's
  // rules send the component's records. The first call makes the process's pipeline from config,
  // its log clients made by LogClients() (the daemon's one session) with the timeout; later calls
  // share it. Fails when the local file cannot be opened.
  virtual Result<InternalLogAppender> NewInternalAppender(const ExecutionConfig& config,
                                                          std::string_view componentType, std::string_view name,
                                                          std::chrono::nanoseconds clientTimeout) const = 0;

  // From now on every flush and drain of the log upload ends by deadline: the stop's one
  // deadline for all of them, whatever each would have taken on its own.
  virtual void StopBy(std::chrono::steady_clock::time_point deadline) const = 0;

  // Records that will never reach the log service, since the start: dropped from a group's
  // backlog (its bound), refused by the service, or dropped on hand-off because the upload fell
  // behind.
  struct Drops {
    uint64_t events = 0;    // of the uploads
    uint64_t requests = 0;  // the appenders' batches these events came in
    uint64_t handOff = 0;   // records an appender dropped before they reached the upload
  };
  virtual Drops Dropped() const = 0;

 protected:
  ~LogUploadFactory() = default;
};

// The module: one factory per concern, each living as long as the process.
class CloudModule {
 public:
  virtual const TlsKeysFactory& TlsKeys() const = 0;
  virtual const CloudClientFactory& CloudClients() const = 0;
  virtual const DeploymentFactory& Deployments() const = 0;
  virtual const LogClientFactory& LogClients() const = 0;
  virtual const LogUploadFactory& LogUpload() const = 0;

 protected:
  // Lives as long as the process; never deleted through this interface.
  ~CloudModule() = default;
};

// The one symbol the module exports: extern "C" CloudModule* fg_cloud_module().
inline constexpr const char* kCloudModuleEntry = "fg_cloud_module";
using CloudModuleEntry = CloudModule* (*)();

// The name of the memory file the module is loaded from, as /proc/<pid>/maps shows it
// ("/memfd:fg_cloud_module (deleted)").
inline constexpr const char* kCloudModuleName = "fg_cloud_module";

// Loads a module from its bytes: a sealed memory file named name, opened with every symbol bound
// at once (a missing one is the error), its entry called. The module stays loaded for the life
// of the process.
Result<CloudModule*> OpenCloudModule(std::span<const unsigned char> image, const std::string& name);

// The same from a sealed memory file of the module's bytes (the descriptor stays the caller's).
Result<CloudModule*> OpenCloudModuleFile(int fd);

// The module's bytes built into the daemon's program. The program's copy leaves them out when it
// can (clonebinary::SplitPart, named kCloudModuleName): only the daemon proper loads them, and
// from the file they were split into. Only the daemon program links those bytes: call these from
// there.
std::span<const unsigned char> CloudModuleImage();
// The daemon's own module: from the file its bytes were split into at start, or else from the
// bytes in its program.
Result<CloudModule*> LoadCloudModule();

}  // namespace fg::daemon
