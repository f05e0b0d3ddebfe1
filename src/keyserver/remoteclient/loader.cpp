/*
 * Hands out private keys and certificates that stay with a FullCryptoProvider, by default one that
 * asks the daemon over HTTP. LoadKey() fetches the public half and picks a key class by its type;
 * Sign() and Decrypt() on that key later become calls of the provider, passed through the
 * KeyOperationOffloader that the loader shares with its keys. A key holds its own references to
 * both, so it stays usable after the loader is gone.
 */
#include <cstdlib>

#include "keyserver/errors.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remoteclient/offload_internal.h"

namespace fg::keyserver::remote {

namespace {

// A key whose private half is the daemon's: signing (and decryption for RSA) goes there, off
// the caller's thread when the caller is a TLS handshake run as an async job.
class remotePrivateKey : public PrivateKey {
 public:
  remotePrivateKey(std::shared_ptr<const FullCryptoProvider> provider, std::shared_ptr<KeyOperationOffloader> offload,
                   std::string name, PublicKey pub)
      : provider_(std::move(provider)), offload_(std::move(offload)), name_(std::move(name)), pub_(std::move(pub)) {}

  KeyType Type() const override { return pub_.type; }
  const PublicKey& Public() const override { return pub_; }
  Result<std::string> Sign(std::string_view digest, const SignerOptions& options) const override {
    // The closure owns copies of all it uses. It may run on another thread, so it must not depend
    // on the caller's digest buffer.
    return offload_->Run([p = provider_, name = name_, d = std::string(digest), options] {
      return p->SignUsing(name, d, options);
    });
  }
  // shared_from_this() needs a key owned by a shared_ptr, as those made by getRemotePrivateKey()
  // are.
  Result<void*> EvpPkey() const override { return DelegatingEvpPkey(shared_from_this()); }

 protected:
  std::shared_ptr<const FullCryptoProvider> provider_;
  std::shared_ptr<KeyOperationOffloader> offload_;
  std::string name_;
  PublicKey pub_;
};

class remotePrivateKeyRSA final : public remotePrivateKey {
 public:
  using remotePrivateKey::remotePrivateKey;
  bool CanDecrypt() const override { return true; }
  Result<std::string> Decrypt(std::string_view ciphertext, const DecrypterOptions& options) const override {
    return offload_->Run([p = provider_, name = name_, c = std::string(ciphertext), options] {
      return p->DecryptUsing(name, c, options);
    });
  }
  // The routes offer no raw RSA operation, and the daemon signs PKCS#1 v1.5 only.
  bool HasRawRsa() const override { return false; }
  bool Pkcs1SignaturesOnly() const override { return true; }
};

class remotePrivateKeyECC final : public remotePrivateKey {
 public:
  using remotePrivateKey::remotePrivateKey;
  bool CanDecrypt() const override { return false; }
  Result<std::string> Decrypt(std::string_view, const DecrypterOptions&) const override {
    return Fail(KsError(kErrUnsupportedObjectType, "EC keys do not decrypt"));
  }
};

}  // namespace

RemoteSecurityObjectLoader::RemoteSecurityObjectLoader(std::shared_ptr<const FullCryptoProvider> provider)
    : provider_(std::move(provider)),
      offload_(std::make_shared<KeyOperationOffloader>(kKeyOperationThreads, kMaxQueuedKeyOperations)) {}

// Any name yields a principal, even one the provider does not know; that shows only once its key
// or certificate is loaded.
std::optional<SecurityPrincipal> RemoteSecurityObjectLoader::GetPrincipalByName(std::string_view name) const {
  return SecurityPrincipal{std::string(name), std::string(name)};
}

Result<CertificateChain> RemoteSecurityObjectLoader::LoadCertificate(std::string_view uri) const {
  return provider_->GetCertificate(uri);
}

Result<std::shared_ptr<const PrivateKey>> RemoteSecurityObjectLoader::LoadKey(std::string_view uri) const {
  return getRemotePrivateKey(uri);
}

Result<std::shared_ptr<const PrivateKey>> RemoteSecurityObjectLoader::getRemotePrivateKey(std::string_view name) const {
  auto pub = provider_->GetPublicKey(name);
  if (!pub) return Fail(pub.error());
  if (pub->type == KeyType::Rsa)
    return std::shared_ptr<const PrivateKey>(
        std::make_shared<remotePrivateKeyRSA>(provider_, offload_, std::string(name), std::move(*pub)));
  // Every type other than Rsa ends up here, so a new KeyType needs a branch of its own or it would
  // be taken for an EC key.
  return std::shared_ptr<const PrivateKey>(
      std::make_shared<remotePrivateKeyECC>(provider_, offload_, std::string(name), std::move(*pub)));
}

std::shared_ptr<const SecurityObjectResolverLoader> GetRemoteSecurityObjectLoader() {
  // getenv() needs a terminated string, which a string_view does not promise, hence the copy. An
  // unset variable becomes an empty token, and then no Authorization header is sent.
  const char* token = std::getenv(std::string(kAuthTokenEnv).c_str());
  return std::make_shared<RemoteSecurityObjectLoader>(
      std::make_shared<OpaqueKeyProviderOverHTTP>(HTTPEndpoint(), token ? token : ""));
}

}  // namespace fg::keyserver::remote
