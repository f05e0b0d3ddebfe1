/*
 * Lets the IPC service read a shared, read-only registry through its own interface. Calls go
 * straight to the registry; only the priority and pinned arguments and the list of execution
 * identities are converted on the way.
 */
#include "ipc/service_registry.h"

#include <utility>

#include "registry/registry.h"

namespace fg::ipc {

namespace {


class RegistryView final : public ServiceRegistry {
 public:
  explicit RegistryView(std::shared_ptr<const registry::Registry> r) : r_(std::move(r)) {}

  std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const override {
    // The casts carry the bare numeric value across, so the enumerators on both sides must keep
    // equal values: renumbering one side still compiles but selects other functions.
    return r_->GetLumos(static_cast<registry::PriorityType>(priority), static_cast<registry::PinnedType>(pinned));
  }

  Result<std::shared_ptr<const FunctionConfig>> GetConfiguration(std::string_view functionZrn) const override {
    return r_->GetSharedConfiguration(functionZrn);
  }

  std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const override {
    return r_->ResolveAliasToFunctionZrn(name);
  }

  std::vector<ExecutionIdentity> GetAllExecutionConfigs() const override {
    std::vector<ExecutionIdentity> out;
    // Only the isolation mode and the uid leave the registry here.
    for (const auto& e : r_->GetAllExecutionConfigs()) out.push_back(ExecutionIdentity{e.IsolationMode, e.RunAs.Uid});
    return out;
  }

 private:
  std::shared_ptr<const registry::Registry> r_;
};

}  // namespace

std::shared_ptr<ServiceRegistry> NewServiceRegistry(std::shared_ptr<const registry::Registry> registry) {
  return std::make_shared<RegistryView>(std::move(registry));
}

}  // namespace fg::ipc
