#pragma once
// The permission set's errors: each reads as its type name, ": " and a message, and is told
// apart by its kind; the payload is the message alone.
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::authz {

inline constexpr ErrorKind kErrInvalidPrincipal{"ErrInvalidPrincipal"};
inline constexpr ErrorKind kErrInvalidAction{"ErrInvalidAction"};
inline constexpr ErrorKind kErrInvalidResources{"ErrInvalidResources"};

Error ErrInvalidPrincipal(std::string message);
Error ErrInvalidAction(std::string message);
Error ErrInvalidResources(std::string message);

}  // namespace fg::authz
