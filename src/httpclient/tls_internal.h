#pragma once
// Package-private: the parsed TLS configuration and how it is put on a connection's SSL_CTX.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"

namespace fg::httpclient {

class TlsConfig {
 public:
  TlsConfig() = default;
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig();

  // Trust store, client certificate chain and key, ALPN list: all of it on our own terms,
  // replacing whatever the transport set up by default.
  Status Apply(SSL_CTX* ctx) const;
  bool HasTrustStore() const { return store_ != nullptr; }
  const std::optional<std::string>& ServerName() const { return serverName_; }

 private:
  friend Result<std::shared_ptr<const TlsConfig>> NewTlsConfig(const TlsOptions& options);
  X509_STORE* store_ = nullptr;
  std::vector<X509*> chain_;
  std::shared_ptr<const PrivateKey> key_;
  std::string alpnWire_;  // length-prefixed protocol names
  std::optional<std::string> serverName_;
};

// The text of the newest OpenSSL error (the queue is cleared), or fallback.
std::string OpenSslErrorText(std::string_view fallback);

}  // namespace fg::httpclient
