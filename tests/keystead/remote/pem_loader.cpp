#include "keystead/remote/pem_loader.h"

#include "keystead/core/file_key.h"
#include "keystead/core/loader.h"
#include "support/child_program.h"

namespace fg::keystead::testing {

namespace {

// The daemon's own loader reads the files; only the principal table is this test's.
const KeysteadSecurityObjectLoader& files() {
  static const auto loader = NewSecurityObjectLoader();
  return *loader;
}

}  // namespace

Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem) { return ParsePrivateKeyPem(pem); }

std::optional<SecurityPrincipal> PemFileLoader::GetPrincipalByName(std::string_view name) const {
  auto it = principals.find(name);
  if (it == principals.end()) return std::nullopt;
  return it->second;
}

Result<CertificateChain> PemFileLoader::LoadCertificate(std::string_view uri) const {
  return files().LoadCertificate("file://" + std::string(uri));
}

Result<std::shared_ptr<const PrivateKey>> PemFileLoader::LoadKey(std::string_view uri) const {
  ++keyLoads;
  return files().LoadKey("file://" + std::string(uri));
}

std::string Shell(const std::string& cmd) {
  return fg::testing::RunProgram({"/bin/sh", "-c", cmd}, {.mergeErr = false}).out;
}

}  // namespace fg::keystead::testing
