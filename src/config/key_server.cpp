/*
 * Turns the "crypto" section of the configuration, or the legacy locations, into one
 * RecordedCryptoSettings and remembers the last one set. Constant field tables tell the JSON
 * reader which key fills which member. Both reading methods hand the record back inside a std::any
 * and change nothing in the configurator; only SetConfiguration unpacks it and stores it, with the
 * root directory, under a mutex. Recorded and RecordedRootDir then return copies of what is
 * stored.
 */
#include "config/key_server.h"

#include <mutex>

#include "commons/json_record.h"

namespace fg::config {

namespace {

using commons::Field;
using commons::JsonField;
using commons::JsonRecord;

// The "crypto" section as written: the principals sit in an object of their own.
struct principalsSection {
  CryptoPrincipalLocations IvrelCertificate;
  CryptoPrincipalLocations MqttCertificate;
  CryptoPrincipalLocations Secretkeep;
};
struct cryptoSection {
  std::string CaPath;
  principalsSection Principals;
};
struct cryptoDocument {
  cryptoSection Crypto;
};

// The tables are built from the innermost object outwards, because each outer table refers to the
// record constant defined before it.
constexpr JsonField kPrincipalFields[] = {
    Field<&CryptoPrincipalLocations::PrivateKeyPath>("PrivateKeyPath"),
    Field<&CryptoPrincipalLocations::CertificatePath>("CertificatePath"),
};
constexpr JsonRecord<CryptoPrincipalLocations> kPrincipal{kPrincipalFields};

// The key and the member differ for the MQTT server: "MQTTServerCertificate" fills
// MqttCertificate.
constexpr JsonField kPrincipalsFields[] = {
    Field<&principalsSection::IvrelCertificate>("IvrelCertificate", kPrincipal),
    Field<&principalsSection::MqttCertificate>("MQTTServerCertificate", kPrincipal),
    Field<&principalsSection::Secretkeep>("Secretkeep", kPrincipal),
};
constexpr JsonRecord<principalsSection> kPrincipals{kPrincipalsFields};

constexpr JsonField kCryptoFields[] = {
    Field<&cryptoSection::CaPath>("caPath"),
    Field<&cryptoSection::Principals>("Principals", kPrincipals),
};
constexpr JsonRecord<cryptoSection> kCrypto{kCryptoFields};

constexpr JsonField kDocumentFields[] = {Field<&cryptoDocument::Crypto>("crypto", kCrypto)};
constexpr JsonRecord<cryptoDocument> kDocument{kDocumentFields};

class recordingKeyServerConfigurator final : public RecordingKeyServerConfigurator {
 public:
  recordingKeyServerConfigurator();

  Result<std::any> ConfigureFromNewSchema(std::string_view document) override;
  Result<std::any> FromLegacyLocations(const LegacyCryptoLocations& locations) override;
  Status SetConfiguration(std::string_view rootDir, const std::any& record) override;

  std::optional<RecordedCryptoSettings> Recorded() const override;
  std::string RecordedRootDir() const override;

 private:
  struct State;
  // Held through a shared_ptr, so a copy of the configurator would share this state, not duplicate
  // it.
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<RecordingKeyServerConfigurator> NewRecordingKeyServerConfigurator() {
  return std::make_shared<recordingKeyServerConfigurator>();
}

struct recordingKeyServerConfigurator::State {
  mutable std::mutex mu;
  std::optional<RecordedCryptoSettings> recorded;
  std::string rootDir;
};

recordingKeyServerConfigurator::recordingKeyServerConfigurator() : state_(std::make_shared<State>()) {}

Result<std::any> recordingKeyServerConfigurator::ConfigureFromNewSchema(std::string_view document) {
  auto doc = commons::ParseJson(document, kDocument);
  if (!doc) return Fail(doc.error());
  cryptoSection& c = doc->Crypto;
  // The values are matched by position to the fields of RecordedCryptoSettings. The three
  // principals have the same type, so a changed order here or in the struct would still compile
  // and swap their locations.
  RecordedCryptoSettings s{std::move(c.CaPath), std::move(c.Principals.IvrelCertificate),
                           std::move(c.Principals.MqttCertificate), std::move(c.Principals.Secretkeep)};
  return std::any(std::move(s));
}

Result<std::any> recordingKeyServerConfigurator::FromLegacyLocations(const LegacyCryptoLocations& l) {
  RecordedCryptoSettings s;
  s.CaPath = l.CaPath;
  // Private key first, then certificate, as CryptoPrincipalLocations declares them; both are
  // strings, so the compiler would not notice a swap.
  s.IvrelCertificate = {l.IvrelPrivateKeyPath, l.IvrelCertificatePath};
  return std::any(std::move(s));
}

// Both checks come before the lock and the assignments, so a refused record leaves the earlier
// settings and root directory in place.
Status recordingKeyServerConfigurator::SetConfiguration(std::string_view rootDir, const std::any& record) {
  if (!record.has_value()) return Fail("configuration must not be nil");
  // The pointer form of any_cast gives null for another type, where the reference form would
  // throw. The match is on the exact type, so both reading methods must wrap a
  // RecordedCryptoSettings.
  const auto* s = std::any_cast<RecordedCryptoSettings>(&record);
  if (!s) return Fail("invalid configuration type");
  std::lock_guard lock(state_->mu);
  state_->recorded = *s;
  state_->rootDir = std::string(rootDir);
  return Ok();
}

// Empty until SetConfiguration first succeeds. It locks separately from RecordedRootDir, so two
// calls in a row can see the state before and after a new configuration.
std::optional<RecordedCryptoSettings> recordingKeyServerConfigurator::Recorded() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::string recordingKeyServerConfigurator::RecordedRootDir() const {
  std::lock_guard lock(state_->mu);
  return state_->rootDir;
}

}  // namespace fg::config
