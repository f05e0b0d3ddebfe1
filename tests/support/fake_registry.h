#pragma once
// The function registry for tests: a table of function records the test fills, the group that
// Reload makes current (when the test sets one), a record of each reload for tests that follow
// the order of steps across fakes, and the group's settings (by default a group of plain
// processes run as root, with no time-outs of its own). In fg_testing_registry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "registry/registry.h"

namespace fg::testing {

class FakeRegistry final : public registry::Registry {
 public:
  // record, when set, hears "registry.Reload" on every reload.
  explicit FakeRegistry(std::function<void(std::string)> record = {}) : record_(std::move(record)) {}

  // Adds the record, or replaces the one of the same function in its place.
  void Put(registry::FunctionConfig c) {
    std::lock_guard lk(mu_);
    for (auto& have : current_) {
      if (have.FunctionZrn == c.FunctionZrn) {
        have = std::move(c);
        return;
      }
    }
    current_.push_back(std::move(c));
  }
  void Remove(const std::string& zrn) {
    std::lock_guard lk(mu_);
    std::erase_if(current_, [&](const registry::FunctionConfig& c) { return c.FunctionZrn == zrn; });
  }
  // The deployed group: Reload makes it current. Without one, Reload keeps what is held.
  void SetDeployed(std::vector<registry::FunctionConfig> group, bool empty = false) {
    std::lock_guard lk(mu_);
    deployed_ = std::move(group);
    deployedEmpty_ = empty;
  }
  // What the registry holds as if it had been built from that group.
  void SetLoaded(std::vector<registry::FunctionConfig> group, bool empty = false) {
    std::lock_guard lk(mu_);
    current_ = std::move(group);
    empty_ = empty;
  }
  // The group's default user and group; none is unset.
  void SetDefaultUser(std::optional<uint32_t> uid, std::optional<uint32_t> gid) {
    std::lock_guard lk(mu_);
    uid_ = uid;
    gid_ = gid;
  }
  void SetIsolationModes(std::set<registry::IsolationMode> modes) {
    std::lock_guard lk(mu_);
    modes_ = std::move(modes);
  }
  void SetInitTimeouts(std::chrono::milliseconds canary, std::chrono::milliseconds system) {
    std::lock_guard lk(mu_);
    canaryInit_ = canary;
    systemInit_ = system;
  }
  void FailReload(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    reloadError_ = std::move(e);
  }

  Status Reload() override {
    if (record_) record_("registry.Reload");
    std::lock_guard lk(mu_);
    if (reloadError_) return Fail(*reloadError_);
    if (deployed_) {
      current_ = *deployed_;
      empty_ = deployedEmpty_;
    }
    return Ok();
  }
  bool IsEmpty() const override {
    std::lock_guard lk(mu_);
    return empty_;
  }
  Result<registry::FunctionConfig> GetConfiguration(std::string_view zrn) const override {
    std::lock_guard lk(mu_);
    for (const auto& c : current_) {
      if (c.FunctionZrn == zrn) return c;
    }
    return Fail(registry::FunctionNotFoundErr(zrn));
  }
  std::vector<registry::FunctionConfig> GetLumos(registry::PriorityType priority,
                                                 registry::PinnedType pinned) const override {
    std::lock_guard lk(mu_);
    std::vector<registry::FunctionConfig> out;
    for (const auto& c : current_) {
      const bool prioOk = priority == registry::kAllPriority || (priority == registry::kSystemPriority) == (c.Priority == 0);
      const bool pinOk = pinned == registry::kAllPinned || (pinned == registry::kPinned) == c.Pinned;
      if (prioOk && pinOk) out.push_back(c);
    }
    return out;
  }
  std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const override {
    return {std::string(name), false};
  }

  std::chrono::milliseconds CanaryLumoInitTimeout() const override {
    std::lock_guard lk(mu_);
    return canaryInit_;
  }
  std::vector<registry::FunctionExecutionConfig> GetAllExecutionConfigs() const override { return {}; }
  std::optional<uint32_t> GroupDefaultGid() const override {
    std::lock_guard lk(mu_);
    return gid_;
  }
  std::optional<uint32_t> GroupDefaultUid() const override {
    std::lock_guard lk(mu_);
    return uid_;
  }
  std::set<registry::IsolationMode> IsolationModes() const override {
    std::lock_guard lk(mu_);
    return modes_;
  }
  std::chrono::milliseconds SystemLumoInitTimeout() const override {
    std::lock_guard lk(mu_);
    return systemInit_;
  }

 private:
  const std::function<void(std::string)> record_;
  mutable std::mutex mu_;
  std::vector<registry::FunctionConfig> current_;
  std::optional<std::vector<registry::FunctionConfig>> deployed_;
  bool deployedEmpty_ = false, empty_ = false;
  std::optional<Error> reloadError_;
  std::optional<uint32_t> uid_ = 0, gid_ = 0;
  std::set<registry::IsolationMode> modes_ = {registry::kNoContainer};
  std::chrono::milliseconds canaryInit_{}, systemInit_{};
};

}  // namespace fg::testing
