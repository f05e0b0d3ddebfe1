#pragma once
// The Sysparts side of the daemon's remote-crypto routes: the key server's operations
// forwarded over the daemon's local HTTP API, and a loader whose keys sign and decrypt there.
// Requests reuse kept-alive connections to the daemon (the client's pool), and carry the
// container's authorisation token in "Authorization" when there is one. A reply other than
// 200 fails with "HTTP returned code: <status> Msg: <body>", typed ErrPrincipalNotConfigured
// (204), ErrPrincipalNotFound (404) or ErrGeneralError (any other status).
//
// A TLS server on an event loop (the device server) runs its handshakes as OpenSSL async jobs
// with a wake-up callback (SSL_set_async_callback). The loader's keys then sign and decrypt on
// one of kKeyOperationThreads threads while the handshake's job pauses, so waiting for the
// daemon holds up only that connection; at most kMaxQueuedKeyOperations more wait for a
// thread, and one beyond them fails at once (its handshake fails).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "keyserver/principal.h"
#include "keyserver/remote/remote.h"

namespace fg::keyserver::remote {

inline constexpr std::string_view kAuthTokenEnv = "ZANTH_CONTAINER_AUTHORIZATION_TOKEN";
inline constexpr std::chrono::seconds kRemoteRequestTimeout{30};
// The daemon answers one request of a caller at a time; a few threads keep its queue fed.
inline constexpr std::size_t kKeyOperationThreads = 4;
inline constexpr std::size_t kMaxQueuedKeyOperations = 32;

class KeyOperationOffloader;

class OpaqueKeyProviderOverHTTP final : public FullCryptoProvider {
 public:
  // endpoint: "host:port" of the daemon's HTTP API; authToken: empty for none.
  OpaqueKeyProviderOverHTTP(std::string endpoint, std::string authToken);

  // RSA: "rsa_oaep" with the hash and label, or "rsa_pkcs1v15" with the session key length.
  Result<std::string> DecryptUsing(std::string_view name, std::string_view ciphertext,
                                   const DecrypterOptions& options) const override;
  Result<CertificateChain> GetCertificate(std::string_view name) const override;
  // Fails with ErrUnsupportedObjectType for a key type or EC curve it does not know.
  Result<PublicKey> GetPublicKey(std::string_view name) const override;
  // Only the hash travels, and the daemon signs RSA digests with PKCS#1 v1.5, so a request
  // for PSS is refused here (ErrUnsupportedObjectType) without asking.
  Result<std::string> SignUsing(std::string_view name, std::string_view digest,
                                const SignerOptions& options) const override;

 private:
  Result<std::string> call(std::string_view method, std::string_view path, std::string_view name,
                           std::string body) const;

  std::string endpoint_;
  std::string authToken_;
  std::shared_ptr<const httpclient::HttpClient> client_;
};

// A loader whose every name is a principal with both locations equal to the name; keys and
// certificates are those of the provider's principal of that name. Keys keep only their
// public half here and forward signing (and, for RSA, decryption) to the provider.
class RemoteSecurityObjectLoader final : public SecurityObjectResolverLoader {
 public:
  explicit RemoteSecurityObjectLoader(std::shared_ptr<const FullCryptoProvider> provider);

  std::optional<SecurityPrincipal> GetPrincipalByName(std::string_view name) const override;
  Result<CertificateChain> LoadCertificate(std::string_view uri) const override;
  Result<std::shared_ptr<const PrivateKey>> LoadKey(std::string_view uri) const override;

 private:
  Result<std::shared_ptr<const PrivateKey>> getRemotePrivateKey(std::string_view name) const;

  std::shared_ptr<const FullCryptoProvider> provider_;
  std::shared_ptr<KeyOperationOffloader> offload_;  // shared by the loader's keys
};

// The loader over an OpaqueKeyProviderOverHTTP to HTTPEndpoint() with the token of the
// ZANTH_CONTAINER_AUTHORIZATION_TOKEN variable as it is.
std::shared_ptr<const SecurityObjectResolverLoader> GetRemoteSecurityObjectLoader();

}  // namespace fg::keyserver::remote
