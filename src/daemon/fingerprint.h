#pragma once
// The fingerprint of the core's device certificate, as the function registry asks for it.
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::daemon {

// SHA-256 of the first certificate's DER bytes in the PEM file, as 64 lower-case hex digits.
Result<std::string> CertificateFingerprint(const std::string& pemPath);

// The path of a configured location: "file://" removed, a relative path joined under rootDir.
std::string LocationPath(std::string_view location, std::string_view rootDir);

// The fingerprint of the certificate the configuration names for "IvrelCertificate".
Result<std::string> GetIvrelCertFingerprint();

}  // namespace fg::daemon
