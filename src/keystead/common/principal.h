#pragma once
// Security principals and the loader that resolves and loads them. A principal names where a
// key and its certificate chain are ("file://" PEM files, "pkcs11:" token objects); the loader
// loads them on request. The daemon's loader reads the files and the token; in Sysparts the same
// read interface forwards to the daemon's remote-crypto routes.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "keystead/common/key.h"

namespace fg::keystead {

inline constexpr std::string_view kIvrelCertificate = "IvrelCertificate";
inline constexpr std::string_view kMqttCertificate = "MqttCertificate";
inline constexpr std::string_view kSecretkeepKey = "SecretkeepKey";
inline constexpr std::string_view kRootCACertificate = "RootCACertificate";

struct SecurityPrincipal {
  std::string PrivateKeyPath;
  std::string CertificatePath;
  bool operator==(const SecurityPrincipal&) const = default;
};

// A certificate chain as loaded: the DER bytes of each certificate in file order, leaf first.
// Nothing else of a TLS certificate record is filled by the loaders.
struct CertificateChain {
  std::vector<std::string> Certificate;
};

class SecurityObjectResolverLoader {
 public:
  virtual ~SecurityObjectResolverLoader() = default;
  virtual std::optional<SecurityPrincipal> GetPrincipalByName(std::string_view name) const = 0;
  virtual Result<CertificateChain> LoadCertificate(std::string_view uri) const = 0;
  virtual Result<std::shared_ptr<const PrivateKey>> LoadKey(std::string_view uri) const = 0;
};

class KeysteadSecurityObjectLoader : public SecurityObjectResolverLoader {
 public:
  // Makes the configuration (a value from ConfigureFromNewSchema) the loader's; relative file
  // locations resolve against rootDir.
  virtual Status SetConfiguration(std::string_view rootDir, const std::any& configuration) = 0;
};

// The key of the local MQTT server's certificate: LoadKey of the "MqttCertificate" principal's
// key location.
Result<std::shared_ptr<const PrivateKey>> GetMqttPrivateKey(const SecurityObjectResolverLoader& loader);

// The key-server library's one process-wide logger. Levels: 3 debug, 4 info, 5 warning, others
// error. Until one is installed, nothing is logged.
class KSLogger {
 public:
  virtual ~KSLogger() = default;
  virtual void Log(int level, std::string_view message) = 0;
};
void SetKSLogger(std::shared_ptr<KSLogger> logger);
bool KsLogEnabled();
void KsLog(int level, std::string_view message);
// Formats only when a logger is installed.
template <class... A>
void KsLogf(int level, fmt::format_string<A...> f, A&&... args) {
  if (KsLogEnabled()) KsLog(level, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace fg::keystead
