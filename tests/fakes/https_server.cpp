/*
 * Serves HTTP/1.1 with blocking calls: one thread accepts, and each connection gets a thread that
 * does the TLS handshake (unless plain HTTP is set) and then loops over requests. For each request
 * the handler is looked up under the mutex but called without it, and its reply goes out through
 * Beast or, when it bends the protocol, through writeRaw. Stop sets a flag under that same mutex
 * and shuts the sockets down, so that blocked calls fail and the threads can be joined.
 */
#include "fakes/https_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <list>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#ifndef BOOST_ASIO_SEPARATE_COMPILATION
#define BOOST_ASIO_SEPARATE_COMPILATION
#endif
#ifndef BOOST_BEAST_SEPARATE_COMPILATION
#define BOOST_BEAST_SEPARATE_COMPILATION
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fg::fakes {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// 8 << 20 is 8,388,608 bytes, 8 MiB.
constexpr std::uint64_t kMaxRequestBody = 8u << 20;

// Picks our protocol when offered; without it the handshake goes on with none (so the curl
// command, which offers h2 and http/1.1, can be used against it too).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  static const std::string ours = kHttpAlpn;
  // The offer is a run of entries, each a length byte and then that many characters. For "h2" the
  // length is 2, so the next entry starts 3 bytes on.
  for (unsigned int i = 0; i < inLen;) {
    unsigned int n = in[i];
    // An entry whose length runs past the end of the list stops the search before anything outside
    // it is read.
    if (i + 1 + n > inLen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == ours) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void describePeer(SSL* ssl, HttpsRequest& r) {
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  if (proto) r.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
  // This call hands over a reference of its own, which X509_free below gives back.
  X509* cert = SSL_get1_peer_certificate(ssl);
  // Without a client certificate, as when none is required, clientCn and clientFingerprint stay
  // empty.
  if (cert == nullptr) return;
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) r.clientCn = cn;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_digest(cert, EVP_sha256(), md, &mdLen) == 1) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned int i = 0; i < mdLen; ++i) {
      // High half first: the byte 0xA7 becomes "A7", and the 32 bytes of SHA-256 become 64
      // characters.
      r.clientFingerprint += hex[md[i] >> 4];
      r.clientFingerprint += hex[md[i] & 15];
    }
  }
  X509_free(cert);
}

}  // namespace

// Everything the threads share. The mutex mu guards stopping, both handler maps, openFds, conns
// and active; the counters are atomic so that they can be read without it. The options, the TLS
// context and port are set before the accept thread starts and not changed afterwards.
struct FakeHttpsServer::Impl {
  HttpsServerOptions options;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delayed handlers at Stop
  bool stopping = false;
  std::map<std::string, HttpsHandler> handlers;
  std::map<std::string, HttpsHandler> prefixHandlers;
  // The sockets Stop has to shut down. A connection takes its descriptor out before closing it,
  // since the system may give the same number to something else.
  std::set<int> openFds;
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<std::unique_ptr<Conn>> conns;
  // Counted apart from conns, which also holds finished threads that have not been joined yet.
  std::size_t active = 0;
  std::atomic<std::size_t> requests{0}, handshakes{0}, handshakeFailures{0};
  std::thread acceptThread;

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      // Checked before ec, because Stop makes accept fail on purpose; other accept errors are
      // simply tried again.
      if (stopping) return;
      if (ec) continue;
      reapFinished();
      if (active >= options.maxConnections) continue;  // the socket closes with its scope
      ++active;
      auto conn = std::make_unique<Conn>();
      Conn* c = conn.get();
      // Registered under the same lock that checked stopping: Stop either sees this connection in
      // openFds and conns, or has set the flag and the loop ends before getting here.
      openFds.insert(sock.native_handle());
      c->thread = std::thread([this, c, s = std::move(sock)]() mutable {
        serve(std::move(s));
        std::lock_guard l(mu);
        --active;
        // Set while mu is held. When reapFinished sees it, this thread no longer needs the mutex,
        // so joining it there cannot deadlock.
        c->done = true;
      });
      conns.push_back(std::move(conn));
    }
  }

  // Must be called with mu held. Joins and drops the connections that have ended, so that a long
  // run does not pile up threads.
  void reapFinished() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits out a handler's delay; false when the server stops first.
  bool delay(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value: true when stopping was set, false when the time ran
    // out, hence the negation.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Writes the reply by hand; false when the connection is to end (dropped, failed or not
  // kept alive).
  template <class Stream>
  bool writeRaw(Stream& stream, const HttpsReply& reply, bool keepAlive) {
    std::string_view body = reply.body;
    if (reply.content) {
      const std::string& c = *reply.content;
      // Offset and length are cut to what is there: of 10 bytes, offset 8 and length 5 give the
      // last 2, and offset 12 gives an empty body.
      const std::size_t off = std::min(reply.contentOffset, c.size());
      body = std::string_view(c).substr(off, std::min(reply.contentLength, c.size() - off));
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status,
                                   std::string(http::obsolete_reason(static_cast<http::status>(reply.status))),
                                   reply.contentType);
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += fmt::format("Content-Length: {}\r\n", reply.declaredLength.value_or(body.size()));
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    // Only the bytes sent are limited here; the Content-Length above still names the full or the
    // declared size, so the client sees a body cut short.
    const std::size_t send = reply.dropAfter ? std::min(*reply.dropAfter, body.size()) : body.size();
    constexpr std::size_t kChunk = 256 * 1024;
    // Sent in pieces, 600 KiB as 256, 256 and 88, with the error checked after each, so that a
    // closed connection ends a large body early.
    for (std::size_t at = 0; at < send; at += kChunk) {
      asio::write(stream, asio::buffer(body.data() + at, std::min(kChunk, send - at)), ec);
      if (ec) return false;
    }
    if (reply.dropAfter) {
      if (reply.stallFor.count() > 0) delay(reply.stallFor);
      return false;
    }
    // After a declared length the client cannot be sure where the next reply begins, so the
    // connection is not used again.
    return keepAlive && !reply.declaredLength;
  }

  void serve(tcp::socket sock) {
    // Read before the socket is moved into the TLS stream; openFds knows the connection by this
    // number.
    const int fd = sock.native_handle();
    if (options.plainHttp) {
      // Counted here too, so that Handshakes() gives the connections served with or without TLS.
      ++handshakes;
      serveHttp(sock, fd, nullptr);
      return;
    }
    ssl::stream<tcp::socket> stream(std::move(sock), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      ++handshakeFailures;
      std::lock_guard lock(mu);
      openFds.erase(fd);
      return;
    }
    ++handshakes;
    serveHttp(stream, fd, stream.native_handle());
  }

  template <class Stream>
  void serveHttp(Stream& stream, int fd, SSL* ssl) {
    auto forget = [&] {
      std::lock_guard lock(mu);
      openFds.erase(fd);
    };
    boost::system::error_code ec;
    // Lives across requests because a read may already take in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // Room for the log service's largest batch (1 MiB of messages, escaped in JSON); Beast's
      // own limit is 1 MiB.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      HttpsRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      if (ssl) describePeer(ssl, r);

      // Copied out so that the handler runs without mu: a slow one does not hold up other
      // connections, and a test may replace it meanwhile.
      HttpsHandler handler;
      {
        std::lock_guard lock(mu);
        const std::string path = r.target.substr(0, r.target.find('?'));
        auto it = handlers.find(path);
        if (it != handlers.end()) {
          handler = it->second;
        } else {
          std::size_t best = 0;
          for (const auto& [prefix, h] : prefixHandlers) {
            // With "/a/" and "/a/b/" registered, "/a/b/c" goes to "/a/b/". Because of ">=" even an
            // empty prefix can match while best is still 0.
            if (path.starts_with(prefix) && prefix.size() >= best) {
              best = prefix.size();
              handler = h;
            }
          }
        }
      }
      HttpsReply reply = handler ? handler(r) : HttpsReply{404, R"({"message":"no such path"})"};
      // Counted before the delay and the write, so a client that has its answer finds the request
      // counted.
      ++requests;
      if (reply.delay.count() > 0 && !delay(reply.delay)) break;
      if (reply.closeWithoutAnswer) break;

      // These fields need writeRaw; the plain path below lets Beast work out a correct
      // Content-Length.
      if (reply.content || !reply.headers.empty() || reply.declaredLength || reply.dropAfter) {
        if (!writeRaw(stream, reply, req.keep_alive())) break;
        continue;
      }

      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.contentType);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    // A connection the handler dropped ends without a TLS close alert, as a crash would.
    forget();
    ::shutdown(fd, SHUT_RDWR);
  }
};

bool IsHeader(std::string_view header, std::string_view name) {
  // The sizes are compared first because std::equal reads as many characters of name as header
  // has. The casts keep bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  return header.size() == name.size() && std::equal(header.begin(), header.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string HeaderValue(const HttpsRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (IsHeader(k, name)) return v;
  }
  return {};
}

FakeHttpsServer::FakeHttpsServer(HttpsServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.options = std::move(options);
  boost::system::error_code ec;
  if (!m.options.plainHttp) {
    m.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    m.tls.use_certificate_chain_file(m.options.certFile, ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error when it
    // is thrown.
    if (!ec) m.tls.use_private_key_file(m.options.keyFile, ssl::context::pem, ec);
    if (!ec) m.tls.load_verify_file(m.options.caFile, ec);
    if (ec) throw std::runtime_error("fake HTTPS server certificates: " + ec.message());
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // its handshake fail.
    m.tls.set_verify_mode(m.options.requireClientCert ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                                                       : ssl::verify_none);
    static const unsigned char kSessionContext[] = "fg-fake-https";
    // OpenSSL wants a session id context on a server that verifies clients, otherwise resumed
    // sessions fail. The "- 1" leaves out the terminating zero.
    SSL_CTX_set_session_id_context(m.tls.native_handle(), kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_alpn_select_cb(m.tls.native_handle(), selectAlpn, nullptr);
  }

  tcp::endpoint at(asio::ip::make_address(m.options.address, ec), m.options.port);
  if (ec) throw std::runtime_error("fake HTTPS server address " + m.options.address + ": " + ec.message());
  m.acceptor.open(at.protocol(), ec);
  if (!ec) m.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(at, ec);
  if (!ec) m.acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("fake HTTPS server cannot listen: " + ec.message());
  // Asked of the socket after binding, since port 0 in the options is replaced by a real one.
  m.port = m.acceptor.local_endpoint().port();
  // Started last, when all that the loop reads is in place.
  m.acceptThread = std::thread([&m] { m.acceptLoop(); });
}

FakeHttpsServer::~FakeHttpsServer() { Stop(); }

uint16_t FakeHttpsServer::Port() const { return impl_->port; }

void FakeHttpsServer::Handle(const std::string& path, HttpsHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void FakeHttpsServer::HandlePrefix(const std::string& prefix, HttpsHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixHandlers[prefix] = std::move(handler);
}

std::size_t FakeHttpsServer::Requests() const { return impl_->requests; }
std::size_t FakeHttpsServer::HandshakeFailures() const { return impl_->handshakeFailures; }
std::size_t FakeHttpsServer::Handshakes() const { return impl_->handshakes; }

// A later call returns at once, so the destructor may follow an explicit Stop. Must not be called
// from a handler, whose own thread would be joined here.
void FakeHttpsServer::Stop() {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopping) return;
    m.stopping = true;
    // Wakes the blocked accept (a listening socket shut down fails its accept) and every read.
    ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : m.openFds) ::shutdown(fd, SHUT_RDWR);
  }
  m.cv.notify_all();
  // Joined before conns is taken, so that no connection can be added afterwards.
  if (m.acceptThread.joinable()) m.acceptThread.join();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(m.mu);
    // Moved out so that the joins run without mu, which every connection thread still takes on its
    // way out.
    conns.swap(m.conns);
  }
  for (auto& c : conns) c->thread.join();
}

}  // namespace fg::fakes
