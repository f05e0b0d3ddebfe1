#pragma once
// The daemon's key server: the "crypto" section of config.json, its checks, and the
// security-object loader over PEM files ("file://") and a PKCS#11 token ("pkcs11:"), which the
// daemon's cloud module makes once and hands to whatever loads keys.
//
// Start-up reads the section with ConfigureFromNewSchema (or builds the record from the legacy
// locations), then SetConfiguration with the installation root; afterwards any thread resolves
// principals and loads objects. Keys and certificates are read afresh at every load.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "keyserver/principal.h"

namespace fg::config {
class KeyServerConfigurator;
}

namespace fg::keyserver {

struct Pkcs11Config {
  std::string OpenSSLEngine;  // read and used by nothing
  std::string P11Provider;    // path of the provider library
  std::string SlotLabel;      // label of the token to use
  std::string SlotPin;        // the token's user PIN ("SlotUserPin"); never logged
};

struct SecurityPrincipals {
  SecurityPrincipal IvrelCertificate;
  SecurityPrincipal MqttCertificate;  // "MQTTServerCertificate"
  SecurityPrincipal Secretkeep;
};

struct CryptoConfig {
  std::string CaPath;  // "caPath"
  Pkcs11Config Pkcs11;  // "PKCS11"
  SecurityPrincipals Principals;
};

struct CryptoTopLevelConfig {
  CryptoConfig Crypto;  // "crypto"
};

// Reads the whole config.json document into a CryptoTopLevelConfig (held in the std::any);
// only its top-level "crypto" member is read. Member names match in any letter case, an exact
// match winning.
Result<std::any> ConfigureFromNewSchema(std::string_view document);

// The configuration's checks, the first failure as ErrInvalidConfiguration.
Status BasicSanity(const CryptoTopLevelConfig& config);

// A loader, unconfigured. Its lines go to log (none: nowhere).
std::shared_ptr<KeysteadSecurityObjectLoader> NewSecurityObjectLoader(std::shared_ptr<KSLogger> log = nullptr);

// How the loader reaches the PKCS#11 token. Configure runs once per process, on the first
// "pkcs11:" key load; its outcome is remembered.
class Pkcs11Shim {
 public:
  virtual ~Pkcs11Shim() = default;
  virtual Status Configure(const Pkcs11Config& settings) = 0;
  // Exactly one of id and label is given.
  virtual Result<std::shared_ptr<const PrivateKey>> FindKeyPair(const std::optional<std::string>& id,
                                                                const std::optional<std::string>& label) = 0;
};
// Replaces the process's shim (tests); nullptr puts the token layer back. Also forgets the
// remembered outcome of configuring.
void SetPkcs11Shim(std::shared_ptr<Pkcs11Shim> shim);

// The attributes of a "pkcs11:" URI: the text after the prefix split on ";" into attributes,
// each "name=value" with the exact names "object" (label), "id" and "type"; others are ignored.
// Values of object and id are percent-decoded ("%20" is a blank, "+" stays); a malformed escape
// gives an empty value. An empty "id=" counts as present.
struct Pkcs11Uri {
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> type;
};
Pkcs11Uri ParsePkcsUri(std::string_view uri);

// The configuration step of config::Load served by this key server.
std::shared_ptr<config::KeyServerConfigurator> NewKeyServerConfigurator(
    std::shared_ptr<KeysteadSecurityObjectLoader> loader);

}  // namespace fg::keyserver
