#pragma once
// What Load asks of the key server. The key server owns its configuration record; Load only
// carries it (as an opaque value) from the reading step to SetConfiguration, so the key server
// can be put in place later without touching the loader.
//
// The daemon hands Load the key server's configurator; the recording one below, which reads the
// locations of the "crypto" section, accepts any record and remembers the last one set, serves
// where no key server is present.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::config {

// The locations the legacy "coreThing" keys give, each already "file://" followed by the path
// joined under CertDir().
struct LegacyCryptoLocations {
  std::string CaPath;
  std::string IvrelPrivateKeyPath;
  std::string IvrelCertificatePath;
};

class KeyServerConfigurator {
 public:
  virtual ~KeyServerConfigurator() = default;
  // Reads the "crypto" section of the whole configuration document into the key server's record.
  virtual Result<std::any> ConfigureFromNewSchema(std::string_view document) = 0;
  // The same record built from the legacy locations: the certificate authority and the one
  // principal IvrelCertificate; the other principals stay empty.
  virtual Result<std::any> FromLegacyLocations(const LegacyCryptoLocations& locations) = 0;
  // Makes the record the key server's configuration; relative file locations resolve against
  // rootDir.
  virtual Status SetConfiguration(std::string_view rootDir, const std::any& record) = 0;
};

// The recording configurator's record and what it remembers.
struct CryptoPrincipalLocations {
  std::string PrivateKeyPath;
  std::string CertificatePath;
  bool operator==(const CryptoPrincipalLocations&) const = default;
};
struct RecordedCryptoSettings {
  std::string CaPath;
  CryptoPrincipalLocations IvrelCertificate;
  CryptoPrincipalLocations MqttCertificate;
  CryptoPrincipalLocations Secretkeep;
  bool operator==(const RecordedCryptoSettings&) const = default;
};

// The recording configurator: it reads "crypto" -> "caPath" and "Principals" -> "IvrelCertificate",
// "MQTTServerCertificate", "Secretkeep" (each "PrivateKeyPath", "CertificatePath"; the token
// settings are not kept), and remembers the record it is given as it is: "configuration must
// not be nil" for an empty record, "invalid configuration type" for a record of another type.
class RecordingKeyServerConfigurator : public KeyServerConfigurator {
 public:
  virtual std::optional<RecordedCryptoSettings> Recorded() const = 0;
  virtual std::string RecordedRootDir() const = 0;
};

std::shared_ptr<RecordingKeyServerConfigurator> NewRecordingKeyServerConfigurator();

}  // namespace fg::config
