#pragma once
// The daemon's local IPC service: the work manager, the functions API handler and the
// authorizers, served by two servers. The HTTP server listens on the loopback address at the
// daemon port: user functions use it for the functions API, every function for the credential,
// remote-crypto, process-authorisation and health routes. The socket server listens on the Unix
// socket "ferngate_ipc.sock": the system functions use it for the functions API.
//
// Routes of the HTTP server (each a path prefix; the longest that matches wins):
//   /2016-11-01/functions/                 worker token        functions API
//   /2016-11-01/credentialprovider/        token or uid        container credentials
//   /2016-11-01/remoteCrypto/              system token, one request at a time per caller
//   /2016-11-01/isLocalProcessAuthorized/  system token, one request at a time per caller
//   /2016-11-01/health/                    anyone              worker listing
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "ipcwire/frames.h"
#include "config/config.h"
#include "group/model/model.h"
#include "httproutes/handler.h"
#include "ipc/authorization.h"
#include "ipc/authorization_uid.h"
#include "ipc/functions_api.h"
#include "ipc/health.h"
#include "ipc/http_server.h"
#include "ipc/socket_server.h"
#include "ipc/work_deps.h"
#include "ipc/work_manager.h"

namespace fg::ipc {

// The function registry as the whole service reads it.
class ServiceRegistry : public Registry, public FunctionRegistry {
 public:
  // How every function runs (isolation mode and RunAs uid), in no fixed order.
  virtual std::vector<ExecutionIdentity> GetAllExecutionConfigs() const = 0;
};

// What the service is built from. The worker table appears under the three faces its users
// know it by; the worker manager answers them all through the adapters of worker_adapter.h.
struct ServiceDeps {
  std::shared_ptr<WorkerManager> workerManager;
  std::shared_ptr<WorkerTokenTable> workerTokens;
  std::shared_ptr<WorkerListing> workerListing;
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<Monitor> monitor;
  // The group's subscriptions, in group order, for the route table.
  std::vector<group::model::SubscriptionDefinition> subscriptions;
  // Told when a pinned system function's worker cannot be restarted after a time-out.
  std::function<void(const Error&)> lifecycleStop;
  // The handlers of the credential and remote-crypto routes, without their authorisation.
  // When null, the credential route invokes the credential function through the service's own
  // work manager (credential_provider.h), and the remote-crypto route answers as a key server
  // that holds no principal.
  std::shared_ptr<httproutes::HttpHandler> credentialProvider;
  std::shared_ptr<httproutes::HttpHandler> remoteCrypto;
  // Hooks of the work manager (clock, telemetry, timer tasks).
  WorkManagerHooks workHooks;
  // Reads the kernel's TCP tables for the uid authorizer; ReadTcpTables when empty.
  TcpDataGetter tcpDataGetter;
};

struct ServiceSettings {
  std::string listenAddress = "127.0.0.1";
  // The effective daemon port; 0 picks a free port (tests).
  uint16_t port = 8000;
  // The IPC socket; its directory is made anew by Serve.
  std::string socketFile;
  int postStartHealthCheckTimeoutMs = 60000;
  WorkManagerSettings work;
  HttpServerOptions http;
  SocketServerOptions socket;  // dsTimeout is systemComponentAuthTimeout
};

// The settings from the configuration records: the effective daemon port,
// systemComponentAuthTimeout, postStartHealthCheckTimeout, maxWorkItemCount and
// maxConcurrentLimit, with the layout's IPC socket file.
ServiceSettings ServiceSettingsFrom(const config::ProcessedCoreThingConfig& coreThing, const config::Runtime& runtime,
                                    std::string socketFile);

// The running service.
class Service {
 public:
  // Shuts both servers down and waits for their tasks.
  virtual ~Service() = default;

  // Opens the HTTP listener, makes the socket directory anew (mode 0755), starts the socket
  // server and the HTTP serving task. The queue delivers at most one error, the one that ended
  // the HTTP server, and is closed after it; given onCrash, the serving task hands that error to
  // it instead (nothing then has to wait on the queue). Errors: "runtime failed to start: unable to listen
  // on address: localhost:%d: <cause>", "ds server failed to remove the socket directory:
  // <cause>", "ds server failed running stat: <cause>", "ds server failed to create a directory
  // for the socket: <cause>", "ds server failed to change the permission of the socket
  // directory: %v", "runtime failed to start: unable to start domain socket server: <cause>".
  virtual Result<std::shared_ptr<commons::Chan<Error>>> Serve(std::function<void(const Error&)> onCrash = {}) = 0;
  // Stops the socket server; the HTTP server runs on until the process ends. Errors read
  // "runtime stop error: unable to stop domain socket server: <cause>".
  virtual Status Stop() = 0;

  // The HTTP port listened on (the chosen one when the settings asked for 0).
  virtual uint16_t HttpPort() const = 0;
  // What the HTTP server has turned away so far.
  virtual HttpServerStats HttpStats() const = 0;
  virtual const std::shared_ptr<WorkManager>& GetWorkManager() const = 0;
};

// Builds the work manager, the functions API handler, the authorizers and both servers. Fails
// only when the group's subscriptions cannot be made into a route table.
Result<std::unique_ptr<Service>> NewService(ServiceDeps deps, ServiceSettings settings);

// The HTTP adapter of the functions API (behind the worker-token authorisation). An invocation
// or publish whose payload is larger than invokeBodyLimit (what the work manager lets one
// function's items hold) could never be queued, so it is answered 413 before its body is read;
// a result may be as large as an IPC message. An invocation that the functions API would refuse
// whatever its payload holds (RefuseBeforePayload: its function's queue or the pool has no room
// for it, among others) gets that answer before its body is read too.
std::shared_ptr<httproutes::HttpHandler> NewHttpFuncHandler(std::shared_ptr<IpcHandler> ipcHandler,
                                                            uint64_t invokeBodyLimit = ipcwire::kMaxMessageSize);

// The fourth part of the URI split at every "/" (the function name in
// "/2016-11-01/functions/<name>/work"); fewer than four parts fail with
// "Malformed request URI: <uri>".
Result<std::string> funcNameFromUri(std::string_view uri);

// The stand-in for a key server that is not there yet (see ServiceDeps).
std::shared_ptr<httproutes::HttpHandler> NewAbsentRemoteCryptoHandler();

}  // namespace fg::ipc
