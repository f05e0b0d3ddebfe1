/*
 * Turns named principals into client TLS configurations, and hashes one principal's certificate.
 * The configuration functions all go through tlsOptions, which resolves both names, checks that
 * the needed paths are set and only then loads the material; the Ivrel pair adds ALPN and, for
 * MQTT, perhaps a server name before NewTlsConfig. No state is kept here between calls, and the
 * first failure is returned at once.
 */
#include "keyserver/tls.h"

#include <cstdlib>

#include "commons/sha256.h"
#include "keyserver/errors.h"

namespace fg::keyserver {

namespace {

// The CA principal needs just a certificate path, while the client principal needs a key path as
// well. A missing principal and an unset path give different error codes, and both are ruled out
// before anything is loaded.
Result<httpclient::TlsOptions> tlsOptions(const SecurityObjectResolverLoader& loader, std::string_view caName,
                                         std::string_view certName) {
  auto ca = loader.GetPrincipalByName(caName);
  auto cert = loader.GetPrincipalByName(certName);
  if (!ca || !cert) return Fail(KsError(kErrPrincipalNotFound, "unable to load the principals by name"));
  if (ca->CertificatePath.empty() || cert->PrivateKeyPath.empty() || cert->CertificatePath.empty())
    return Fail(KsError(kErrPrincipalNotConfigured,
                        fmt::format("one or more security objects are not configured for the principal combination ({}, {})",
                                    caName, certName)));
  auto caChain = loader.LoadCertificate(ca->CertificatePath);
  if (!caChain) return Fail(caChain.error());
  auto key = loader.LoadKey(cert->PrivateKeyPath);
  if (!key) return Fail(key.error());
  auto chain = loader.LoadCertificate(cert->CertificatePath);
  if (!chain) return Fail(chain.error());
  httpclient::TlsOptions o;
  o.caDer = std::move(caChain->Certificate);
  o.certDer = std::move(chain->Certificate);
  o.key = std::move(*key);
  return o;
}

Result<std::shared_ptr<const httpclient::TlsConfig>> ivrel(const SecurityObjectResolverLoader& loader,
                                                          std::string_view alpn, bool mqtt) {
  auto o = tlsOptions(loader, kRootCACertificate, kIvrelCertificate);
  if (!o) return Fail(o.error());
  o->alpn = {std::string(alpn)};
  if (mqtt) {
    // Without the variable serverName keeps its default. "host:8883" gives "host"; with no colon,
    // find returns npos and substr keeps the whole text.
    if (const char* endpoint = std::getenv("ZANTH_IVREL_MQTT_ENDPOINT")) {
      const std::string_view e(endpoint);
      o->serverName = std::string(e.substr(0, e.find(':')));
    }
  }
  return httpclient::NewTlsConfig(*o);
}

}  // namespace

Result<std::shared_ptr<const httpclient::TlsConfig>> GenerateTLSConfig(const SecurityObjectResolverLoader& loader,
                                                                      std::string_view caPrincipal,
                                                                      std::string_view certPrincipal) {
  auto o = tlsOptions(loader, caPrincipal, certPrincipal);
  if (!o) return Fail(o.error());
  return httpclient::NewTlsConfig(*o);
}

Result<std::shared_ptr<const httpclient::TlsConfig>> GenerateIvrelMqttTLSConfig(const SecurityObjectResolverLoader& loader) {
  return ivrel(loader, kMqttAlpn, true);
}

Result<std::shared_ptr<const httpclient::TlsConfig>> GenerateIvrelHttpTLSConfig(const SecurityObjectResolverLoader& loader) {
  return ivrel(loader, kHttpAlpn, false);
}

// Looks the principal up directly instead of through tlsOptions, so neither a private key nor the
// root CA has to be configured.
Result<std::string> GetIvrelCertFingerprint(const SecurityObjectResolverLoader& loader) {
  auto p = loader.GetPrincipalByName(kIvrelCertificate);
  auto chain = loader.LoadCertificate(p ? p->CertificatePath : std::string());
  if (!chain) return Fail(Error::WithCause("Unable to load certificate, cannot compute hash: " + chain.error().Message(), chain.error()));
  // Must come before front(), which is undefined on an empty chain.
  if (chain->Certificate.empty()) return Fail("Unable to load certificate, cannot compute hash");
  if (chain->Certificate.front().empty()) return Fail("failed to read the certificate, certificate is of zero length");
  // Covers the first certificate alone: replacing a later one in the chain leaves the fingerprint
  // unchanged.
  return commons::Sha256Hex(chain->Certificate.front());
}

}  // namespace fg::keyserver
