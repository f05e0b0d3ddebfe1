#pragma once
// Unqualified function ZRNs: a caller may name a user function without its version, and the
// table built from the deployed group maps that name to the numbered version the group runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/error.h"

namespace fg::group::model {
struct GroupConfig;
}

namespace fg::registry {

// Kind tags of the two refusals of UnqualifyLumoZrn (payload: the ZRN) and of the failure
// that gathers them (its group holds each failure).
inline constexpr ErrorKind kNotVersionedLumoZrnError{"NotVersionedLumoZrnError"};
inline constexpr ErrorKind kNotNumberVersionError{"NotNumberVersionError"};
inline constexpr ErrorKind kRegistrationFailure{"registrationFailure"};

Error NotVersionedLumoZrnError(std::string_view violatingZrn);
Error NotNumberVersionError(std::string_view violatingZrn);

struct UnqualifiedZrn {
  std::string Zrn;      // the ZRN without its qualifier
  std::string Version;  // decimal digits
};

// Splits a function ZRN ending in a numeric qualifier into the unqualified ZRN and the version.
Result<UnqualifiedZrn> UnqualifyLumoZrn(std::string_view zrn);

class UnqualifiedZrnReigstry {
 public:
  virtual ~UnqualifiedZrnReigstry() = default;
  // True and "<name>:<version>" when the name is an unqualified ZRN of the table; else false
  // and an empty text.
  virtual std::pair<bool, std::string> Resolve(std::string_view name) const = 0;
};

struct UnqualifiedBuildResult {
  std::shared_ptr<const UnqualifiedZrnReigstry> Table;
  // Present when some user function could not be entered; the table holds the others.
  std::optional<Error> Failure;
};

// Enters every user function of the group. Of several numbered versions of one function the
// numerically highest wins.
UnqualifiedBuildResult BuildUnqualifiedZrnRegistry(const group::model::GroupConfig& group);

}  // namespace fg::registry
