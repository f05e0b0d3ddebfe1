/*
 * Loads the device server's certificate and key and takes the server through creation, start,
 * reload and stop. LoadServerCertificate asks the key server first and turns to the key file only
 * when no principal is configured there. When the certificate cannot be loaded, CreateServer still
 * builds a server, on a listener that accepts nothing, and a later ReloadServer brings the real
 * certificate. mu_ guards the loader, the server pointer and the state flags; lifecycleMu_ keeps
 * start, reload and stop from overlapping and is taken before mu_. CreateServer has to come before
 * StartServer, and StopServer is final for both starting and reloading.
 */
#include "components/connmanager/servermanager.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

#include "commons/base64.h"
#include "commons/file.h"
#include "components/connmanager/logger.h"
#include "httpclient/httpclient.h"
#include "keyserver/errors.h"
#include "logging/logging.h"

namespace fg::components::connmanager {

namespace {

using logging::NamedErrorString;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One decoded block: the label from its BEGIN line and the raw bytes its base64 body stood for.
struct PemBlock {
  std::string type;
  std::string der;
};

// The PEM blocks of text in order; text between blocks is skipped.
Result<std::vector<PemBlock>> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  for (;;) {
    // Each part that has been read is cut off the front of text, so every search starts where the
    // last one ended.
    const size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) break;
    text.remove_prefix(begin + kBegin.size());
    const size_t typeEnd = text.find(kDashes);
    if (typeEnd == std::string_view::npos) break;
    PemBlock block{std::string(text.substr(0, typeEnd)), {}};
    text.remove_prefix(typeEnd + kDashes.size());
    // The end line must carry the same label as the BEGIN line: a CERTIFICATE block ends only at
    // "-----END CERTIFICATE-----".
    const std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
    const size_t end = text.find(endLine);
    // A block without its end line stops the scan without an error. A file cut off inside its
    // second certificate gives just the first.
    if (end == std::string_view::npos) break;
    std::string body;
    for (char c : text.substr(0, end)) {
      // Line breaks and blanks go before decoding, so the body may be wrapped at any width and end
      // its lines with CRLF.
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    text.remove_prefix(end + endLine.size());
    auto der = commons::Base64Decode(body);
    if (!der) return Failf("invalid PEM block of type {}: {}", block.type, der.error().Message());
    block.der = std::move(*der);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Error certificateError(const Error& cause) {
  // The kCertificateError prefix is more than wording: CreateServer searches the message for it to
  // tell a certificate it can wait for from an error that ends creation.
  return Error::Format("{}: Failed to load server certificate: {}", kCertificateError, cause.Message());
}

// The key of the key file when it is the leaf certificate's.
Result<std::shared_ptr<const httpclient::PrivateKey>> loadMatchingKey(const std::string& keyPath,
                                                                      const std::string& leafDer) {
  auto pem = commons::ReadFile(keyPath);
  if (!pem) return std::unexpected(pem.error());
  auto key = httpclient::PemPrivateKey(*pem);
  if (!key) return std::unexpected(key.error());
  auto evp = (*key)->EvpPkey();
  if (!evp) return std::unexpected(evp.error());
  EVP_PKEY* pkey = static_cast<EVP_PKEY*>(*evp);
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(leafDer.data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leafDer.size()));
  // A leaf that does not parse is null and counts as a mismatch; X509_free accepts the null.
  const bool matches = leaf && X509_check_private_key(leaf, pkey) == 1;
  X509_free(leaf);
  // Both OpenSSL objects are released here, ahead of either return.
  EVP_PKEY_free(pkey);
  if (!matches) return Fail("private key does not match public key");
  return std::move(*key);
}

// Stands in while there is no certificate. Accept blocks on a channel nothing is ever sent on, so
// an accept loop stays parked instead of spinning, and returns its error once another thread calls
// Close.
class NoOpListener final : public components::connmanager::deviceserver::Listener {
 public:
  Status Accept() override {
    (void)close_.Recv();
    return Fail("NoOpListener is closed");
  }
  Status Close() override {
    close_.Close();
    return Ok();
  }

 private:
  commons::Chan<std::monostate> close_{0};
};

}  // namespace

Result<std::vector<std::string>> LoadCertificateFromFile(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto blocks = pemBlocks(*text);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<std::string> chain;
  for (auto& b : *blocks) {
    // One block of another type fails the whole file, so a key stored beside the certificates is
    // refused.
    if (b.type != "CERTIFICATE") {
      return Failf("{}:Certificate type unexpected, unable to load certificate of type {}", path, b.type);
    }
    chain.push_back(std::move(b.der));
  }
  // Callers rely on a chain that is never empty: LoadServerCertificate takes front() as the leaf,
  // so the leaf must also come first in the file.
  if (chain.empty()) return Failf("no certificates found in {}", path);
  return chain;
}

std::unique_ptr<components::connmanager::deviceserver::Listener> NewNoOpListener() { return std::make_unique<NoOpListener>(); }

Result<components::connmanager::deviceserver::ServerCertificate> LoadServerCertificate(const keyserver::SecurityObjectResolverLoader& loader,
                                                      const std::string& certPath, const std::string& keyPath) {
  auto key = keyserver::GetMqttPrivateKey(loader);
  if (key) {
    auto chain = LoadCertificateFromFile(certPath);
    if (!chain) return std::unexpected(certificateError(chain.error()));
    // The key server's key signs there: a handshake's wait for it must not hold up the others.
    return components::connmanager::deviceserver::ServerCertificate{std::move(*chain), *key, {}, true};
  }
  // Any other key server error is returned without certificateError's prefix, so CreateServer
  // fails on it instead of waiting.
  if (!key.error().Is(keyserver::kErrPrincipalNotConfigured)) {
    return Failf("Unable to load private key, error {}", key.error().Message());
  }
  auto chain = LoadCertificateFromFile(certPath);
  if (!chain) return std::unexpected(certificateError(chain.error()));
  auto fileKey = loadMatchingKey(keyPath, chain->front());
  if (!fileKey) return std::unexpected(certificateError(fileKey.error()));
  return components::connmanager::deviceserver::ServerCertificate{std::move(*chain), std::move(*fileKey), {}};
}

Result<components::connmanager::deviceserver::ServerCertificate> ServerManager::GetServerCertificate() const {
  std::shared_ptr<const keyserver::SecurityObjectResolverLoader> loader;
  {
    std::lock_guard lk(mu_);
    // Copies the shared_ptr so that the key and file reads below run without mu_. Callers must not
    // hold mu_, which is locked here.
    loader = loader_;
  }
  if (!loader) return Fail("Unable to load private key, error no security object loader");
  return LoadServerCertificate(*loader, config_.certPath, config_.keyPath);
}

Result<components::connmanager::deviceserver::Server*> ServerManager::CreateServer(components::connmanager::deviceserver::ClientCertFingerprints clientCerts,
                                                  std::shared_ptr<const keyserver::SecurityObjectResolverLoader> loader,
                                                  components::connmanager::deviceserver::ServerDeps deps) {
  {
    std::lock_guard lk(mu_);
    loader_ = std::move(loader);
    // Set before the certificate is read: a ReloadServer that arrives from now until the start
    // leaves reloadPending_, and StartServer then reads the certificate again. Set after the read,
    // it would let a certificate written in between go unnoticed.
    certificateRead_ = true;
  }
  std::unique_ptr<components::connmanager::deviceserver::Listener> listener;
  auto cert = GetServerCertificate();
  if (!cert) {
    if (cert.error().Message().find(kCertificateError) == std::string::npos) return std::unexpected(cert.error());
    // Expected on a first start: say what happens next, not only what is missing.
    connmanager::Logger().Warnf("Waiting for valid certificates.", NamedErrorString("errorString", cert.error()),
                                logging::String("next", "devices are refused until a server certificate is in place; "
                                                        "the device certificate manager fetches one from the cloud "
                                                        "and the gateway serves as soon as it is written"));
    listener = NewNoOpListener();
  } else {
    auto l = components::connmanager::deviceserver::CreateListener(*cert, config_.listen);
    if (!l) return std::unexpected(l.error());
    listener = std::move(*l);
  }
  auto server = components::connmanager::deviceserver::NewServer(std::move(listener), std::move(clientCerts), std::move(deps));
  if (!server) return std::unexpected(server.error());
  std::lock_guard lk(mu_);
  started_ = false;
  server_ = std::move(*server);
  // The manager keeps ownership; the pointer is good only until StopServer destroys the server.
  return server_.get();
}

void ServerManager::StartServer() {
  std::lock_guard life(lifecycleMu_);
  bool reloadNow = false;
  {
    std::lock_guard lk(mu_);
    // Does nothing before CreateServer, on a second call, or after StopServer.
    if (!server_ || started_ || stopped_) return;
    server_->Start();
    started_ = true;
    // Takes the mark and clears it in one step, so a waiting reload runs once.
    reloadNow = std::exchange(reloadPending_, false);
  }
  // The server stays while lifecycleMu_ is held: only StopServer removes it.
  if (reloadNow) reload(*server_);
}

components::connmanager::deviceserver::Server* ServerManager::CurrentServer() const {
  std::lock_guard lk(mu_);
  // Null until StartServer has run, even though CreateServer has already built the server.
  return started_ ? server_.get() : nullptr;
}

void ServerManager::ReloadServer() {
  std::lock_guard life(lifecycleMu_);
  components::connmanager::deviceserver::Server* server = nullptr;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (!started_) {
      // The server being built may hold a certificate read before this one was written.
      if (certificateRead_) reloadPending_ = true;
      return;
    }
    server = server_.get();
  }
  // Runs with lifecycleMu_ held, so the server cannot be destroyed meanwhile, but with mu_
  // released, because GetServerCertificate locks it.
  reload(*server);
}

void ServerManager::reload(components::connmanager::deviceserver::Server& server) {
  // Reads the chain and the key afresh. A missing certificate, which CreateServer waits out, is
  // logged as fatal here.
  auto cert = GetServerCertificate();
  if (!cert) {
    connmanager::Logger().Fatalf("Error reloading the server. Unable to get server certificate/key.",
                            NamedErrorString("errorString", cert.error()));
  }
  server.Reload(*cert);
}

void ServerManager::StopServer() {
  std::lock_guard life(lifecycleMu_);
  std::unique_ptr<components::connmanager::deviceserver::Server> server;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    started_ = false;
    reloadPending_ = false;
    // Moved out under the lock, so CurrentServer gives null before destruction begins; a second
    // StopServer finds nothing left to destroy.
    server = std::move(server_);
  }
  // Destroying the server stops it and closes its connections; outside mu_, which its
  // certificate lookups would need meanwhile.
  server.reset();
}

}  // namespace fg::components::connmanager
