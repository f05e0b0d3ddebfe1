#pragma once
// Package-private: the TLS side of the transport (transport_internal.h), apart from the event
// loop: the listener with the server's TLS settings (listener.cpp) and the BIO that runs TLS
// straight on a connection's non-blocking socket (socket_bio.cpp).
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "commons/fd.h"
#include "components/connmanager/deviceserver/server.h"

namespace fg::components::connmanager::deviceserver {

// The TLS listener: a listening socket not yet bound to any event loop, and the TLS context its
// connections use.
class TlsListener final : public Listener {
 public:
  TlsListener(commons::UniqueFd fd, SSL_CTX* ctx, uint16_t port, bool v6, bool asyncKey)
      : fd_(std::move(fd)), ctx_(ctx), port_(port), v6_(v6), asyncKey_(asyncKey) {}
  ~TlsListener() override;
  Status Accept() override;
  Status Close() override;
  uint16_t Port() const override { return port_; }
  // Hands the socket to the event loop (once).
  int ReleaseFd() { return fd_.Release(); }
  SSL_CTX* Context() const { return ctx_; }
  bool V6() const { return v6_; }
  // Handshakes run as async jobs (ServerCertificate::KeyMayWait).
  bool AsyncKey() const { return asyncKey_; }

 private:
  commons::UniqueFd fd_;
  SSL_CTX* ctx_;
  uint16_t port_;
  bool v6_;
  bool asyncKey_;
};

// A BIO over a non-blocking socket that it does not own (socket_bio.cpp).
BIO* NewSocketBio(int fd);
// Points the BIO at no descriptor: its reads and writes fail from now on.
void DetachSocketBio(BIO* bio);

// Builds the server's TLS context for the certificate (exposed for tests of the settings).
Result<SSL_CTX*> NewServerContext(const ServerCertificate& certificate, const std::string& alpn);

}  // namespace fg::components::connmanager::deviceserver
