/*
 * Makes a test certificate authority on disk by running the openssl command. The constructor
 * writes the self-signed CA pair; Server and Client choose the extensions and pass them to issue,
 * which makes a key and a request and signs the request with that pair. The object holds only
 * paths, so the CA files must stay in place while certificates are issued.
 */
#include "fakes/test_ca.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/child_program.h"
#include "support/files.h"

namespace fg::fakes {
namespace {

std::vector<std::string> newKey(KeyAlg alg) {
  if (alg == KeyAlg::Rsa) return {"-newkey", "rsa:2048", "-nodes"};
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

}  // namespace

std::string Openssl(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunProgram(argv, {.dir = dir}, std::chrono::seconds(60));
  if (r.status != 0) throw std::runtime_error("openssl " + (args.empty() ? "" : args[0]) + " failed: " + r.out);
  return r.out;
}

TestCa::TestCa(std::string dir, KeyAlg alg) : dir_(std::move(dir)) {
  // Built from dir_, since dir has already been moved from here.
  ca_ = {dir_ + "/ca.pem", dir_ + "/ca.key"};
  std::vector<std::string> a{"req", "-x509"};
  auto k = newKey(alg);
  a.insert(a.end(), k.begin(), k.end());
  a.insert(a.end(), {"-keyout", ca_.key, "-out", ca_.cert, "-days", "2", "-subj", "/CN=fg-cloud-test-ca",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Openssl(a, dir_);
}

// The file names depend on name alone, so issuing a name again overwrites its earlier certificate
// and key.
CertFiles TestCa::issue(const std::string& name, const std::string& cn, const std::string& ext, KeyAlg alg) const {
  CertFiles f{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  const std::string csr = dir_ + "/" + name + ".csr", extFile = dir_ + "/" + name + ".ext";
  testing::WriteFile(extFile, ext);
  std::vector<std::string> a{"req"};
  auto k = newKey(alg);
  a.insert(a.end(), k.begin(), k.end());
  a.insert(a.end(), {"-keyout", f.key, "-out", csr, "-subj", "/CN=" + cn});
  Openssl(a, dir_);
  // The extensions are given at signing because "x509 -req" does not by default copy those of a
  // request.
  Openssl({"x509", "-req", "-in", csr, "-CA", ca_.cert, "-CAkey", ca_.key, "-CAcreateserial", "-out", f.cert, "-days",
           "2", "-extfile", extFile},
          dir_);
  return f;
}

CertFiles TestCa::Server(const std::string& name, const std::vector<std::string>& hosts, KeyAlg alg) const {
  std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const auto& h : hosts) san += h.starts_with("IP:") ? "," + h : ",DNS:" + h;
  return issue(name, hosts.empty() ? "localhost" : hosts.front(),
               san + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n", alg);
}

CertFiles TestCa::Client(const std::string& name, const std::string& cn, KeyAlg alg) const {
  return issue(name, cn, "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n", alg);
}

std::string CertFingerprint(const std::string& certFile) {
  // "sha256 Fingerprint=AB:CD:..."
  std::string out = Openssl({"x509", "-in", certFile, "-noout", "-fingerprint", "-sha256"});
  // The label before '=' must go first: "sha256" itself contains hex digits, which the filter
  // below would keep. "AB:CD" then becomes "ABCD".
  auto eq = out.find('=');
  if (eq == std::string::npos) throw std::runtime_error("no fingerprint in: " + out);
  std::string hex;
  for (char c : out.substr(eq + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace fg::fakes
