#include "daemon/fingerprint.h"

#include <cstdio>
#include <memory>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/key_server.h"

namespace fg::daemon {

std::string LocationPath(std::string_view location, std::string_view rootDir) {
  if (location.starts_with("file://")) location.remove_prefix(7);
  if (location.empty() || location.starts_with("/") || rootDir.empty()) return std::string(location);
  return fmt::format("{}/{}", rootDir, location);
}

Result<std::string> CertificateFingerprint(const std::string& pemPath) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemPath.c_str(), "re"), &std::fclose);
  if (!f) {
    return Fail(Error::Wrap("Unable to load certificate, cannot compute hash", PathError("open", pemPath, errno)));
  }
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return Fail(Error("Unable to load certificate, cannot compute hash"));
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Fail(Error("failed to read the certificate, certificate is of zero length"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return Fail(Error("Unable to load certificate, cannot compute hash"));
  std::string hex;
  hex.reserve(mdLen * 2);
  for (unsigned i = 0; i < mdLen; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<std::string> GetIvrelCertFingerprint() {
  auto rec = std::dynamic_pointer_cast<config::RecordingKeyServerConfigurator>(config::GetKeyServerConfigurator());
  if (!rec || !rec->Recorded()) return Fail(Error("Unable to load certificate, cannot compute hash"));
  const auto path = LocationPath(rec->Recorded()->IvrelCertificate.CertificatePath, rec->RecordedRootDir());
  return CertificateFingerprint(path);
}

}  // namespace fg::daemon
