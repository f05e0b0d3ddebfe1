#pragma once
// TLS peers for key tests, on loopback: the openssl CLI for keys and certificates, a one-shot
// TLS server on our own SSL_CTX answered by `openssl s_client`, and our own TLS client against
// `openssl s_server -Verify 1`. OpenSSL types stay void* here.
#include <cstdint>
#include <string>
#include <vector>

namespace fg::keyserver::testing {

// Runs the openssl CLI with these arguments; throws std::runtime_error (with its output) when it
// fails. Gives its output.
std::string Openssl(const std::vector<std::string>& args);

struct KeyFiles {
  std::string key;   // PKCS#8 PEM
  std::string cert;  // self-signed, CN=localhost
};
// "<dir>/<name>.key" and "<dir>/<name>.pem"; alg "rsa" (2048 bits) or "ec" (P-256).
KeyFiles MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& alg);

struct TlsOutcome {
  bool ok = false;
  std::string version;  // "TLSv1.2", ...
  std::string cipher;
  std::string detail;   // the peer program's output and our error queue, for failure messages
};

struct TlsSettings {
  int maxVersion = 0;        // TLS1_2_VERSION ...; 0: the library's highest
  std::string sigalgs;       // SSL_CTX_set1_sigalgs_list, when set
  std::string cipherList;    // for the server's TLS 1.2 suites, when set
};

// Serves one connection with certFile and the key object (EVP_PKEY*, borrowed) to
// `openssl s_client` run with clientArgs: the client sends a line, we answer "pong".
TlsOutcome ServeSClient(void* pkey, const std::string& certFile, const TlsSettings& settings,
                        const std::vector<std::string>& clientArgs);

// Connects with certFile and the key object as client certificate to `openssl s_server -Verify 1`
// trusting certFile, sends a line and waits for the server to print it.
TlsOutcome ConnectToSServer(void* pkey, const std::string& certFile, const KeyFiles& server,
                            const TlsSettings& settings);

}  // namespace fg::keyserver::testing
