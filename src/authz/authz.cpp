/*
 * Answers permission queries by exact lookup in a flat set of joined strings. Registration checks
 * the whole nested table first, then flattens it into one string per principal, action and
 * resource; a query builds its string with the same helper, so both sides agree on the layout. The
 * separator is kept out of the first two parts on both paths, which keeps the strings unambiguous.
 */
#include "authz/authz.h"

#include <fmt/format.h>

#include "commons/name_table.h"

namespace fg::authz {

namespace {

// Keys are joined with "|"; a principal or action that holds one would make two different
// triples read as the same key.
constexpr std::string_view kSep = "|";

std::string key(std::string_view principal, std::string_view action, std::string_view resource) {
  return fmt::format("{}|{}|{}", principal, action, resource);
}

// Stops at the first fault in map order; a principal with an empty action map passes and later
// adds nothing.
Status validatePolicies(const Permissions& permissions) {
  for (const auto& [principal, actions] : permissions) {
    if (principal.find('*') != std::string::npos)
      return Fail(authz::ErrInvalidPrincipal(fmt::format("principal {} should not contain '*'", principal)));
    if (principal.find(kSep) != std::string::npos)
      return Fail(authz::ErrInvalidPrincipal(fmt::format("principal {} should not contain '|'", principal)));
    for (const auto& [action, resources] : actions) {
      if (action.find('*') != std::string::npos)
        return Fail(authz::ErrInvalidAction(fmt::format("action {} should not contain '*'", action)));
      if (action.find(kSep) != std::string::npos)
        return Fail(authz::ErrInvalidAction(fmt::format("action {} should not contain '|'", action)));
      if (resources.empty())
        return Fail(authz::ErrInvalidResources("resources list should contain at least one element"));
    }
  }
  return Ok();
}

class authZManager final : public AuthZManager {
 public:
  Result<bool> IsAuthorized(std::string_view principal, std::string_view action,
                            std::string_view resource) const override {
    // With principal a, action b and resource c|d registered, the key is a|b|c|d; principal a|b
    // with action c and resource d would build the same one. A resource may hold the separator
    // because it comes last.
    if (principal.find(kSep) != std::string_view::npos || action.find(kSep) != std::string_view::npos) return false;
    if (policies_.contains(key(principal, action, resource))) return true;
    return policies_.contains(key(principal, action, "*"));
  }

  Status RegisterPolicies(const Permissions& permissions) override {
    if (auto st = validatePolicies(permissions); !st) return st;
    for (const auto& [principal, actions] : permissions)
      for (const auto& [action, resources] : actions)
        for (const auto& resource : resources) policies_.insert(key(principal, action, resource));
    return Ok();
  }

 private:
  commons::NameSet policies_;  // filled from a deployment's permissions
};

}  // namespace

std::unique_ptr<AuthZManager> NewAuthZManager() { return std::make_unique<authZManager>(); }

}  // namespace fg::authz
