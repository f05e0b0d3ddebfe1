#pragma once
// The daemon's side of the remote-crypto routes: the handler mounted (behind its system-token
// authorizer) at "/2016-11-01/remoteCrypto/", answering from the daemon's key server.
//
//   GET  .../publickey/<name>    200 GetPublicKeyResponse
//   GET  .../certificate/<name>  200 GetCertificateResponse
//   POST .../sign/<name>         SignUsingRequest -> 200 SignUsingResponse
//   POST .../decrypt/<name>      DecryptUsingRequest -> 200 DecryptUsingResponse
// Method and target are matched exactly as they arrived; the principal name is the rest of
// the target after the route's prefix with its slash, query string included. Failures are
// plain-text replies: 204 (no body) for a principal whose key or certificate is not set, 404
// for an unknown principal, 500 for other failures, 400 for requests that cannot be read.
// Keys are loaded afresh for every request and never kept; bodies, digests and plaintexts
// are never logged.
#include <memory>
#include <string_view>

#include "httproutes/handler.h"
#include "keyserver/principal.h"
#include "keyserver/remote/remote.h"

namespace fg::logging {
class Logger;
}  // namespace fg::logging

namespace fg::keyserver::remote {

// The key server's operations over a loader's principals.
class DefaultRemoteSecurityProvider final : public FullCryptoProvider {
 public:
  explicit DefaultRemoteSecurityProvider(std::shared_ptr<const SecurityObjectResolverLoader> loader)
      : Loader(std::move(loader)) {}

  Result<std::string> DecryptUsing(std::string_view name, std::string_view ciphertext,
                                   const DecrypterOptions& options) const override;
  Result<CertificateChain> GetCertificate(std::string_view name) const override;
  Result<PublicKey> GetPublicKey(std::string_view name) const override;
  Result<std::string> SignUsing(std::string_view name, std::string_view digest,
                                const SignerOptions& options) const override;

  std::shared_ptr<const SecurityObjectResolverLoader> Loader;

 private:
  Result<std::shared_ptr<const PrivateKey>> loadPrivateKey(std::string_view name) const;
  Result<std::shared_ptr<const PrivateKey>> loadSigner(std::string_view name) const;
  Result<std::shared_ptr<const PrivateKey>> loadDecrypter(std::string_view name) const;
};

class RemoteCryptoHandler final : public httproutes::HttpHandler {
 public:
  // log: where the handler's lines go (none: nowhere).
  explicit RemoteCryptoHandler(std::shared_ptr<const FullCryptoProvider> provider, std::shared_ptr<KSLogger> log = nullptr)
      : provider_(std::move(provider)), log_(std::move(log)) {}
  // Admission stays the default: any body up to httproutes::kDefaultBodyLimit, read only once the
  // route's authorizer has let the request in.
  void ServeHTTP(httproutes::HttpRequest& request, httproutes::HttpResponse& response) override;

 private:
  void handleGetPublicKey(httproutes::HttpRequest& request, httproutes::HttpResponse& response) const;
  void handleGetCertificate(httproutes::HttpRequest& request, httproutes::HttpResponse& response) const;
  void handleSignUsing(httproutes::HttpRequest& request, httproutes::HttpResponse& response) const;
  void handleDecryptUsing(httproutes::HttpRequest& request, httproutes::HttpResponse& response) const;

  std::shared_ptr<const FullCryptoProvider> provider_;
  std::shared_ptr<KSLogger> log_;
};

// The key server's lines written to log, "[<level>]" before each message: 3 (debug) dropped, 4 at
// INFO, 5 at WARN, any other at ERROR. Warnings and errors tell of the routes' requests, which a
// caller may repeat at will: each kind passes a limiter of its own (logging/repeat_limiter.h),
// and the next line it lets through carries the count held back as "suppressed".
std::shared_ptr<KSLogger> NewLimitedKsLogger(logging::Logger& log);

// The handler over a DefaultRemoteSecurityProvider of the loader.
std::shared_ptr<httproutes::HttpHandler> NewRemoteCryptoHandler(
    std::shared_ptr<const SecurityObjectResolverLoader> loader, std::shared_ptr<KSLogger> log = nullptr);

}  // namespace fg::keyserver::remote
