/*
 * Builds the package's errors through one helper that puts the kind's name before the message, so
 * message x of kind ErrInvalidAction reads "ErrInvalidAction: x", and tags the error with both.
 */
#include "authz/authz_errors.h"

#include <utility>

namespace fg::authz {

namespace {
Error typed(ErrorKind kind, std::string message) {
  return Error(std::string(kind.name) + ": " + message).Tagged(kind, std::move(message));
}
}  // namespace

Error ErrInvalidPrincipal(std::string message) { return typed(kErrInvalidPrincipal, std::move(message)); }
Error ErrInvalidAction(std::string message) { return typed(kErrInvalidAction, std::move(message)); }
Error ErrInvalidResources(std::string message) { return typed(kErrInvalidResources, std::move(message)); }

}  // namespace fg::authz
