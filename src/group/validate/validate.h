#pragma once
// The last step of loading a group: the loaded group (defaults and system functions added) is
// checked rule by rule and the first rule that fails is the error. Nothing is repaired here.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "group/model/model.h"

namespace fg::group::validate {

// The kind tag of a validation error; its payload is the field name.
inline constexpr ErrorKind kValidationError{"validationError"};

// A field and its offending value, reading "[<value>] is invalid [<field>]".
Error validationError(std::string_view field, std::string_view value);
Error validationError(std::string_view field, int64_t value);

class GroupConfigValidator {
 public:
  virtual ~GroupConfigValidator() = default;

  // The logging rules, every function, every resource, every thing of the shadow-sync list,
  // then (unless allowed) the run-as-root check; nothing or the first failure.
  virtual Status Validate(bool allowFunctionsToRunAsRoot) const = 0;
};

// The validator of a group, with the group's resource registry.
std::unique_ptr<GroupConfigValidator> New(model::GroupConfig group);

}  // namespace fg::group::validate
