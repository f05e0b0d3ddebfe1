// TLS and the key server, for the daemon (daemon/cloud_module.h: TlsKeysFactory).
#include <memory>
#include <string_view>
#include <utility>

#include "config/key_server.h"
#include "daemon/cloud/factories_internal.h"
#include "httpclient/httpclient.h"
#include "keyserver/principal.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "keyserver/remoteserver/server.h"
#include "logging/logging.h"

namespace fg::daemon::cloud {
namespace {

class tlsKeys final : public TlsKeysFactory {
 public:
  explicit tlsKeys(Keys keys) : keys_(std::move(keys)) {}

  void PrepareLibraries() const override { httpclient::LoadTlsLibraryConfig(); }

  std::shared_ptr<config::KeyServerConfigurator> NewKeyServerConfigurator() const override {
    // The configurator gets the same loader that the fingerprint and the remote-crypto routes use.
    // With a loader of its own, what it configures would not be what those two read.
    return keyserver::NewKeyServerConfigurator(keys_.loader);
  }

  Result<std::string> IvrelCertFingerprint() const override {
    return keyserver::GetIvrelCertFingerprint(*keys_.loader);
  }

  std::shared_ptr<httproutes::HttpHandler> NewRemoteCryptoRoutes() const override {
    return keyserver::remote::NewRemoteCryptoHandler(keys_.loader, keys_.log);
  }

 private:
  const Keys keys_;
};

}  // namespace

// Each call makes a new loader, so factories that are to share one key server must be given copies
// of one result, as the module does, rather than call this themselves.
Keys NewKeys() {
  // Key-server log lines go to the runtime logger, "[<level>]" in front of the message.
  auto log = keyserver::remote::NewLimitedKsLogger(logging::GetLogger("runtime"));
  // The loader and the remote-crypto routes log through this one logger, so its limiting covers
  // both.
  return Keys{log, keyserver::NewSecurityObjectLoader(log)};
}

std::shared_ptr<const TlsKeysFactory> NewTlsKeys(Keys keys) { return std::make_shared<const tlsKeys>(std::move(keys)); }

}  // namespace fg::daemon::cloud
