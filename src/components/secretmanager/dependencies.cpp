/*
 * Turns the group's access policies into authorization permissions and builds the two-way lookup
 * between secret names and ZRNs. Both work from lists handed in whole. The lookup fills its two
 * maps in the constructor and is shared through a pointer to const, so requests read it without
 * changing it.
 */
#include "components/secretmanager/dependencies.h"

namespace fg::components::secretmanager {
namespace {

class secretNameZrnStore final : public ISecretNameZrnStore {
 public:
  explicit secretNameZrnStore(const std::vector<secrets::vault::SecretMetadata>& list) {
    // If two entries share a name, the later ZRN wins in the name map, while both ZRNs still lead
    // back to that name.
    for (const auto& m : list) {
      nameToZrnMap_[m.Name] = m.Zrn;
      zrnToNameMap_[m.Zrn] = m.Name;
    }
  }
  Result<std::string> GetZrnByName(const std::string& name) const override { return get(nameToZrnMap_, name); }
  Result<std::string> GetNameByZrn(const std::string& zrn) const override { return get(zrnToNameMap_, zrn); }

 private:
  static Result<std::string> get(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return Failf("cannot find val for key: {}", key);
    return it->second;
  }
  std::map<std::string, std::string> nameToZrnMap_;
  std::map<std::string, std::string> zrnToNameMap_;
};

}  // namespace

Result<authz::Permissions> CreateAuthZPoliciesFromCliqueDefinition(
    const std::vector<group::model::LumoDefinition>& functions, const group::model::ResourceRegistry& registry) {
  authz::Permissions out;
  for (const auto& f : functions) {
    const auto& policies = f.GetEnvironment().ResourceAccessPolicies;
    if (!policies) continue;
    authz::Resources zrns;
    for (const auto& p : *policies) {
      auto r = registry.Get(p.ResourceId);
      if (!r) return Fail(r.error());
      if (r->Type == group::model::kSecretkeepSecret) zrns.push_back(r->Data.ZRN);
    }
    // This assigns rather than appends: if two definitions carry the same function ZRN, the later
    // one that has secrets replaces the earlier list.
    if (!zrns.empty()) out[f.FunctionZrn][std::string(kGetSecretValueAction)] = std::move(zrns);
  }
  return out;
}

std::shared_ptr<const ISecretNameZrnStore> NewSecretNameZrnStore(
    const std::vector<secrets::vault::SecretMetadata>& metadata) {
  return std::make_shared<secretNameZrnStore>(metadata);
}

}  // namespace fg::components::secretmanager
