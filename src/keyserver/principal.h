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
#include "keyserver/key.h"

namespace fg::keyserver {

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

// Where the key server's loader and remote-crypto handler write their lines, given to each at
// construction by its owner (the daemon's cloud module). Levels: 3 debug, 4 info, 5 warning,
// others error. Without one, nothing is logged.
class KSLogger {
 public:
  virtual ~KSLogger() = default;
  virtual void Log(int level, std::string_view message) = 0;
};
// Formats only when there is a logger.
template <class... A>
void KsLogf(KSLogger* log, int level, fmt::format_string<A...> f, A&&... args) {
  if (log) log->Log(level, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace fg::keyserver
