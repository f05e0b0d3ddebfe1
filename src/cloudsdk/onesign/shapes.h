#pragma once
// The sign-on portal's shapes (the inputs and outputs of its four operations and the records
// nested in them), expanded from the one field table shapes.def. Every field is optional and has
// a chaining setter; every shape renders itself with String() (fields marked sensitive, the
// access token and the role's secret key and session token, as a placeholder) and is described
// by Shape() for the codecs; the inputs answer Validate().
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::onesign {

namespace shapes_internal {
template <class T>
struct SetterArg {
  using type = T;
};
template <class T>
struct SetterArg<std::optional<T>> {
  using type = T;
};
}  // namespace shapes_internal

#define FG_ONESIGN_MEMBER_STRING std::optional<std::string>
#define FG_ONESIGN_MEMBER_LONG std::optional<int64_t>
#define FG_ONESIGN_MEMBER_REC(R) std::shared_ptr<::fg::cloudsdk::onesign::R>
#define FG_ONESIGN_MEMBER_LIST(R) std::optional<std::vector<std::optional<::fg::cloudsdk::onesign::R>>>

#define FG_ONESIGN_VALIDATE_INPUT ::fg::Status Validate() const;
#define FG_ONESIGN_VALIDATE_OUTPUT
#define FG_ONESIGN_VALIDATE_NESTED

#define FG_ONESIGN_SHAPE(Name, Role)                            \
  struct Name {                                                 \
    using Self = Name;                                          \
    static const ::fg::cloudsdk::protocol::ShapeInfo& Shape();  \
    std::string String() const;                                 \
    FG_ONESIGN_VALIDATE_##Role
#define FG_ONESIGN_FIELD(S, F, K, WHERE, KEY, REQ, SENS, MIN)                                                   \
  FG_ONESIGN_MEMBER_##K F;                                                                                     \
  Self& Set##F(typename ::fg::cloudsdk::onesign::shapes_internal::SetterArg<FG_ONESIGN_MEMBER_##K>::type v) { \
    F = std::move(v);                                                                                          \
    return *this;                                                                                              \
  }
#define FG_ONESIGN_SHAPE_END(Name) \
  }                                \
  ;
#include "cloudsdk/onesign/shapes.def"
#undef FG_ONESIGN_SHAPE
#undef FG_ONESIGN_FIELD
#undef FG_ONESIGN_SHAPE_END
#undef FG_ONESIGN_VALIDATE_INPUT
#undef FG_ONESIGN_VALIDATE_OUTPUT
#undef FG_ONESIGN_VALIDATE_NESTED

// Every shape's descriptor, in the table's order (11).
std::span<const protocol::ShapeInfo* const> AllShapes();

}  // namespace fg::cloudsdk::onesign
