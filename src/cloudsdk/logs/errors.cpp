#include "cloudsdk/logs/errors.h"

#include <fmt/format.h>

#include "cloudsdk/protocol/prettify.h"
#include "cloudsdk/protocol/typed_error.h"

namespace fg::cloudsdk::logs {

namespace {

using protocol::Describe;
using protocol::FieldInfo;
using protocol::ShapeInfo;

#define FG_LOGS_ERROR_LINES_PLAIN(Name) Describe<&Name::Message_>("Message_", {.locationName = "message"}),
#define FG_LOGS_ERROR_LINES_SEQUENCE_TOKEN(Name)                                                           \
  Describe<&Name::ExpectedSequenceToken>("ExpectedSequenceToken", {.locationName = "expectedSequenceToken", \
                                                                   .min = 1}),                              \
      Describe<&Name::Message_>("Message_", {.locationName = "message"}),
#define FG_LOGS_ERROR_LINES_QUERY_COMPILE(Name)                                                 \
  Describe<&Name::Message_>("Message_", {.locationName = "message"}),                            \
      Describe<&Name::QueryCompileError>("QueryCompileError", {.locationName = "queryCompileError"}, \
                                         &QueryCompileError::Shape()),

#define FG_LOGS_ERROR_TEXT_PLAIN(e) fmt::format("{}: {}", (e).Code(), (e).Message())
#define FG_LOGS_ERROR_TEXT_SEQUENCE_TOKEN(e) fmt::format("{}: {}\n{}", (e).Code(), (e).Message(), (e).String())
#define FG_LOGS_ERROR_TEXT_QUERY_COMPILE(e) FG_LOGS_ERROR_TEXT_SEQUENCE_TOKEN(e)

}  // namespace

#define FG_LOGS_ERROR(Name, Fields)                                                                           \
  const ShapeInfo& Name::Shape() {                                                                            \
    static const FieldInfo fields[] = {                                                                       \
        Describe<&Name::RespMetadata>("RespMetadata", {.flags = protocol::kNoBody}, &protocol::ResponseMetadataShape()), \
        FG_LOGS_ERROR_LINES_##Fields(Name)};                                                                  \
    static const ShapeInfo shape{#Name, fields, false, &protocol::MakeShape<Name>, &protocol::DestroyShape<Name>}; \
    return shape;                                                                                             \
  }                                                                                                           \
  std::string Name::String() const { return protocol::Prettify(Shape(), this); }                             \
  std::string Name::Error() const { return FG_LOGS_ERROR_TEXT_##Fields(*this); }
#include "cloudsdk/logs/errors.def"
#undef FG_LOGS_ERROR

const protocol::jsonrpc::ExceptionTable& ExceptionConstructors() {
  static const protocol::jsonrpc::ExceptionTable table = [] {
    protocol::jsonrpc::ExceptionTable t;
#define FG_LOGS_ERROR(Name, Fields) t.emplace(#Name, protocol::TypedExceptionType<Name>());
#include "cloudsdk/logs/errors.def"
#undef FG_LOGS_ERROR
    return t;
  }();
  return table;
}

bool errors_internal::ReadShape(const Error& err, std::string_view code, const protocol::ShapeInfo& shape, void* out,
                                protocol::ResponseMetadata& meta) {
  return protocol::ReadTypedError(err, code, shape, out, meta);
}

}  // namespace fg::cloudsdk::logs
