#include "support/fake_key_loader.h"

#include <utility>

#include "keyserver/loader.h"

namespace fg::testing {

FakeKeyLoader::FakeKeyLoader() : behind_(keyserver::NewSecurityObjectLoader()), plainPaths_(true) {}

FakeKeyLoader::FakeKeyLoader(std::shared_ptr<const keyserver::SecurityObjectResolverLoader> behind)
    : behind_(std::move(behind)), plainPaths_(false) {}

std::optional<keyserver::SecurityPrincipal> FakeKeyLoader::GetPrincipalByName(std::string_view name) const {
  if (auto it = principals.find(name); it != principals.end()) return it->second;
  if (anyName) return keyserver::SecurityPrincipal{std::string(name), std::string(name)};
  // The loader behind is not asked here: without anyName, a name outside the table is unknown.
  if (plainPaths_) return std::nullopt;
  return behind_->GetPrincipalByName(name);
}

Result<keyserver::CertificateChain> FakeKeyLoader::LoadCertificate(std::string_view uri) const {
  return behind_->LoadCertificate(plainPaths_ ? "file://" + std::string(uri) : std::string(uri));
}

FakeKeyLoader::Key FakeKeyLoader::LoadKey(std::string_view uri) const {
  // Counted first, so failing and fixed answers count too.
  ++keyLoads;
  if (auto it = failingKeys.find(uri); it != failingKeys.end()) return Fail(it->second);
  if (key) return *key;
  return behind_->LoadKey(plainPaths_ ? "file://" + std::string(uri) : std::string(uri));
}

}  // namespace fg::testing
