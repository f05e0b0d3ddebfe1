#include "cloudsdk/tokenservice/shapes.h"

#include "cloudsdk/protocol/prettify.h"
#include "cloudsdk/protocol/validate.h"

namespace fg::cloudsdk::tokenservice {

namespace {

using protocol::Describe;
using protocol::FieldInfo;
using protocol::ShapeInfo;

// The nested shape of a field's kind, for the descriptor.
#define FG_TOKENSERVICE_ELEM_STRING nullptr
#define FG_TOKENSERVICE_ELEM_LONG nullptr
#define FG_TOKENSERVICE_ELEM_TIME nullptr
#define FG_TOKENSERVICE_ELEM_LIST_STRING nullptr
#define FG_TOKENSERVICE_ELEM_REC(R) &k##R##Shape
#define FG_TOKENSERVICE_ELEM_LIST(R) &k##R##Shape

#define FG_TOKENSERVICE_HAS_VALIDATE_INPUT true
#define FG_TOKENSERVICE_HAS_VALIDATE_NESTED_VALIDATED true
#define FG_TOKENSERVICE_HAS_VALIDATE_INPUT_UNCHECKED false
#define FG_TOKENSERVICE_HAS_VALIDATE_OUTPUT false
#define FG_TOKENSERVICE_HAS_VALIDATE_NESTED false

// The descriptors refer to each other: declared first, defined below.
#define FG_TOKENSERVICE_SHAPE(Name, Role) extern const ShapeInfo k##Name##Shape;
#define FG_TOKENSERVICE_FIELD(S, F, K, KEY, REQ, MIN, SENS)
#define FG_TOKENSERVICE_SHAPE_END(Name)
#include "cloudsdk/tokenservice/shapes.def"
#undef FG_TOKENSERVICE_SHAPE
#undef FG_TOKENSERVICE_FIELD
#undef FG_TOKENSERVICE_SHAPE_END

// Each shape's field lines; the empty line at the end lets a shape without fields have a list.
#define FG_TOKENSERVICE_SHAPE(Name, Role) constexpr FieldInfo k##Name##Fields[] = {
#define FG_TOKENSERVICE_FIELD(S, F, K, KEY, REQ, MIN, SENS)                                            \
  Describe<&S::F>(#F,                                                                                  \
                  {.locationName = KEY,                                                                \
                   .flags = static_cast<uint8_t>(((REQ) ? protocol::kRequired : 0) |                   \
                                                 ((SENS) ? protocol::kSensitive : 0)),                 \
                   .min = (MIN)},                                                                      \
                  FG_TOKENSERVICE_ELEM_##K),
#define FG_TOKENSERVICE_SHAPE_END(Name) \
  FieldInfo{}                           \
  }                                     \
  ;
#include "cloudsdk/tokenservice/shapes.def"
#undef FG_TOKENSERVICE_SHAPE
#undef FG_TOKENSERVICE_FIELD
#undef FG_TOKENSERVICE_SHAPE_END

#define FG_TOKENSERVICE_SHAPE(Name, Role)                                                                 \
  const ShapeInfo k##Name##Shape{#Name, std::span<const FieldInfo>(k##Name##Fields, std::size(k##Name##Fields) - 1), \
                                 FG_TOKENSERVICE_HAS_VALIDATE_##Role, &protocol::MakeShape<Name>,          \
                                 &protocol::DestroyShape<Name>};
#define FG_TOKENSERVICE_FIELD(S, F, K, KEY, REQ, MIN, SENS)
#define FG_TOKENSERVICE_SHAPE_END(Name)
#include "cloudsdk/tokenservice/shapes.def"
#undef FG_TOKENSERVICE_SHAPE
#undef FG_TOKENSERVICE_FIELD
#undef FG_TOKENSERVICE_SHAPE_END

constexpr const ShapeInfo* kAllShapes[] = {
#define FG_TOKENSERVICE_SHAPE(Name, Role) &k##Name##Shape,
#define FG_TOKENSERVICE_FIELD(S, F, K, KEY, REQ, MIN, SENS)
#define FG_TOKENSERVICE_SHAPE_END(Name)
#include "cloudsdk/tokenservice/shapes.def"
#undef FG_TOKENSERVICE_SHAPE
#undef FG_TOKENSERVICE_FIELD
#undef FG_TOKENSERVICE_SHAPE_END
};

}  // namespace

#define FG_TOKENSERVICE_VALIDATE_INPUT(Name) \
  ::fg::Status Name::Validate() const { return protocol::Validate(k##Name##Shape, this); }
#define FG_TOKENSERVICE_VALIDATE_NESTED_VALIDATED(Name) FG_TOKENSERVICE_VALIDATE_INPUT(Name)
#define FG_TOKENSERVICE_VALIDATE_INPUT_UNCHECKED(Name)
#define FG_TOKENSERVICE_VALIDATE_OUTPUT(Name)
#define FG_TOKENSERVICE_VALIDATE_NESTED(Name)
#define FG_TOKENSERVICE_SHAPE(Name, Role)                                                       \
  const ShapeInfo& Name::Shape() { return k##Name##Shape; }                                     \
  std::string Name::String() const { return protocol::Prettify(k##Name##Shape, this); }         \
  FG_TOKENSERVICE_VALIDATE_##Role(Name)
#define FG_TOKENSERVICE_FIELD(S, F, K, KEY, REQ, MIN, SENS)
#define FG_TOKENSERVICE_SHAPE_END(Name)
#include "cloudsdk/tokenservice/shapes.def"
#undef FG_TOKENSERVICE_SHAPE
#undef FG_TOKENSERVICE_FIELD
#undef FG_TOKENSERVICE_SHAPE_END

std::span<const ShapeInfo* const> AllShapes() { return kAllShapes; }

}  // namespace fg::cloudsdk::tokenservice
