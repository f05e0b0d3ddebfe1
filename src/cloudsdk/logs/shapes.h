#pragma once
// The log service's shapes (the inputs and outputs of its 42 operations and the records nested
// in them): plain structs of optional members, expanded from the one field table shapes.def.
// Every field has a chaining setter (SetLogGroupName(...).SetLogStreamName(...)); every shape
// renders itself with String() and is described by Shape() for the codecs; the inputs with marks,
// InputLogEvent and MetricTransformation answer Validate().
//
// A field that is absent differs from one present but empty. Nested records are held by
// std::shared_ptr (shared with whoever set them), entries of lists of records by std::optional.
// This header expands only the members; the descriptors and operations stay in the .cpp files.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::logs {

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

#define FG_LOGS_MEMBER_STRING std::optional<std::string>
#define FG_LOGS_MEMBER_LONG std::optional<int64_t>
#define FG_LOGS_MEMBER_INTEGER std::optional<int64_t>
#define FG_LOGS_MEMBER_DOUBLE std::optional<double>
#define FG_LOGS_MEMBER_BOOLEAN std::optional<bool>
#define FG_LOGS_MEMBER_LIST_STRING std::optional<std::vector<std::string>>
#define FG_LOGS_MEMBER_MAP_STRING std::optional<std::map<std::string, std::string>>
#define FG_LOGS_MEMBER_REC(R) std::shared_ptr<::fg::cloudsdk::logs::R>
#define FG_LOGS_MEMBER_LIST(R) std::optional<std::vector<std::optional<::fg::cloudsdk::logs::R>>>
#define FG_LOGS_MEMBER_LIST_LIST(R) std::optional<std::vector<std::vector<std::optional<::fg::cloudsdk::logs::R>>>>

#define FG_LOGS_VALIDATE_INPUT ::fg::Status Validate() const;
#define FG_LOGS_VALIDATE_NESTED_VALIDATED ::fg::Status Validate() const;
#define FG_LOGS_VALIDATE_INPUT_UNCHECKED
#define FG_LOGS_VALIDATE_OUTPUT
#define FG_LOGS_VALIDATE_NESTED

#define FG_LOGS_SHAPE(Name, Role)                     \
  struct Name {                                       \
    using Self = Name;                                \
    static const ::fg::cloudsdk::protocol::ShapeInfo& Shape();        \
    std::string String() const;                       \
    FG_LOGS_VALIDATE_##Role
#define FG_LOGS_FIELD(S, F, K, KEY, REQ, MIN)                                        \
  FG_LOGS_MEMBER_##K F;                                                                   \
  Self& Set##F(typename ::fg::cloudsdk::logs::shapes_internal::SetterArg<FG_LOGS_MEMBER_##K>::type v) {         \
    F = std::move(v);                                                                     \
    return *this;                                                                         \
  }
#define FG_LOGS_SHAPE_END(Name) \
  }                             \
  ;
#include "cloudsdk/logs/shapes.def"
#undef FG_LOGS_SHAPE
#undef FG_LOGS_FIELD
#undef FG_LOGS_SHAPE_END
#undef FG_LOGS_VALIDATE_INPUT
#undef FG_LOGS_VALIDATE_NESTED_VALIDATED
#undef FG_LOGS_VALIDATE_INPUT_UNCHECKED
#undef FG_LOGS_VALIDATE_OUTPUT
#undef FG_LOGS_VALIDATE_NESTED

// Every shape's descriptor, in the table's order (107).
std::span<const protocol::ShapeInfo* const> AllShapes();

}  // namespace fg::cloudsdk::logs
