/*
 * Builds the text of a typed service error and reads the JSON document kept in an error back into
 * its shape.
 */
#include "cloudsdk/protocol/typed_error.h"

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "commons/quote.h"

namespace fg::cloudsdk::protocol {

std::string TypedErrorText(std::string_view code, std::string_view message) {
  return fmt::format("{}: {}", code, errors::CutPeerText(message, "message"));
}

std::string TypedErrorText(std::string_view code, std::string_view message, std::string_view rendering) {
  // Split evenly, so a long rendering keeps as much of its end as of its start.
  const std::size_t half = errors::kMaxPeerText / 2;
  return fmt::format("{}\n{}", TypedErrorText(code, message),
                     commons::CutMiddle(rendering, half, half, "the rendering"));
}

bool ReadTypedError(const Error& err, std::string_view code, const ShapeInfo& shape, void* out, ResponseMetadata& meta) {
  auto doc = TypedErrorJSON(err, code);
  if (!doc || !UnmarshalJSON(shape, out, *doc)) return false;
  // Written after the decode has succeeded, so a false return leaves meta as it was.
  meta.StatusCode = errors::StatusCode(err);
  meta.RequestID = errors::RequestID(err);
  return true;
}

}  // namespace fg::cloudsdk::protocol
