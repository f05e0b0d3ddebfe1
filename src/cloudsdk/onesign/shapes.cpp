#include "cloudsdk/onesign/shapes.h"

#include "cloudsdk/protocol/prettify.h"
#include "cloudsdk/protocol/validate.h"

namespace fg::cloudsdk::onesign {

namespace {

using protocol::Describe;
using protocol::FieldInfo;
using protocol::ShapeInfo;

#define FG_ONESIGN_ELEM_STRING nullptr
#define FG_ONESIGN_ELEM_LONG nullptr
#define FG_ONESIGN_ELEM_REC(R) &k##R##Shape
#define FG_ONESIGN_ELEM_LIST(R) &k##R##Shape

#define FG_ONESIGN_WHERE_HEADER "header"
#define FG_ONESIGN_WHERE_QUERY "querystring"
#define FG_ONESIGN_WHERE_BODY ""

#define FG_ONESIGN_HAS_VALIDATE_INPUT true
#define FG_ONESIGN_HAS_VALIDATE_OUTPUT false
#define FG_ONESIGN_HAS_VALIDATE_NESTED false

#define FG_ONESIGN_SHAPE(Name, Role) extern const ShapeInfo k##Name##Shape;
#define FG_ONESIGN_FIELD(S, F, K, WHERE, KEY, REQ, SENS, MIN)
#define FG_ONESIGN_SHAPE_END(Name)
#include "cloudsdk/onesign/shapes.def"
#undef FG_ONESIGN_SHAPE
#undef FG_ONESIGN_FIELD
#undef FG_ONESIGN_SHAPE_END

// Each shape's field lines; the empty line at the end lets a shape without fields have a list.
#define FG_ONESIGN_SHAPE(Name, Role) constexpr FieldInfo k##Name##Fields[] = {
#define FG_ONESIGN_FIELD(S, F, K, WHERE, KEY, REQ, SENS, MIN)                                        \
  Describe<&S::F>(#F,                                                                               \
                  {.location = FG_ONESIGN_WHERE_##WHERE,                                            \
                   .locationName = KEY,                                                             \
                   .flags = static_cast<uint8_t>(((REQ) ? protocol::kRequired : 0) |                \
                                                 ((SENS) ? protocol::kSensitive : 0)),              \
                   .min = (MIN)},                                                                   \
                  FG_ONESIGN_ELEM_##K),
#define FG_ONESIGN_SHAPE_END(Name) \
  FieldInfo{}                      \
  }                                \
  ;
#include "cloudsdk/onesign/shapes.def"
#undef FG_ONESIGN_SHAPE
#undef FG_ONESIGN_FIELD
#undef FG_ONESIGN_SHAPE_END

#define FG_ONESIGN_SHAPE(Name, Role)                                                                        \
  const ShapeInfo k##Name##Shape{#Name, std::span<const FieldInfo>(k##Name##Fields, std::size(k##Name##Fields) - 1), \
                                 FG_ONESIGN_HAS_VALIDATE_##Role, &protocol::MakeShape<Name>,                \
                                 &protocol::DestroyShape<Name>};
#define FG_ONESIGN_FIELD(S, F, K, WHERE, KEY, REQ, SENS, MIN)
#define FG_ONESIGN_SHAPE_END(Name)
#include "cloudsdk/onesign/shapes.def"
#undef FG_ONESIGN_SHAPE
#undef FG_ONESIGN_FIELD
#undef FG_ONESIGN_SHAPE_END

constexpr const ShapeInfo* kAllShapes[] = {
#define FG_ONESIGN_SHAPE(Name, Role) &k##Name##Shape,
#define FG_ONESIGN_FIELD(S, F, K, WHERE, KEY, REQ, SENS, MIN)
#define FG_ONESIGN_SHAPE_END(Name)
#include "cloudsdk/onesign/shapes.def"
#undef FG_ONESIGN_SHAPE
#undef FG_ONESIGN_FIELD
#undef FG_ONESIGN_SHAPE_END
};

}  // namespace

#define FG_ONESIGN_VALIDATE_INPUT(Name) \
  ::fg::Status Name::Validate() const { return protocol::Validate(k##Name##Shape, this); }
#define FG_ONESIGN_VALIDATE_OUTPUT(Name)
#define FG_ONESIGN_VALIDATE_NESTED(Name)
#define FG_ONESIGN_SHAPE(Name, Role)                                                        \
  const ShapeInfo& Name::Shape() { return k##Name##Shape; }                                 \
  std::string Name::String() const { return protocol::Prettify(k##Name##Shape, this); }     \
  FG_ONESIGN_VALIDATE_##Role(Name)
#define FG_ONESIGN_FIELD(S, F, K, WHERE, KEY, REQ, SENS, MIN)
#define FG_ONESIGN_SHAPE_END(Name)
#include "cloudsdk/onesign/shapes.def"
#undef FG_ONESIGN_SHAPE
#undef FG_ONESIGN_FIELD
#undef FG_ONESIGN_SHAPE_END

std::span<const ShapeInfo* const> AllShapes() { return kAllShapes; }

}  // namespace fg::cloudsdk::onesign
