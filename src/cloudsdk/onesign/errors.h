#pragma once
// The sign-on portal's typed errors: one error shape per code of errors.def, each holding the
// reply's status and request id and the service's message. An error reply whose code is in the
// table becomes its shape (reached from the call's error by ErrorShape below); any other code
// becomes a plain request failure with that code.
#include <optional>
#include <string>
#include <string_view>

#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/typed_error.h"
#include "commons/error.h"

namespace fg::cloudsdk::onesign {

#define FG_ONESIGN_ERROR(Name)                                                      \
  struct Name {                                                                     \
    protocol::ResponseMetadata RespMetadata;                                        \
    std::optional<std::string> Message_;                                            \
    static const protocol::ShapeInfo& Shape();                                      \
    static constexpr std::string_view kCode = #Name;                                \
    std::string Code() const { return std::string(kCode); }                         \
    std::string Message() const { return Message_.value_or(""); }                   \
    /* "<code>: <message>" */                                                       \
    std::string Error() const;                                                      \
    std::string String() const;                                                     \
    int64_t StatusCode() const { return RespMetadata.StatusCode; }                  \
    const std::string& RequestID() const { return RespMetadata.RequestID; }         \
  };
#include "cloudsdk/onesign/errors.def"
#undef FG_ONESIGN_ERROR

// The table from error code to error shape (4 entries), read by the typed-error reader.
const protocol::jsonrpc::ExceptionTable& ExceptionConstructors();

// The error shape behind a call's error, when the error is the typed error T; none otherwise.
template <class T>
std::optional<T> ErrorShape(const Error& err) {
  T v;
  if (!protocol::ReadTypedError(err, T::kCode, T::Shape(), &v, v.RespMetadata)) return std::nullopt;
  return v;
}

}  // namespace fg::cloudsdk::onesign
