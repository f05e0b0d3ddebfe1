#pragma once
// The words of a service's typed-error table (errors.def, expanded by error_structs.inc and
// error_defs.inc; see shape_table.h for how the tables fit together). One line a code:
// FG_SDK_ERROR(Name, Fields), Name being the code and its error shape's type.
//
// Each error shape holds the reply's metadata (RespMetadata: status and request id) and its
// fields, and has Shape(), String(), Code() (kCode), Message(), Error(), StatusCode() and
// RequestID(). Fields is PLAIN (the message alone; Error() is "<code>: <message>") or a set of
// the service's own: FG_SDK_ERROR_MEMBERS_<Fields> (the members, the message Message_ among
// them) where it expands error_structs.inc, FG_SDK_ERROR_FIELDS_<Fields>(Name) (their
// descriptor lines) and FG_SDK_ERROR_TEXT_<Fields>(e) (Error()'s text) where it expands
// error_defs.inc.
//
// An error reply whose code is in the table becomes its shape (reached from the call's error
// by ErrorShape below); any other code becomes a plain request failure with that code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/shape.h"
#include "cloudsdk/protocol/typed_error.h"
#include "commons/error.h"

// The field set PLAIN.
#define FG_SDK_ERROR_MEMBERS_PLAIN std::optional<std::string> Message_;
#define FG_SDK_ERROR_FIELDS_PLAIN(Name) FG_SDK_ERROR_MESSAGE_FIELD(Name)
#define FG_SDK_ERROR_TEXT_PLAIN(e) ::fg::cloudsdk::protocol::TypedErrorText((e).Code(), (e).Message())
// The message's descriptor line, and the text of an error whose fields go beyond it: the whole
// rendering behind a line break.
#define FG_SDK_ERROR_MESSAGE_FIELD(Name) \
  ::fg::cloudsdk::protocol::Describe<&Name::Message_>("Message_", {.locationName = "message"}),
#define FG_SDK_ERROR_TEXT_RENDERED(e) ::fg::cloudsdk::protocol::TypedErrorText((e).Code(), (e).Message(), (e).String())

// A typed error's struct.
#define FG_SDK_ERROR_STRUCT(Name, Fields)                                     \
  struct Name {                                                               \
    ::fg::cloudsdk::protocol::ResponseMetadata RespMetadata;                  \
    FG_SDK_ERROR_MEMBERS_##Fields                                             \
    static const ::fg::cloudsdk::protocol::ShapeInfo& Shape();                \
    /* The code, equal to the type's name. */                                 \
    static constexpr std::string_view kCode = #Name;                          \
    std::string Code() const { return std::string(kCode); }                   \
    std::string Message() const { return Message_.value_or(""); }             \
    std::string Error() const;                                                \
    std::string String() const;                                               \
    int64_t StatusCode() const { return RespMetadata.StatusCode; }            \
    const std::string& RequestID() const { return RespMetadata.RequestID; }   \
  };

namespace fg::cloudsdk::client {

// The error shape behind a call's error, when the error is the typed error T
// (ErrorShape<T>(err)->Message()); none otherwise. Each service's errors.h names it as its own.
template <class T>
std::optional<T> ErrorShape(const Error& err) {
  T v;
  if (!protocol::ReadTypedError(err, T::kCode, T::Shape(), &v, v.RespMetadata)) return std::nullopt;
  return v;
}

}  // namespace fg::cloudsdk::client
