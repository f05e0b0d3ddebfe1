// The TLS listener: the server's TLS settings and the listening socket.
#include <netinet/in.h>
#include <openssl/async.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>

#include "commons/sha256.h"
#include "components/connmanager/deviceserver/session_internal.h"
#include "components/connmanager/deviceserver/tls_internal.h"
#include "retry/retry.h"

namespace fg::components::connmanager::deviceserver {
namespace {

// The server's signature schemes, in order (no RSA-PSS), by TLS code point.
struct Scheme {
  uint16_t code;
  const char* name;
};
constexpr Scheme kServerSchemes[] = {
    {0x0401, "RSA+SHA256"},   // rsa_pkcs1_sha256
    {0x0501, "RSA+SHA384"},   // rsa_pkcs1_sha384
    {0x0601, "RSA+SHA512"},   // rsa_pkcs1_sha512
    {0x0403, "ECDSA+SHA256"}, // ecdsa_secp256r1_sha256
    {0x0503, "ECDSA+SHA384"}, // ecdsa_secp384r1_sha384
    {0x0603, "ECDSA+SHA512"}, // ecdsa_secp521r1_sha512
    {0x0807, "ed25519"},
    {0x0201, "RSA+SHA1"},     // rsa_pkcs1_sha1
    {0x0203, "ECDSA+SHA1"},   // ecdsa_sha1
};

// The nine suites, in the server's order: 0x009C 0xC02B 0xC030 0xC02C 0xC013 0xC014 0x009D
// 0x002F 0x0035.
constexpr const char* kCipherSuites =
    "AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES256-GCM-SHA384:AES128-SHA:AES256-SHA";

std::string openSslError(std::string_view fallback) {
  unsigned long err = ERR_get_error(), next;
  while ((next = ERR_get_error()) != 0) err = next;
  if (!err) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

// The certificate's own schemes that the server also has; none named: the server's.
std::string sigalgsList(const std::vector<uint16_t>& named) {
  std::string out;
  for (const Scheme& s : kServerSchemes) {
    bool keep = named.empty();
    for (uint16_t c : named) keep = keep || c == s.code;
    if (!keep) continue;
    if (!out.empty()) out += ':';
    out += s.name;
  }
  return out;
}

// ALPN wire forms live as long as the process (one per configured text, so a handful at most):
// a context may outlive the listener that made it.
const std::string* internAlpn(const std::string& proto) {
  static std::mutex mu;
  static std::list<std::string> all;
  std::lock_guard lk(mu);
  std::string wire(1, static_cast<char>(proto.size()));
  wire += proto;
  for (const auto& w : all)
    if (w == wire) return &w;
  return &all.emplace_back(std::move(wire));
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  // A client offering only other protocols is served without one rather than refused.
  return SSL_TLSEXT_ERR_NOACK;
}

// Any client certificate passes the handshake; the fingerprint test of CONNECT decides.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

Result<commons::UniqueFd> listenSocket(uint16_t port, bool& v6) {
  v6 = true;
  commons::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    v6 = false;
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd.Valid()) return Fail(Error::Wrap("socket", Error::FromErrno(errno)));
  int one = 1, zero = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // IPv4 too
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return Fail(Error::Wrap(fmt::format("listen tcp :{}", port), Error::FromErrno(errno)));
  if (::listen(fd.Get(), SOMAXCONN) != 0)
    return Fail(Error::Wrap(fmt::format("listen tcp :{}", port), Error::FromErrno(errno)));
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

logging::Logger& Log() {
  static logging::Logger& l = logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("conn_manager"));
  return l;
}

std::string Fingerprint(std::string_view der) { return commons::Sha256Hex(der); }

Receipt NewReceipt() { return std::make_shared<commons::Chan<std::monostate>>(1); }

Result<SSL_CTX*> NewServerContext(const ServerCertificate& certificate, const std::string& alpn) {
  if (certificate.Certificate.empty() || !certificate.PrivateKey)
    return Fail("server certificate: a certificate chain and its private key are required");
  if (alpn.empty() || alpn.size() > 255) return Failf("invalid application protocol {:?}", alpn);
  httpclient::TlsOptions o;
  o.certDer = certificate.Certificate;
  o.key = certificate.PrivateKey;
  auto cfg = httpclient::NewTlsConfig(o);
  if (!cfg) return Fail(Error::Wrap("server certificate", cfg.error()));

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail(Error::Format("new TLS context: {}", openSslError("failed")));
  auto fail = [&](std::string_view what) -> Result<SSL_CTX*> {
    std::string text = fmt::format("{}: {}", what, openSslError("failed"));
    SSL_CTX_free(ctx);
    return Fail(Error(std::move(text)));
  };
  // The chain and the key (a key held elsewhere signs and decrypts through the key server).
  if (auto st = httpclient::ApplyTlsConfig(**cfg, ctx); !st) {
    SSL_CTX_free(ctx);
    return Fail(Error::Wrap("server certificate", st.error()));
  }
  // Security level 0, or OpenSSL would drop the SHA-1 schemes and suites devices still use.
  SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail("set TLS versions");
  if (SSL_CTX_set_cipher_list(ctx, kCipherSuites) != 1) return fail("set cipher suites");
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);  // the client's order decides
  std::string sigalgs = sigalgsList(certificate.SupportedSignatureAlgorithms);
  if (sigalgs.empty()) sigalgs = sigalgsList({});
  if (SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) != 1) return fail("set signature schemes");
  // A client certificate is required but not verified against any authority, and its chain is
  // capped: a peer not yet known cannot make a handshake hold much.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  SSL_CTX_set_max_cert_list(ctx, kMaxClientCertificateChain);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, const_cast<std::string*>(internAlpn(alpn)));
  // No resumption: every connection's fingerprint comes from a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A peer that just goes is an end of stream like any other.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Buffers only while data moves; a write the socket takes only partly goes on from where it
  // stopped.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

TlsListener::~TlsListener() { SSL_CTX_free(ctx_); }

Status TlsListener::Accept() { return Fail("the TLS listener accepts on the server's event loop"); }

Status TlsListener::Close() {
  fd_.Reset();
  return Ok();
}

Result<std::unique_ptr<Listener>> CreateListener(const ServerCertificate& certificate, const ListenConfig& config) {
  auto ctx = NewServerContext(certificate, config.ApplicationProtocol);
  if (!ctx) {
    Log().Errorf("MQTT server start error: unable to create a listener after retry.", logging::Err(ctx.error()));
    return Fail(ctx.error());
  }
  std::unique_ptr<Listener> out;
  // Without fibres on this platform a waiting key holds up the loop as before.
  const bool asyncKey = certificate.KeyMayWait && ASYNC_is_capable() == 1;
  auto st = retry::Retry(
      "Listen on the configured port", std::chrono::seconds(1), 1, 2, 5,
      static_cast<uint32_t>(std::max(1, config.ListenAttempts)), std::chrono::seconds(30), true, [&]() -> Status {
        bool v6 = true;
        auto fd = listenSocket(config.Port, v6);
        if (!fd) return Fail(fd.error());
        uint16_t port = boundPort(fd->Get());
        out = std::make_unique<TlsListener>(std::move(*fd), *ctx, port, v6, asyncKey);
        return Ok();
      });
  if (!st) {
    SSL_CTX_free(*ctx);
    Log().Errorf("MQTT server start error: unable to create a listener after retry.", logging::Err(st.error()));
    return Fail(st.error());
  }
  return out;
}

}  // namespace fg::components::connmanager::deviceserver
