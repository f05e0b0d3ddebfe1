#pragma once
// The HTTP clients of the process. Each client made by GenerateHttpClient has its own pool of
// connections (at most 100 idle, each closed after 90 s unused) that its WithTimeout copies
// share; its proxy is taken from the environment for every request; a request is bounded as a
// whole by the client's timeout (0: no limit).
// Making a client costs next to nothing: its pool is made by its first request, and the HTTP
// library itself is loaded by the first request of the process (a library that cannot be loaded
// is that request's error, and every later one's).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace fg::httpclient {

// A private key that may live outside this process's memory (a key server, a PKCS#11 token):
// all the client needs is an OpenSSL key object it can sign the TLS handshake with.
class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // An EVP_PKEY* (void* here to keep OpenSSL out of this header) carrying one reference that
  // the caller releases with EVP_PKEY_free. Asked for each new TLS connection.
  virtual Result<void*> EvpPkey() const = 0;
  // An RSA key that cannot make RSASSA-PSS signatures: TLS with it stays at TLS 1.2 and offers
  // only PKCS#1 v1.5 and ECDSA signature algorithms.
  virtual bool Pkcs1SignaturesOnly() const { return false; }
};

// A key held in memory, from PEM text (PKCS#8 or the traditional RSA/EC forms, unencrypted).
Result<std::shared_ptr<const PrivateKey>> PemPrivateKey(std::string_view pem);

struct TlsOptions {
  // Authorities to trust, as a PEM file and/or PEM text; with neither, the system's.
  std::string caFile;
  std::string caPem;
  // The client certificate chain (leaf first), as a PEM file or PEM text, and its key.
  std::string certFile;
  std::string certPem;
  std::shared_ptr<const PrivateKey> key;
  // Application protocols offered in the TLS handshake, in order of preference.
  std::vector<std::string> alpn;
  // Authorities and the client chain as DER certificates, added after the PEM ones. An
  // authority that does not parse is skipped; a chain certificate that does not parse fails.
  std::vector<std::string> caDer;
  std::vector<std::string> certDer;
  // The name the server is verified against and sent in the handshake, in place of the host
  // dialled. Only connections of our own use it (the HTTP transport takes the URL's host).
  std::optional<std::string> serverName;
};

// A checked TLS configuration (certificates parsed, key matched to the certificate).
class TlsConfig;
Result<std::shared_ptr<const TlsConfig>> NewTlsConfig(const TlsOptions& options);
// Puts the configuration on an OpenSSL SSL_CTX* (void* here to keep OpenSSL out of this header):
// trust store, chain and key, ALPN, and for keys that sign only PKCS#1 v1.5 the cap at TLS 1.2.
Status ApplyTlsConfig(const TlsConfig& config, void* sslCtx);
const std::optional<std::string>& TlsServerName(const TlsConfig& config);
// Loads the TLS library's configuration (the system's OpenSSL configuration file) now instead
// of at the library's first use, which loads it the same way, once per process. Any thread,
// any number of times.
void LoadTlsLibraryConfig();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the reply body goes here piece by piece as it arrives instead of into
  // Response::body; an error from it ends the request with that error.
  std::function<Status(std::string_view chunk)> onBody;
  // Called once the final reply's status and headers are in (not for 1xx replies nor for
  // redirects that are followed), before any of its body reaches onBody; an error from it ends
  // the request with that error. Lets a download refuse a reply before writing any of it.
  std::function<Status(int status, const Headers& headers)> onHeaders;
  // Up to 10 redirects are followed (301/302/303 turn the request into a GET without body).
  bool followRedirects = true;
  // The request carries a signature over its host and headers: a redirect is followed only to
  // the same host and port over https, where the signature still means what it meant; any other
  // redirect is not followed and comes back as the reply.
  bool signedRequest = false;
  // The URL and every redirect followed must be https; anything else fails the request.
  bool httpsOnly = false;
  // A transfer slower than lowSpeedLimit bytes per second for lowSpeedTime on end fails (a
  // stalled connection), tagged kTimeout; 0 for either: no such limit.
  long lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  // A stop request ends the request early (within about a second) with a kCanceled error.
  std::stop_token stop;
  // When set, a literal address (IPv6 in brackets) that the connection for the URL's host goes
  // to, on the URL's port, directly (no proxy): the host is not looked up, yet it is still the
  // name sent as Host and in the TLS handshake, and the one the certificate must match. Pins a
  // request to an address that was checked. Only the URL's own host is pinned, not a redirect's.
  std::string connectAddress;
  // The most reply body bytes taken (0: no cap), whether collected or streamed to onBody: a reply
  // that declares a longer body is refused at its head, one that sends more is cut off as it
  // arrives; the error ("<maxBodyName> exceeds <maxBody> bytes") carries kBodyTooLarge.
  std::size_t maxBody = 0;
  std::string maxBodyName = "response body";
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;
  std::string url;  // the URL that answered, after redirects

  // The first value of the header (name compared without case), empty when absent.
  std::string Header(std::string_view name) const;
};

// Kind tag of the error of a request that ran out of time.
inline constexpr ErrorKind kTimeout{"timeout"};
// Kind tag of a transport failure that may well pass by itself (a connection reset or aborted
// by the peer, descriptors running out), as opposed to one that will not (refused, bad TLS).
inline constexpr ErrorKind kTemporary{"temporary"};
// Kind tags of transport failures that retry rules treat apart (at most one per error):
// nobody listened at the address (the request never left);
inline constexpr ErrorKind kConnectionRefused{"connectionRefused"};
// the host's name (or the proxy's) did not resolve;
inline constexpr ErrorKind kResolveFailure{"resolveFailure"};
// the TLS handshake failed (the peer's certificate, ours, the protocol), or the peer spoke no TLS;
inline constexpr ErrorKind kTlsFailure{"tlsFailure"};
// the connection broke after the whole request was written, while the reply was awaited or read:
// the server may have acted on the request;
inline constexpr ErrorKind kResetOnRead{"resetOnRead"};
// the connection broke before the whole request was written. Both reset kinds also carry
// kTemporary.
inline constexpr ErrorKind kResetOnWrite{"resetOnWrite"};
// Kind tag of a request refused before anything was sent: a header name or method that is no token,
// a header value with a control byte but tab, a URL that does not parse, holds a byte a URL cannot
// carry as written (a control byte, a blank, DEL or a byte above ASCII go percent-encoded), a user
// name or password with a control byte or a host not printable ASCII once decoded, a scheme the
// client does not speak, no https where only https is allowed; a proxy setting (or a URL the HTTP
// library itself refuses) that cannot be used. Such a request would be refused the same way again.
inline constexpr ErrorKind kInvalidRequest{"invalidRequest"};
// Kind tag of a reply body over the request's maxBody (DoLimited's limit).
inline constexpr ErrorKind kBodyTooLarge{"bodyTooLarge"};
// Kind tag of a request ended by its stop token.
inline constexpr ErrorKind kCanceled{"canceled"};
// Kind tag of a reply that came but was given up on as the answer: a redirect the request was to
// follow and could not (one past the tenth in a row, a Location that is no URL, a step off https
// where only https is allowed). It carries the reply's status, read with GivenUpStatus.
inline constexpr ErrorKind kReplyGivenUp{"replyGivenUp"};

// The status of the reply an error gave up on (kReplyGivenUp); none for any other failure.
std::optional<int> GivenUpStatus(const Error& err);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any reply is a response, whatever its status; errors are failures to get one. Error texts
  // read "<Method> \"<url>\": <reason>" with any password in the URL masked.
  virtual Result<Response> Do(const Request& request) const = 0;
  Result<Response> Get(const std::string& url) const;
  // A client with another overall time limit per request (0: none) sharing this one's pool
  // and TLS configuration.
  virtual std::shared_ptr<const HttpClient> WithTimeout(std::chrono::nanoseconds timeout) const = 0;
  virtual std::chrono::nanoseconds Timeout() const = 0;
};

// tls null: the system's authorities and no client certificate. timeout bounds connecting,
// the TLS handshake and each whole request; 0 means no limit.
std::shared_ptr<const HttpClient> GenerateHttpClient(std::shared_ptr<const TlsConfig> tls,
                                                     std::chrono::nanoseconds timeout);

// The cap on a cloud service's reply (httpclient/cloud_call.h): every reply of the services the
// core calls is far smaller.
inline constexpr std::size_t kMaxCloudReply = std::size_t{1} << 20;

// Sends the request with its reply body collected, up to maxBody bytes: a larger body ends the
// request at its head or as it arrives ("<what> exceeds <maxBody> bytes") instead of filling
// memory; that error carries kBodyTooLarge. The request's own onBody is dropped.
Result<Response> DoLimited(const HttpClient& client, Request request, std::size_t maxBody,
                           std::string_view what = "response body");

// "<status> <reason>" ("404 Not Found"), the bare number for a status with no standard reason:
// how the cloud clients name a reply's status in their errors.
std::string StatusLine(int status);

// An onBody sink writing every piece to the descriptor (a download into an open file).
std::function<Status(std::string_view)> BodyToFd(int fd);

}  // namespace fg::httpclient
