#include "cloudsdk/onesign/errors.h"

#include <fmt/format.h>

#include "cloudsdk/protocol/prettify.h"
#include "cloudsdk/protocol/typed_error.h"

namespace fg::cloudsdk::onesign {

using protocol::Describe;
using protocol::FieldInfo;
using protocol::ShapeInfo;

#define FG_ONESIGN_ERROR(Name)                                                                                   \
  const ShapeInfo& Name::Shape() {                                                                               \
    static const FieldInfo fields[] = {                                                                          \
        Describe<&Name::RespMetadata>("RespMetadata", {.flags = protocol::kNoBody}, &protocol::ResponseMetadataShape()), \
        Describe<&Name::Message_>("Message_", {.locationName = "message"})};                                     \
    static const ShapeInfo shape{#Name, fields, false, &protocol::MakeShape<Name>, &protocol::DestroyShape<Name>}; \
    return shape;                                                                                                \
  }                                                                                                              \
  std::string Name::String() const { return protocol::Prettify(Shape(), this); }                                \
  std::string Name::Error() const { return fmt::format("{}: {}", Code(), Message()); }
#include "cloudsdk/onesign/errors.def"
#undef FG_ONESIGN_ERROR

const protocol::jsonrpc::ExceptionTable& ExceptionConstructors() {
  static const protocol::jsonrpc::ExceptionTable table = [] {
    protocol::jsonrpc::ExceptionTable t;
#define FG_ONESIGN_ERROR(Name) t.emplace(#Name, protocol::TypedExceptionType<Name>());
#include "cloudsdk/onesign/errors.def"
#undef FG_ONESIGN_ERROR
    return t;
  }();
  return table;
}

}  // namespace fg::cloudsdk::onesign
