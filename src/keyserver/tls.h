#pragma once
// The TLS client configurations towards the device cloud, built from security principals, and
// the fingerprint of the core's certificate. Each call loads the key and certificates afresh, so
// a changed certificate is picked up by calling again. Over the daemon's own loader the key may
// be on a token; over the remote loader of Sysparts every handshake signature is made by the
// daemon.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "httpclient/httpclient.h"
#include "keyserver/principal.h"

namespace fg::keyserver {

inline constexpr std::string_view kMqttAlpn = "x-zthn-mqtt-ca";
inline constexpr std::string_view kHttpAlpn = "x-zthn-http-ca";

// Trusts the CA principal's certificates (those that do not parse are left out) and presents
// the certificate principal's chain with its key.
Result<std::shared_ptr<const httpclient::TlsConfig>> GenerateTLSConfig(const SecurityObjectResolverLoader& loader,
                                                                      std::string_view caPrincipal,
                                                                      std::string_view certPrincipal);
// "RootCACertificate" and "IvrelCertificate" with ALPN "x-zthn-mqtt-ca"; when
// ZANTH_IVREL_MQTT_ENDPOINT is set (even empty), its text before the first ":" is the server name.
Result<std::shared_ptr<const httpclient::TlsConfig>> GenerateIvrelMqttTLSConfig(const SecurityObjectResolverLoader& loader);
// The same with ALPN "x-zthn-http-ca" and never a server name.
Result<std::shared_ptr<const httpclient::TlsConfig>> GenerateIvrelHttpTLSConfig(const SecurityObjectResolverLoader& loader);

// SHA-256 of the DER bytes of the first certificate of "IvrelCertificate", 64 lower-case hex
// characters.
Result<std::string> GetIvrelCertFingerprint(const SecurityObjectResolverLoader& loader);

}  // namespace fg::keyserver
