/*
 * Parses and checks the crypto configuration, then serves private keys and certificate chains by
 * URI. A record made by ConfigureFromNewSchema or FromLegacyLocations goes to SetConfiguration,
 * which checks it, anchors the file locations in a copy and publishes that copy under a mutex. A
 * load then branches on the URI prefix: file locations are read and decoded as PEM, while
 * "pkcs11:" keys go through one process-wide shim that every loader shares. Principal lookups and
 * "pkcs11:" key loads need SetConfiguration first; file loads do not.
 */
#include "keyserver/loader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "commons/file.h"
#include "commons/json_record.h"
#include "config/key_server.h"
#include "keyserver/errors.h"
#include "keyserver/file_key.h"
#include "keyserver/pem.h"
#include "keyserver/pkcs11_shim_internal.h"

namespace fg::keyserver {

namespace {

using commons::Field;
using commons::JsonField;
using commons::JsonRecord;

constexpr std::string_view kFilePrefix = "file://";
constexpr std::string_view kPkcs11Prefix = "pkcs11:";

// The tables run from the innermost record outwards, because an entry for a nested member refers
// to the record built from the table before it. The JSON name and the member name may differ:
// "MQTTServerCertificate" fills MqttCertificate and "SlotUserPin" fills SlotPin.
constexpr JsonField kPrincipalFields[] = {
    Field<&SecurityPrincipal::PrivateKeyPath>("PrivateKeyPath"),
    Field<&SecurityPrincipal::CertificatePath>("CertificatePath"),
};
constexpr JsonRecord<SecurityPrincipal> kPrincipal{kPrincipalFields};
constexpr JsonField kPrincipalsFields[] = {
    Field<&SecurityPrincipals::IvrelCertificate>("IvrelCertificate", kPrincipal),
    Field<&SecurityPrincipals::MqttCertificate>("MQTTServerCertificate", kPrincipal),
    Field<&SecurityPrincipals::Secretkeep>("Secretkeep", kPrincipal),
};
constexpr JsonRecord<SecurityPrincipals> kPrincipals{kPrincipalsFields};
constexpr JsonField kPkcs11Fields[] = {
    Field<&Pkcs11Config::OpenSSLEngine>("OpenSSLEngine"),
    Field<&Pkcs11Config::P11Provider>("P11Provider"),
    Field<&Pkcs11Config::SlotLabel>("SlotLabel"),
    Field<&Pkcs11Config::SlotPin>("SlotUserPin"),
};
constexpr JsonRecord<Pkcs11Config> kPkcs11{kPkcs11Fields};
constexpr JsonField kCryptoFields[] = {
    Field<&CryptoConfig::CaPath>("caPath"),
    Field<&CryptoConfig::Pkcs11>("PKCS11", kPkcs11),
    Field<&CryptoConfig::Principals>("Principals", kPrincipals),
};
constexpr JsonRecord<CryptoConfig> kCrypto{kCryptoFields};
constexpr JsonField kTopFields[] = {Field<&CryptoTopLevelConfig::Crypto>("crypto", kCrypto)};
constexpr JsonRecord<CryptoTopLevelConfig> kTop{kTopFields};

Error invalidConfig(std::string_view m) { return KsError(kErrInvalidConfiguration, m); }

// file://<relative> becomes file://<root>/<relative>; everything else stays as it is.
void resolve(std::string& location, std::string_view root) {
  if (!location.starts_with(kFilePrefix) || location.starts_with("file:///")) return;
  location = std::string(kFilePrefix) + std::string(root) + "/" + location.substr(kFilePrefix.size());
}

// The value 0 to 15 of a hex digit in either case, or -1, which percentDecode takes as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as for a URL path segment; a malformed escape gives an empty text.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text. In "a%2" the escape starts at 1, and 1 + 2 equals the
    // size 3, so the whole result is dropped rather than returned in part.
    if (i + 2 >= s.size()) return {};
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return {};
    // The shift binds tighter than the or, so "%2F" gives 2 << 4 | 15 = 47, a slash. The step of 2
    // below plus the loop's own increment passes the escape.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// The location as it may be shown in a log line or an error: a PIN written into a "pkcs11:" URI
// ("pin-value=", which this loader does not use) is masked.
std::string shown(std::string_view uri) {
  constexpr std::string_view kPin = "pin-value=";
  std::string out;
  size_t from = 0;
  // Each round copies up to and including "pin-value=" and puts "***" for the value, so repeated
  // PINs are masked too: "pkcs11:object=k;pin-value=1234;type=private" is shown as
  // "pkcs11:object=k;pin-value=***;type=private".
  for (size_t at; (at = uri.find(kPin, from)) != std::string_view::npos;) {
    const size_t value = at + kPin.size();
    // When the PIN is the last part, find_first_of returns npos; the minimum turns that into the
    // end of the text, which keeps the final substr in range.
    const size_t end = std::min(uri.find_first_of(";&?", value), uri.size());
    out.append(uri.substr(from, value - from)).append("***");
    from = end;
  }
  out.append(uri.substr(from));
  return out;
}

// ---- the PKCS#11 shim ---------------------------------------------------------------------------

struct shimState {
  // Guards both fields below. It is held while Configure runs, so threads racing for the first
  // token key wait for a single outcome.
  std::mutex mu;
  std::shared_ptr<Pkcs11Shim> shim;
  std::optional<Status> configured;  // the remembered outcome of the one Configure
};

// Never destroyed: a token context finalized by static destruction at exit could run after
// the provider library has torn itself down.
shimState& shims() {
  static shimState* s = new shimState;
  return *s;
}

// The configured shim, configuring it on first use.
Result<std::shared_ptr<Pkcs11Shim>> configuredShim(const Pkcs11Config& settings) {
  shimState& s = shims();
  std::lock_guard lock(s.mu);
  if (!s.shim) s.shim = NewTokenPkcs11Shim();
  // A failure is remembered just like a success: later loads get the same error without another
  // attempt, and their settings are not looked at, until SetPkcs11Shim clears the outcome.
  if (!s.configured) s.configured = s.shim->Configure(settings);
  if (!*s.configured) return Fail(s.configured->error());
  // The caller gets its own reference, so the shim stays alive for a search made after the lock is
  // released, even if SetPkcs11Shim replaces it meanwhile.
  return s.shim;
}

// ---- the loader --------------------------------------------------------------------------------

class defaultSecurityObjectLoader final : public KeysteadSecurityObjectLoader {
 public:
  explicit defaultSecurityObjectLoader(std::shared_ptr<KSLogger> log) : log_(std::move(log)) {}

  std::optional<SecurityPrincipal> GetPrincipalByName(std::string_view name) const override {
    // An unconfigured loader and an unknown name both end in nullopt, so a caller cannot tell them
    // apart from the result.
    auto c = current();
    if (!c) return std::nullopt;
    const SecurityPrincipals& p = c->Crypto.Principals;
    if (name == kIvrelCertificate) return p.IvrelCertificate;
    if (name == kMqttCertificate) return p.MqttCertificate;
    if (name == kSecretkeepKey) return p.Secretkeep;
    // The root CA is only a certificate, so it is presented as a principal with an empty key path.
    if (name == kRootCACertificate) return SecurityPrincipal{"", c->Crypto.CaPath};
    return std::nullopt;
  }

  Result<CertificateChain> LoadCertificate(std::string_view uri) const override {
    auto r = loadCertificate(uri);
    KsLogf(log_.get(), 3, "Requested certificate load [{}] with error: [{}]", shown(uri), r ? "<nil>" : r.error().Message());
    return r;
  }

  Result<std::shared_ptr<const PrivateKey>> LoadKey(std::string_view uri) const override {
    auto r = loadKey(uri);
    KsLogf(log_.get(), 3, "Requested key load [{}] with error: [{}]", shown(uri), r ? "<nil>" : r.error().Message());
    return r;
  }

  Status SetConfiguration(std::string_view rootDir, const std::any& configuration) override {
    if (!configuration.has_value()) return Fail(invalidConfig("configuration must not be nil"));
    // The pointer form of any_cast yields null for a different type instead of throwing. The match
    // is exact, so the std::any has to hold a CryptoTopLevelConfig by value.
    const auto* given = std::any_cast<CryptoTopLevelConfig>(&configuration);
    if (!given) return Fail(invalidConfig("invalid configuration type"));
    // The checks come before anything is stored, so a refused record leaves the previous
    // configuration in force.
    if (auto st = BasicSanity(*given); !st) return st;
    auto c = std::make_shared<CryptoTopLevelConfig>(*given);
    // Every file location of a principal is anchored at the root, never at the working
    // directory of whoever happens to load it.
    SecurityPrincipals& p = c->Crypto.Principals;
    for (std::string* l : {&p.MqttCertificate.PrivateKeyPath, &p.IvrelCertificate.PrivateKeyPath,
                           &p.IvrelCertificate.CertificatePath, &p.Secretkeep.PrivateKeyPath, &c->Crypto.CaPath,
                           &p.MqttCertificate.CertificatePath, &p.Secretkeep.CertificatePath})
      resolve(*l, rootDir);
    // Only the pointer swap needs the lock. A reader that already took the old record through
    // current() keeps it whole until it lets go.
    std::lock_guard lock(mu_);
    config_ = std::move(c);
    return Ok();
  }

 private:
  std::shared_ptr<const CryptoTopLevelConfig> current() const {
    std::lock_guard lock(mu_);
    return config_;
  }

  Result<CertificateChain> loadCertificate(std::string_view uri) const {
    if (uri.empty()) return Fail(KsError(kErrInvalidArguments, "invalid arguments"));
    if (uri.starts_with(kPkcs11Prefix))
      return Fail(KsError(kErrUnsupportedObjectType, fmt::format("security object loader for {} does not support loading certificates", shown(uri))));
    if (!uri.starts_with(kFilePrefix)) return Fail(KsError(kErrUnknownURIScheme, fmt::format("no handlers matched for path: {}", shown(uri))));
    return loadCertificateFromFile(uri);
  }

  Result<std::shared_ptr<const PrivateKey>> loadKey(std::string_view uri) const {
    if (uri.empty()) return Fail(KsError(kErrInvalidArguments, "empty key path"));
    if (uri.starts_with(kFilePrefix)) return loadKeyFromFile(uri);
    if (uri.starts_with(kPkcs11Prefix)) return loadKeyFromPKCS11(uri);
    return Fail(KsError(kErrUnknownURIScheme, fmt::format("no handlers matched for path: {}", shown(uri))));
  }

  static Result<std::string> readLocation(std::string_view uri) {
    const std::string_view path = uri.substr(kFilePrefix.size());
    if (path.empty()) return Fail(KsError(kErrInvalidArguments, fmt::format("invalid file path: {}", uri)));
    return commons::ReadFile(std::string(path));
  }

  static Result<std::shared_ptr<const PrivateKey>> loadKeyFromFile(std::string_view uri) {
    auto pem = readLocation(uri);
    if (!pem) return Fail(pem.error());
    auto key = ParsePrivateKeyPem(*pem);
    // The text holds the private key, so the buffer is wiped before it is freed. This comes before
    // any look at the parse result and so also covers a failed parse. A plain memset could be
    // optimized away here.
    OPENSSL_cleanse(pem->data(), pem->size());
    return key;
  }

  static Result<CertificateChain> loadCertificateFromFile(std::string_view uri) {
    auto pem = readLocation(uri);
    if (!pem) return Fail(pem.error());
    const std::string_view path = uri.substr(kFilePrefix.size());
    CertificateChain chain;
    // A view into *pem that NextPemBlock moves forward, so pem has to stay alive and unchanged for
    // the whole loop.
    std::string_view rest = *pem;
    while (auto block = NextPemBlock(rest)) {
      // One block of another type, such as a private key stored beside the certificates, fails the
      // whole load. Otherwise the chain keeps the order of the file.
      if (block->Type != "CERTIFICATE")
        return Fail(KsError(kErrUnsupportedObjectType, fmt::format("{}: unexpected type: {}", path, block->Type)));
      chain.Certificate.push_back(std::move(block->Bytes));
    }
    if (chain.Certificate.empty()) return Fail(KsError(kErrUnsupportedObjectType, fmt::format("no certificates in {}", path)));
    return chain;
  }

  Result<std::shared_ptr<const PrivateKey>> loadKeyFromPKCS11(std::string_view uri) const {
    auto c = current();
    if (!c) return Fail(invalidConfig("PKCS11 loader requires configuration"));
    // The token is configured before the URI is examined, so a configuration error is reported
    // ahead of a malformed URI.
    auto shim = configuredShim(c->Crypto.Pkcs11);
    if (!shim) return Fail(shim.error());
    Pkcs11Uri u = ParsePkcsUri(uri);
    if (u.type && *u.type != "private")
      return Fail(KsError(kErrPKCS11InvalidObject, fmt::format("PKCS object type must be private: {}", shown(uri))));
    // The two presence flags are equal when both or neither are given, which are the two cases to
    // refuse. An empty "id=" counts as given.
    if (u.id.has_value() == u.label.has_value())
      return Fail(KsError(kErrPKCS11InvalidObject,
                          fmt::format("either PKCS object id or label must be defined, but not both or none: {}", shown(uri))));
    return (*shim)->FindKeyPair(u.id, u.label);
  }

  const std::shared_ptr<KSLogger> log_;
  mutable std::mutex mu_;
  // Null until the first successful SetConfiguration. The record is replaced as a whole and never
  // edited after publication, so readers need the lock only to copy the pointer.
  std::shared_ptr<const CryptoTopLevelConfig> config_;
};

class keyServerConfigurator final : public config::KeyServerConfigurator {
 public:
  explicit keyServerConfigurator(std::shared_ptr<KeysteadSecurityObjectLoader> l) : loader_(std::move(l)) {}
  Result<std::any> ConfigureFromNewSchema(std::string_view document) override {
    return keyserver::ConfigureFromNewSchema(document);
  }
  Result<std::any> FromLegacyLocations(const config::LegacyCryptoLocations& l) override {
    // Only the CA path and one principal have legacy locations. P11Provider therefore stays empty,
    // and BasicSanity will refuse a "pkcs11:" key path that arrives this way.
    CryptoTopLevelConfig c;
    c.Crypto.CaPath = l.CaPath;
    c.Crypto.Principals.IvrelCertificate = {l.IvrelPrivateKeyPath, l.IvrelCertificatePath};
    return std::any(std::move(c));
  }
  Status SetConfiguration(std::string_view rootDir, const std::any& record) override {
    return loader_->SetConfiguration(rootDir, record);
  }

 private:
  std::shared_ptr<KeysteadSecurityObjectLoader> loader_;
};

}  // namespace

Result<std::any> ConfigureFromNewSchema(std::string_view document) {
  auto c = commons::ParseJson(document, kTop);
  if (!c) return Fail(c.error());
  // SetConfiguration casts to exactly this type. Parsing does not run BasicSanity; that happens
  // when the record is set.
  return std::any(std::move(*c));
}

Status BasicSanity(const CryptoTopLevelConfig& config) {
  const CryptoConfig& c = config.Crypto;
  const SecurityPrincipals& p = c.Principals;
  if (c.CaPath.empty()) return Fail(invalidConfig("CaPath cannot remain empty"));
  // The label is what selects the token, so a provider without one could not be used. Without a
  // provider the other PKCS#11 fields are not checked.
  if (!c.Pkcs11.P11Provider.empty() && c.Pkcs11.SlotLabel.empty())
    return Fail(invalidConfig("SlotLabel cannot remain empty if PKCS provider is configured"));
  if (p.IvrelCertificate.PrivateKeyPath.empty()) return Fail(invalidConfig("IvrelCertificate.PrivateKeyPath must be set"));
  if (p.IvrelCertificate.CertificatePath.empty()) return Fail(invalidConfig("IvrelCertificate.CertificatePath must be set"));
  // Refuses the mismatch when the configuration is set instead of at the first key load.
  if (c.Pkcs11.P11Provider.empty() && p.IvrelCertificate.PrivateKeyPath.starts_with(kPkcs11Prefix))
    return Fail(invalidConfig("IvrelCertificate key configured with PKCS11, but PKCS11 keystore is not configured"));
  if (c.Pkcs11.P11Provider.empty() && p.MqttCertificate.PrivateKeyPath.starts_with(kPkcs11Prefix))
    return Fail(invalidConfig("MqttCertificate key configured with PKCS11, but PKCS11 keystore is not configured"));
  return Ok();
}

std::shared_ptr<KeysteadSecurityObjectLoader> NewSecurityObjectLoader(std::shared_ptr<KSLogger> log) {
  return std::make_shared<defaultSecurityObjectLoader>(std::move(log));
}

void SetPkcs11Shim(std::shared_ptr<Pkcs11Shim> shim) {
  shimState& s = shims();
  std::lock_guard lock(s.mu);
  s.shim = std::move(shim);
  // Without this the new shim would be returned as configured on the strength of its predecessor's
  // outcome. A null shim makes the next token load create the default one.
  s.configured.reset();
}

Pkcs11Uri ParsePkcsUri(std::string_view uri) {
  Pkcs11Uri out;
  if (!uri.starts_with(kPkcs11Prefix)) return out;
  std::string_view rest = uri.substr(kPkcs11Prefix.size());
  while (true) {
    const auto semi = rest.find(';');
    // For the last attribute semi is npos, and substr then takes all that remains.
    const std::string_view attr = rest.substr(0, semi);
    const auto eq = attr.find('=');
    if (eq != std::string_view::npos) {
      // The split is at the first "=", so a value may contain more of them: "object=a=b" gives the
      // label "a=b".
      const std::string_view name = attr.substr(0, eq), value = attr.substr(eq + 1);
      // The first occurrence of each attribute counts.
      if (name == "object" && !out.label) out.label = percentDecode(value);
      if (name == "id" && !out.id) out.id = percentDecode(value);
      // Unlike the other two, the type is kept as written, without percent-decoding.
      if (name == "type" && !out.type) out.type = std::string(value);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::shared_ptr<config::KeyServerConfigurator> NewKeyServerConfigurator(
    std::shared_ptr<KeysteadSecurityObjectLoader> loader) {
  return std::make_shared<keyServerConfigurator>(std::move(loader));
}

}  // namespace fg::keyserver
