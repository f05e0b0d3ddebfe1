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

// The suffixes of the core's own cloud things, after the core thing's name: its deployment,
// telemetry configuration and telemetry topic shadows and its two certificate shadows. The core
// thing itself (no suffix) is among them.
inline constexpr std::string_view kCoreOwnThingSuffixes[] = {"", "-fda", "-fcf", "-fts", "-fci", "-certwell"};

// The validator of a group, with the group's resource registry. coreThingZrn is the configured
// core's thing ZRN (empty when not known); it and the group's own cores name the things that
// the shadow-sync list may not hold.
std::unique_ptr<GroupConfigValidator> New(model::GroupConfig group, std::string_view coreThingZrn = {});

}  // namespace fg::group::validate
