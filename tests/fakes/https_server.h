#pragma once
// The stand-in cloud's HTTPS server: HTTP/1.1 on an ephemeral loopback port over mutual TLS
// (the client certificate is required, unless the options say otherwise, and verified against
// the test CA; the application
// protocol "x-zthn-http-ca" is chosen when offered; other offers get no protocol). Cloud services
// are handlers added by path. Each connection is served on its own thread, at most
// maxConnections at once (more are closed at once); Stop (and the destructor) closes the
// listener and every connection, ends handler delays and joins every thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fg::fakes {

inline constexpr const char* kHttpAlpn = "x-zthn-http-ca";

struct HttpsRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The verified client certificate: its subject's common name and the upper-case hex SHA-256
  // of its DER bytes.
  std::string clientCn;
  std::string clientFingerprint;
  std::string alpn;  // the negotiated protocol, empty when the client offered none
};

struct HttpsReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // waits this long before answering (cut short by Stop)
  bool closeWithoutAnswer = false;    // drops the connection instead of answering

  // Written as they are, for replies that bend the protocol (an artifact host's faults):
  // headers added after Content-Type; the body taken from shared content instead of body
  // (offset and length into it, streamed without a copy); a Content-Length that claims
  // another size; and, after dropAfter bytes of the body, a pause of stallFor (cut short by
  // Stop) and a dropped connection.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> content;
  std::size_t contentOffset = 0;
  std::size_t contentLength = 0;
  std::optional<uint64_t> declaredLength;
  std::optional<std::size_t> dropAfter;
  std::chrono::milliseconds stallFor{0};
};

using HttpsHandler = std::function<HttpsReply(const HttpsRequest&)>;

// Whether a header's name is name, in any case.
bool IsHeader(std::string_view header, std::string_view name);
// The value of the request's first header of that name (in any case), empty when none.
std::string HeaderValue(const HttpsRequest& r, std::string_view name);

struct HttpsServerOptions {
  std::string caFile;    // authorities for client certificates
  std::string certFile;  // the server's certificate and key
  std::string keyFile;
  std::size_t maxConnections = 16;
  // Off for a host that anyone may reach (pre-signed downloads present no certificate).
  bool requireClientCert = true;
  // Plain HTTP without TLS (a service reached over the device's own link); the certificate
  // files are then not read.
  bool plainHttp = false;
  // Where it listens: port 0 is one the kernel picks.
  std::string address = "127.0.0.1";
  uint16_t port = 0;
};

class FakeHttpsServer {
 public:
  // Listens at the options' address and port and starts accepting; throws
  // std::runtime_error when the certificates cannot be loaded or nothing can listen.
  explicit FakeHttpsServer(HttpsServerOptions options);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  uint16_t Port() const;
  // Serves requests whose path (the target before any "?") is path; unknown paths get 404.
  void Handle(const std::string& path, HttpsHandler handler);
  // Serves the paths under prefix that have no handler of their own (the longest prefix wins).
  void HandlePrefix(const std::string& prefix, HttpsHandler handler);
  // Requests answered or dropped by a handler so far.
  std::size_t Requests() const;
  // Connections whose TLS handshake succeeded: the connections served.
  std::size_t Handshakes() const;
  // Connections whose TLS handshake failed (no or an untrusted client certificate).
  std::size_t HandshakeFailures() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fg::fakes
