#pragma once
// The stand-in cloud's certificates, made with the openssl command into a directory: a test CA,
// server certificates for the cloud's host names (and 127.0.0.1/localhost, so tests can dial
// the loopback address directly) and device certificates with their keys, EC P-256 or RSA 2048.
// Everything is valid for two days. Failures throw std::runtime_error with openssl's output.
#include <string>
#include <vector>

namespace fg::fakes {

enum class KeyAlg { Ec, Rsa };

// Host names the stand-in cloud answers to. The broker's is in the form the core's configuration
// demands of the device cloud's host (its region is read from it), so a core can be pointed at
// it; a private hosts file, never the host's, resolves both.
inline constexpr const char* kCloudMqttHost = "fake.ivrel.eu-north-1.zanthcloud.com";
inline constexpr const char* kCloudHttpHost = "api.fg-cloud.test";

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS#8, unencrypted)
};

class TestCa {
 public:
  // Makes "<dir>/ca.pem" and "<dir>/ca.key"; dir must exist.
  explicit TestCa(std::string dir, KeyAlg alg = KeyAlg::Ec);

  const std::string& Dir() const { return dir_; }
  const std::string& CaFile() const { return ca_.cert; }
  const std::string& CaKeyFile() const { return ca_.key; }

  // "<dir>/<name>.pem/.key": a server certificate for the names (DNS names; IP addresses as
  // "IP:a.b.c.d"), always with 127.0.0.1 and localhost besides.
  CertFiles Server(const std::string& name, const std::vector<std::string>& hosts, KeyAlg alg = KeyAlg::Ec) const;
  // A client (device) certificate with the common name cn.
  CertFiles Client(const std::string& name, const std::string& cn, KeyAlg alg = KeyAlg::Ec) const;

 private:
  CertFiles issue(const std::string& name, const std::string& cn, const std::string& ext, KeyAlg alg) const;

  std::string dir_;
  CertFiles ca_;
};

// The upper-case hex SHA-256 of a PEM certificate's DER bytes, without separators.
std::string CertFingerprint(const std::string& certFile);

// Runs the openssl command with these arguments in dir; throws with its output on failure.
std::string Openssl(const std::vector<std::string>& args, const std::string& dir = {});

}  // namespace fg::fakes
