/*
 * Makes key server errors whose text prefix and tag come from the same kind, so they cannot
 * disagree.
 */
#include "keyserver/errors.h"

#include <string>

namespace fg::keyserver {

Error KsError(ErrorKind kind, std::string_view message) {
  std::string text;
  text.reserve(kind.name.size() + 2 + message.size());
  text.append(kind.name).append(": ").append(message);
  return Error(std::move(text)).Tagged(kind);
}

}  // namespace fg::keyserver
