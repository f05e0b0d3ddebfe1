#pragma once
// Peers that flood the device port with connections that never connect: plain TCP connections
// that say nothing, and TLS handshakes stalled half-way (the ClientHello sent, the server's
// answer never read, nothing more sent). The connections come from loopback addresses of their
// own (127.0.0.2 and on, a few connections each), so that neither the device under test on
// 127.0.0.1 nor a share per address stands between them and the server's caps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "commons/fd.h"

namespace fg::components::connmanager::deviceserver::testing {

// 127.0.0.<2 + i>, for i below 250.
inline std::string FloodAddress(int i) { return "127.0.0." + std::to_string(2 + i % 250); }

// A TCP connection to the loopback port from the source address, connected; invalid when the
// connection could not be made.
inline commons::UniqueFd DialFrom(const std::string& source, uint16_t port) {
  commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  // Its port stays in TIME_WAIT after it is closed; marked reusable, it does not keep a later
  // test's listener (which reuses addresses) off that port.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    fd.Reset();
  return fd;
}

// The first flight of a TLS 1.2 client (its ClientHello), byte for byte.
inline std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  (void)SSL_connect(ssl);  // writes the ClientHello, then wants the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, n > 0 ? static_cast<size_t>(n) : 0);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (hello.empty()) throw std::runtime_error("no ClientHello");
  return hello;
}

enum class FloodKind { PlainTcp, StalledTls };

inline const char* FloodName(FloodKind k) { return k == FloodKind::PlainTcp ? "plain TCP" : "stalled TLS handshakes"; }

// True when the server has ended the connection (end of stream or reset), looked at without
// waiting; what it sent before is read and dropped.
inline bool EndedByServer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// True when the server ends the connection (end of stream or reset) before the socket's
// receive time-out; what it sends before is read and dropped.
inline bool WaitEnded(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// count connections to the port, each from FloodAddress(i / perAddress), held open until the
// flood is destroyed; `opened`, when given, counts them as they are made. The caller raises its
// descriptor limit where count needs it.
class Flood {
 public:
  Flood(uint16_t port, FloodKind kind, int count, int perAddress = 30, std::atomic<int>* opened = nullptr) {
    const std::string hello = kind == FloodKind::StalledTls ? ClientHello() : std::string();
    fds_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto fd = DialFrom(FloodAddress(i / perAddress), port);
      if (!fd.Valid()) throw std::runtime_error("flood: connection " + std::to_string(i) + " could not be made");
      // The server may have closed it already: what is not sent is not missed.
      if (!hello.empty()) (void)::send(fd.Get(), hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds_.push_back(std::move(fd));
      if (opened) opened->fetch_add(1, std::memory_order_release);
    }
  }
  // Reset rather than closed in order: nothing of the flood lingers after it.
  ~Flood() {
    const linger reset{1, 0};
    for (const auto& fd : fds_) ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  size_t Size() const { return fds_.size(); }
  int Fd(size_t i) const { return fds_.at(i).Get(); }
  // The connections the server has ended so far.
  size_t Ended() const {
    size_t n = 0;
    for (const auto& fd : fds_) n += EndedByServer(fd.Get()) ? 1 : 0;
    return n;
  }

 private:
  std::vector<commons::UniqueFd> fds_;
};

}  // namespace fg::components::connmanager::deviceserver::testing
