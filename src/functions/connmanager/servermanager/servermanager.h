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
// CreateServer runs once, in the component's main task; ReloadServer from the certificate check
// and from the work task (the caller serialises those). The current server is the only state
// they share, and it is published under a lock.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "functions/connmanager/mqtt/server.h"
#include "keystead/common/principal.h"

namespace fg::functions::connmanager::servermanager {

inline constexpr std::string_view kCertificateError = "CertificateError";

// The DER certificates of a PEM file, in file order. Every block must be a "CERTIFICATE"
// ("<path>:Certificate type unexpected, unable to load certificate of type <type>"); a file
// without any gives "no certificates found in <path>".
Result<std::vector<std::string>> LoadCertificateFromFile(const std::string& path);

// The listener of a server without a usable certificate: Accept waits until Close and then
// fails with "NoOpListener is closed".
std::unique_ptr<mqtt::Listener> NewNoOpListener();

// The server certificate: the chain of the file at certPath with the key server's key for the
// server ("MqttCertificate"), or, when the key server holds none, with the key of the file at
// keyPath, which must be the leaf's. Failures to load either read "CertificateError: Failed to
// load server certificate: <cause>"; another failure of the key server "Unable to load
// private key, error <cause>".
Result<mqtt::ServerCertificate> LoadServerCertificate(const keystead::SecurityObjectResolverLoader& loader,
                                                      const std::string& certPath, const std::string& keyPath);

struct ServerManagerConfig {
  std::string certPath;  // FGC_MQTT_SERVER_CRT
  std::string keyPath;   // FGC_MQTT_SERVER_KEY
  mqtt::ListenConfig listen;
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
  Result<mqtt::Server*> CreateServer(mqtt::ClientCertFingerprints clientCerts,
                                     std::shared_ptr<const keystead::SecurityObjectResolverLoader> loader,
                                     mqtt::ServerDeps deps);
  // Starts the server CreateServer built and makes it the current one. Reloads act only on a
  // started server, so a reload that comes while the server is being built cannot start its
  // loops a second time.
  void StartServer();
  // Reloads the current server with the certificate loaded now; nothing while there is none.
  // A certificate that cannot be loaded is fatal ("Error reloading the server. Unable to get
  // server certificate/key.").
  void ReloadServer();
  // LoadServerCertificate over the loader CreateServer was given.
  Result<mqtt::ServerCertificate> GetServerCertificate() const;

  mqtt::Server* CurrentServer() const;

 private:
  const ServerManagerConfig config_;
  mutable std::mutex mu_;  // over loader_ and server_
  std::shared_ptr<const keystead::SecurityObjectResolverLoader> loader_;
  std::unique_ptr<mqtt::Server> server_;
  bool started_ = false;
};

}  // namespace fg::functions::connmanager::servermanager
