#pragma once
// The token service's shapes (the inputs and outputs of its 8 operations and the records nested
// in them): plain structs of optional members, expanded from the one field table shapes.def.
// Every field has a chaining setter (SetRoleZrn(...).SetRoleSessionName(...)); every shape renders
// itself with String() (GoString() is the same text) and is described by Shape() for the codecs;
// the inputs with marks, PolicyDescriptorType and Tag answer Validate().
//
// A field that is absent differs from one present but empty. Nested records are held by
// std::shared_ptr (shared with whoever set them), entries of lists of records by std::optional.
// Secrets (secret keys, session tokens, assertions, web-identity tokens, one-time codes) render
// as a placeholder, never by value.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::tokenservice {

namespace shapes_internal {
// The value a setter takes: what the optional holds, or the shared record itself.
template <class T>
struct SetterArg {
  using type = T;
};
template <class T>
struct SetterArg<std::optional<T>> {
  using type = T;
};
}  // namespace shapes_internal

#define FG_TOKENSERVICE_MEMBER_STRING std::optional<std::string>
#define FG_TOKENSERVICE_MEMBER_LONG std::optional<int64_t>
#define FG_TOKENSERVICE_MEMBER_TIME std::optional<::fg::cloudsdk::protocol::TimePoint>
#define FG_TOKENSERVICE_MEMBER_LIST_STRING std::optional<std::vector<std::string>>
#define FG_TOKENSERVICE_MEMBER_REC(R) std::shared_ptr<::fg::cloudsdk::tokenservice::R>
#define FG_TOKENSERVICE_MEMBER_LIST(R) std::optional<std::vector<std::optional<::fg::cloudsdk::tokenservice::R>>>

#define FG_TOKENSERVICE_VALIDATE_INPUT ::fg::Status Validate() const;
#define FG_TOKENSERVICE_VALIDATE_NESTED_VALIDATED ::fg::Status Validate() const;
#define FG_TOKENSERVICE_VALIDATE_INPUT_UNCHECKED
#define FG_TOKENSERVICE_VALIDATE_OUTPUT
#define FG_TOKENSERVICE_VALIDATE_NESTED

#define FG_TOKENSERVICE_SHAPE(Name, Role)                         \
  struct Name {                                                   \
    using Self = Name;                                            \
    static const ::fg::cloudsdk::protocol::ShapeInfo& Shape();    \
    std::string String() const;                                   \
    std::string GoString() const { return String(); }             \
    FG_TOKENSERVICE_VALIDATE_##Role
#define FG_TOKENSERVICE_FIELD(S, F, K, KEY, REQ, MIN, SENS)                                                  \
  FG_TOKENSERVICE_MEMBER_##K F;                                                                              \
  Self& Set##F(typename ::fg::cloudsdk::tokenservice::shapes_internal::SetterArg<FG_TOKENSERVICE_MEMBER_##K>::type v) { \
    F = std::move(v);                                                                                        \
    return *this;                                                                                            \
  }
#define FG_TOKENSERVICE_SHAPE_END(Name) \
  }                                     \
  ;
#include "cloudsdk/tokenservice/shapes.def"
#undef FG_TOKENSERVICE_SHAPE
#undef FG_TOKENSERVICE_FIELD
#undef FG_TOKENSERVICE_SHAPE_END
#undef FG_TOKENSERVICE_VALIDATE_INPUT
#undef FG_TOKENSERVICE_VALIDATE_NESTED_VALIDATED
#undef FG_TOKENSERVICE_VALIDATE_INPUT_UNCHECKED
#undef FG_TOKENSERVICE_VALIDATE_OUTPUT
#undef FG_TOKENSERVICE_VALIDATE_NESTED

// Every shape's descriptor, in the table's order (21).
std::span<const protocol::ShapeInfo* const> AllShapes();

}  // namespace fg::cloudsdk::tokenservice
