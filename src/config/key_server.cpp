#include "config/key_server.h"

#include <mutex>

#include "commons/json.h"

namespace fg::config {

namespace {

std::mutex gHookMu;
std::shared_ptr<KeyServerConfigurator> gHook;

Status readPrincipal(const commons::JsonValue& v, CryptoPrincipalLocations& out) {
  auto key = v.GetString("PrivateKeyPath");
  if (!key) return Fail(key.error());
  auto cert = v.GetString("CertificatePath");
  if (!cert) return Fail(cert.error());
  out.PrivateKeyPath = std::move(*key);
  out.CertificatePath = std::move(*cert);
  return Ok();
}

}  // namespace

struct RecordingKeyServerConfigurator::State {
  mutable std::mutex mu;
  std::optional<RecordedCryptoSettings> recorded;
  std::string rootDir;
};

RecordingKeyServerConfigurator::RecordingKeyServerConfigurator() : state_(std::make_shared<State>()) {}

Result<std::any> RecordingKeyServerConfigurator::ConfigureFromNewSchema(std::string_view document) {
  auto doc = commons::json::Parse(document);
  if (!doc) return Fail(doc.error());
  const commons::JsonValue crypto = doc->Get("crypto");
  RecordedCryptoSettings s;
  auto ca = crypto.GetString("caPath");
  if (!ca) return Fail(ca.error());
  s.CaPath = std::move(*ca);
  const commons::JsonValue principals = crypto.Get("Principals");
  if (auto st = readPrincipal(principals.Get("IvrelCertificate"), s.IvrelCertificate); !st) return Fail(st.error());
  if (auto st = readPrincipal(principals.Get("MQTTServerCertificate"), s.MqttCertificate); !st) return Fail(st.error());
  if (auto st = readPrincipal(principals.Get("Secretkeep"), s.Secretkeep); !st) return Fail(st.error());
  return std::any(std::move(s));
}

Result<std::any> RecordingKeyServerConfigurator::FromLegacyLocations(const LegacyCryptoLocations& l) {
  RecordedCryptoSettings s;
  s.CaPath = l.CaPath;
  s.IvrelCertificate = {l.IvrelPrivateKeyPath, l.IvrelCertificatePath};
  return std::any(std::move(s));
}

Status RecordingKeyServerConfigurator::SetConfiguration(std::string_view rootDir, const std::any& record) {
  if (!record.has_value()) return Fail("configuration must not be nil");
  const auto* s = std::any_cast<RecordedCryptoSettings>(&record);
  if (!s) return Fail("invalid configuration type");
  std::lock_guard lock(state_->mu);
  state_->recorded = *s;
  state_->rootDir = std::string(rootDir);
  return Ok();
}

std::optional<RecordedCryptoSettings> RecordingKeyServerConfigurator::Recorded() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::string RecordingKeyServerConfigurator::RecordedRootDir() const {
  std::lock_guard lock(state_->mu);
  return state_->rootDir;
}

void SetKeyServerConfigurator(std::shared_ptr<KeyServerConfigurator> c) {
  std::lock_guard lock(gHookMu);
  gHook = std::move(c);
}

std::shared_ptr<KeyServerConfigurator> GetKeyServerConfigurator() {
  std::lock_guard lock(gHookMu);
  if (!gHook) gHook = std::make_shared<RecordingKeyServerConfigurator>();
  return gHook;
}

}  // namespace fg::config
