#pragma once
// Loads the device server's certificate and key, creates the server (over a waiting listener
// while no usable certificate exists) and reloads it with a freshly loaded certificate when the
// component asks.
//
// The key comes from the key server ("MqttCertificate") when it holds one, so that it may stay
// there and sign there (the server's handshakes then wait for it off the event loop); only when
// the key server has no key for the server is the key file read. Certificate and key failures carry "CertificateError" in their text: at start they
// make the server wait for a certificate, during a reload they end the process.
//
// CreateServer, StartServer and StopServer run in the component's main task; ReloadServer from
// the certificate check and from the work task. Starting, reloading and stopping are serialised
// by one lock, so a reload never meets a server that is being stopped; the current server and
// its state are published under a second lock, taken after the first.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "components/connmanager/deviceserver/server.h"
#include "keyserver/principal.h"

namespace fg::components::connmanager {

inline constexpr std::string_view kCertificateError = "CertificateError";

// The DER certificates of a PEM file, in file order. Every block must be a "CERTIFICATE"
// ("<path>:Certificate type unexpected, unable to load certificate of type <type>"); a file
// without any gives "no certificates found in <path>".
Result<std::vector<std::string>> LoadCertificateFromFile(const std::string& path);

// The listener of a server without a usable certificate: Accept waits until Close and then
// fails with "NoOpListener is closed".
std::unique_ptr<components::connmanager::deviceserver::Listener> NewNoOpListener();

// The server certificate: the chain of the file at certPath with the key server's key for the
// server ("MqttCertificate"), or, when the key server holds none, with the key of the file at
// keyPath, which must be the leaf's. Failures to load either read "CertificateError: Failed to
// load server certificate: <cause>"; another failure of the key server "Unable to load
// private key, error <cause>".
Result<components::connmanager::deviceserver::ServerCertificate> LoadServerCertificate(const keyserver::SecurityObjectResolverLoader& loader,
                                                      const std::string& certPath, const std::string& keyPath);

struct ServerManagerConfig {
  std::string certPath;  // FGC_MQTT_SERVER_CRT
  std::string keyPath;   // FGC_MQTT_SERVER_KEY
  components::connmanager::deviceserver::ListenConfig listen;
};

class ServerManager {
 public:
  explicit ServerManager(ServerManagerConfig config) : config_(std::move(config)) {}
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Builds the server (not started). A certificate or key that
  // cannot be loaded gives a server over the waiting listener ("Waiting for valid
  // certificates."); any other failure of the key server ("Unable to load private key, error
  // <cause>") or of the listener is returned and no server is built.
  Result<components::connmanager::deviceserver::Server*> CreateServer(components::connmanager::deviceserver::ClientCertFingerprints clientCerts,
                                     std::shared_ptr<const keyserver::SecurityObjectResolverLoader> loader,
                                     components::connmanager::deviceserver::ServerDeps deps);
  // Starts the server CreateServer built and makes it the current one. Reloads act only on a
  // started server, so a reload that comes while the server is being built cannot start its
  // loops a second time; one asked for after CreateServer began to read the certificate may
  // concern a certificate written after that read, so it runs here, once the server runs.
  void StartServer();
  // Reloads the current server with the certificate loaded now. Before CreateServer reads the
  // certificate there is nothing to reload (that read takes the newest file); between that
  // read and StartServer the reload is left to StartServer; after StopServer it does nothing.
  // A certificate that cannot be loaded is fatal ("Error reloading the server. Unable to get
  // server certificate/key.").
  void ReloadServer();
  // Stops the server for good: its loops end and every device connection is closed. Later
  // starts and reloads do nothing.
  void StopServer();
  // LoadServerCertificate over the loader CreateServer was given.
  Result<components::connmanager::deviceserver::ServerCertificate> GetServerCertificate() const;

  // The started server; none before the start or after the stop. Valid until StopServer.
  components::connmanager::deviceserver::Server* CurrentServer() const;

 private:
  // Loads the certificate now and reloads the server with it; lifecycleMu_ held.
  void reload(components::connmanager::deviceserver::Server& server);

  const ServerManagerConfig config_;
  std::mutex lifecycleMu_;  // serialises StartServer, ReloadServer and StopServer; before mu_
  mutable std::mutex mu_;   // over the members below
  std::shared_ptr<const keyserver::SecurityObjectResolverLoader> loader_;
  std::unique_ptr<components::connmanager::deviceserver::Server> server_;
  bool certificateRead_ = false;  // CreateServer has begun to read the certificate
  bool reloadPending_ = false;    // a reload came between that read and the start
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace fg::components::connmanager
