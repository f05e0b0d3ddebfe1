#pragma once
// What the secret manager decides with: the group's resource access policies turned into
// permissions ("Secretkeep:GetSecretValue" on secret ZRNs), and the names and ZRNs of the
// secrets the vault held when the component started.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/error.h"
#include "group/model/model.h"
#include "authz/authz.h"
#include "secrets/vault/records.h"

namespace fg::components::secretmanager {

inline constexpr std::string_view kGetSecretValueAction = "Secretkeep:GetSecretValue";

// For each function with at least one "SECRETKEEP_SECRET" resource in its access policies:
// function ZRN -> {action: the secrets' ZRNs in policy order}. A policy naming a resource the
// registry lacks fails with the registry's error.
Result<authz::Permissions> CreateAuthZPoliciesFromCliqueDefinition(
    const std::vector<group::model::LumoDefinition>& functions, const group::model::ResourceRegistry& registry);

class ISecretNameZrnStore {
 public:
  virtual ~ISecretNameZrnStore() = default;
  // "cannot find val for key: <key>" when absent.
  virtual Result<std::string> GetZrnByName(const std::string& name) const = 0;
  virtual Result<std::string> GetNameByZrn(const std::string& zrn) const = 0;
};

// Built once; read-only afterwards.
std::shared_ptr<const ISecretNameZrnStore> NewSecretNameZrnStore(
    const std::vector<secrets::vault::SecretMetadata>& metadata);

}  // namespace fg::components::secretmanager
