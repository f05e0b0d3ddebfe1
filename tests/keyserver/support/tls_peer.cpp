/*
 * Runs single TLS connections on loopback between an SSL_CTX holding the caller's key and an
 * openssl child process. ServeSClient takes the server side and ConnectToSServer the client side;
 * both build their context with newCtx, shake hands, pass a line of text and fill a TlsOutcome. A
 * failed handshake is reported through ok and detail, while failed set-up throws. Openssl and
 * MakeSelfSigned produce key and certificate files with the same command-line tool.
 */
#include "keyserver/support/tls_peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/child_program.h"
#include "support/ports.h"

namespace fg::keyserver::testing {

using fg::testing::ChildProgram;

namespace {

// Empties this thread's OpenSSL error queue, oldest entry first, so a later call reports only
// newer errors. The extra data is appended only when its flag marks it as text.
std::string errors() {
  std::string out;
  unsigned long e;
  char buf[256];
  const char* data = nullptr;
  int flags = 0;
  while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    out += buf;
    if ((flags & ERR_TXT_STRING) && data && *data) out += std::string(" (") + data + ")";
    out += "\n";
  }
  return out;
}

SSL_CTX* newCtx(const SSL_METHOD* method, void* pkey, const std::string& certFile, const TlsSettings& s) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(pkey)) != 1 || SSL_CTX_check_private_key(ctx) != 1 ||
      (s.maxVersion && SSL_CTX_set_max_proto_version(ctx, s.maxVersion) != 1) ||
      (!s.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx, s.sigalgs.c_str()) != 1) ||
      (!s.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, s.cipherList.c_str()) != 1)) {
    // The queue is read before the context is freed, since it tells which of the chained steps
    // failed.
    std::string e = errors();
    SSL_CTX_free(ctx);
    throw std::runtime_error("TLS set-up: " + e);
  }
  return ctx;
}

// Called only after a completed handshake, when version and cipher are settled; otherwise both
// strings stay empty.
void describe(SSL* ssl, TlsOutcome& out) {
  out.version = SSL_get_version(ssl);
  out.cipher = SSL_get_cipher_name(ssl);
}

}  // namespace

std::string Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProgram p(argv);
  auto rc = p.Wait(std::chrono::seconds(60));
  // Its last lines may still be in the pipe when it has ended.
  p.WaitForOutputEnd();
  // The message uses the first argument, so args must not be empty.
  if (rc != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + p.Output());
  return p.Output();
}

// Only "rsa" is compared; another value of alg gives a P-256 key.
KeyFiles MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& alg) {
  KeyFiles f{dir + "/" + name + ".key", dir + "/" + name + ".pem"};
  if (alg == "rsa")
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f.key});
  else
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f.key});
  Openssl({"req", "-x509", "-new", "-key", f.key, "-out", f.cert, "-subj", "/CN=localhost", "-days", "2"});
  return f;
}

TlsOutcome ServeSClient(void* pkey, const std::string& certFile, const TlsSettings& settings,
                        const std::vector<std::string>& clientArgs) {
  TlsOutcome out;
  SSL_CTX* ctx = newCtx(TLS_server_method(), pkey, certFile, settings);
  // The socket listens before the client starts, so the client's connection can wait in the
  // backlog until accept, and no second thread is needed.
  commons::UniqueFd listener = fg::testing::ListenLoopback();
  uint16_t port = fg::testing::PortOf(listener.Get());
  // echo's input ends at once; -ign_eof keeps s_client connected so that it can still read the
  // answer. The client arguments are joined unquoted into a shell command, so they must not hold
  // spaces or shell characters.
  std::string cmd = "echo ping | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -ign_eof";
  for (const std::string& a : clientArgs) cmd += " " + a;
  ChildProgram client({"sh", "-c", cmd});

  int fd = ::accept(listener.Get(), nullptr, nullptr);
  if (fd < 0) throw std::runtime_error("accept failed");
  // Without a limit, a client that goes silent would block SSL_accept or SSL_read, and the test
  // with them.
  fg::testing::SetSocketTimeouts(fd, std::chrono::seconds(20));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    describe(ssl, out);
    char buf[64];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).starts_with("ping")) {
      SSL_write(ssl, "pong\n", 5);
      out.ok = true;
    }
    SSL_shutdown(ssl);
  }
  out.detail = errors();
  // The connection is closed before waiting for the client, which because of -ign_eof runs on
  // until its peer hangs up.
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  client.Wait(std::chrono::seconds(20));
  out.detail += client.Output();
  // The client must have seen our answer too.
  if (client.Output().find("pong") == std::string::npos) out.ok = false;
  return out;
}

// certFile serves twice: as our client certificate and as the CA file by which s_server checks it,
// which works because a self-signed certificate is its own issuer.
TlsOutcome ConnectToSServer(void* pkey, const std::string& certFile, const KeyFiles& server,
                            const TlsSettings& settings) {
  TlsOutcome out;
  uint16_t port = fg::testing::FreePort();
  // s_server ends at the end of its input, so its input is a pipe kept open by a sleeper that
  // goes with the process group.
  fg::testing::ChildOptions opts;
  opts.ownProcessGroup = true;
  ChildProgram srv({"sh", "-c",
                    "sleep 120 | stdbuf -o0 openssl s_server -accept " + std::to_string(port) +
                        " -naccept 1 -Verify 1 -CAfile '" + certFile + "' -cert '" + server.cert + "' -key '" +
                        server.key + "'"},
                   opts);
  // It prints ACCEPT once it listens; a probe connection would use up its one connection.
  if (!srv.WaitForOutput("ACCEPT", std::chrono::seconds(20)))
    throw std::runtime_error("s_server did not listen: " + srv.Output());
  SSL_CTX* ctx = newCtx(TLS_client_method(), pkey, certFile, settings);
  commons::UniqueFd fd = fg::testing::DialLoopback(port);
  fg::testing::SetSocketTimeouts(fd.Get(), std::chrono::seconds(20));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.Get());
  if (SSL_connect(ssl) == 1) {
    describe(ssl, out);
    const std::string line = "hello-from-client\n";
    // Success is taken from the server's output, not from SSL_connect: in TLS 1.3 the client can
    // finish its side before the server has checked the client certificate.
    if (SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0)
      out.ok = srv.WaitForOutput("hello-from-client", std::chrono::seconds(20)).has_value();
    SSL_shutdown(ssl);
  }
  // Our own errors come first in detail, then what s_server printed.
  out.detail = errors();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  out.detail += srv.Output();
  return out;
}

}  // namespace fg::keyserver::testing
