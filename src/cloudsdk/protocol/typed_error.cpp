#include "cloudsdk/protocol/typed_error.h"

#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::protocol {

bool ReadTypedError(const Error& err, std::string_view code, const ShapeInfo& shape, void* out, ResponseMetadata& meta) {
  auto doc = TypedErrorJSON(err, code);
  if (!doc || !UnmarshalJSON(shape, out, *doc)) return false;
  meta.StatusCode = errors::StatusCode(err);
  meta.RequestID = errors::RequestID(err);
  return true;
}

}  // namespace fg::cloudsdk::protocol
