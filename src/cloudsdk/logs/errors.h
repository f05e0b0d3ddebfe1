#pragma once
// The log service's typed errors: one error shape per code of errors.def, each holding the
// reply's status and request id, the service's message and, for three codes, further fields of
// the reply. An error reply whose code is in the table becomes its shape (reached from the call's
// error by ErrorShape below); any other code becomes a plain request failure with that code.
#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/logs/shapes.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/protocol.h"
#include "commons/error.h"

namespace fg::cloudsdk::logs {

#define FG_LOGS_ERROR_FIELDS_PLAIN std::optional<std::string> Message_;
#define FG_LOGS_ERROR_FIELDS_SEQUENCE_TOKEN         \
  std::optional<std::string> ExpectedSequenceToken; \
  std::optional<std::string> Message_;
#define FG_LOGS_ERROR_FIELDS_QUERY_COMPILE \
  std::optional<std::string> Message_;     \
  std::shared_ptr<logs::QueryCompileError> QueryCompileError;

#define FG_LOGS_ERROR(Name, Fields)                                                   \
  struct Name {                                                                       \
    protocol::ResponseMetadata RespMetadata;                                          \
    FG_LOGS_ERROR_FIELDS_##Fields                                                     \
    static const protocol::ShapeInfo& Shape();                                        \
    /* The code, equal to the type's name. */                                         \
    static constexpr std::string_view kCode = #Name;                                  \
    std::string Code() const { return std::string(kCode); }                           \
    std::string Message() const { return Message_.value_or(""); }                     \
    /* "<code>: <message>", with the whole rendering behind a line break for the */   \
    /* shapes with fields beside the message. */                                      \
    std::string Error() const;                                                        \
    std::string String() const;                                                       \
    int64_t StatusCode() const { return RespMetadata.StatusCode; }                    \
    const std::string& RequestID() const { return RespMetadata.RequestID; }           \
  };
#include "cloudsdk/logs/errors.def"
#undef FG_LOGS_ERROR
#undef FG_LOGS_ERROR_FIELDS_PLAIN
#undef FG_LOGS_ERROR_FIELDS_SEQUENCE_TOKEN
#undef FG_LOGS_ERROR_FIELDS_QUERY_COMPILE

// The table from error code to error shape (11 entries), read by the typed-error reader.
const protocol::jsonrpc::ExceptionTable& ExceptionConstructors();

namespace errors_internal {
// Reads the shape document a typed error of the code keeps into out; false for other errors.
bool ReadShape(const Error& err, std::string_view code, const protocol::ShapeInfo& shape, void* out,
               protocol::ResponseMetadata& meta);
}  // namespace errors_internal

// The error shape behind a call's error, when the error is the typed error T
// (ErrorShape<InvalidSequenceTokenException>(err)->ExpectedSequenceToken); none otherwise.
template <class T>
std::optional<T> ErrorShape(const Error& err) {
  T v;
  if (!errors_internal::ReadShape(err, T::kCode, T::Shape(), &v, v.RespMetadata)) return std::nullopt;
  return v;
}

}  // namespace fg::cloudsdk::logs
