#pragma once
// The permission set: may this principal perform this action on this resource? Policies are
// registered as a nested table and kept as a flat set of "principal|action|resource" keys; a
// query is one or two set lookups. A resource of exactly "*" grants the action on every
// resource; principals and actions have no wildcard.
//
// No lock: policies are registered during start-up, before the first query; registering while
// queries run is not allowed.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "authz/authz_errors.h"

namespace fg::authz {

using Resources = std::vector<std::string>;
using PerActionResourcePolicy = std::map<std::string, Resources, std::less<>>;
using Permissions = std::map<std::string, PerActionResourcePolicy, std::less<>>;

class AuthZManager {
 public:
  virtual ~AuthZManager() = default;
  // True when principal|action|resource or principal|action|* was registered. A principal or
  // action holding "|" is never authorised: its key could alias another policy's. The
  // result never carries an error.
  virtual Result<bool> IsAuthorized(std::string_view principal, std::string_view action,
                                    std::string_view resource) const = 0;
  // Validates the whole table, then adds all its keys; an invalid table adds nothing and gives
  // the first fault: ErrInvalidPrincipal for a principal with "*" or "|", ErrInvalidAction for
  // an action with "*" or "|", ErrInvalidResources for an action with no resources.
  virtual Status RegisterPolicies(const Permissions& permissions) = 0;
};

// An empty set: nothing is authorised.
std::unique_ptr<AuthZManager> NewAuthZManager();

}  // namespace fg::authz
