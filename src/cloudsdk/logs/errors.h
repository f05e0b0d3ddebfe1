#pragma once
// The log service's typed errors, expanded from errors.def by cloudsdk/client/error_structs.inc:
// one error shape per code, each holding the reply's status and request id, the service's
// message and, for three codes, further fields of the reply. An error reply whose code is in
// the table becomes its shape (reached from the call's error by
// ErrorShape<InvalidSequenceTokenException>(err)->ExpectedSequenceToken); any other code becomes
// a plain request failure with that code. ExceptionConstructors() is the table from code to
// shape (11 entries) that the typed-error reader reads.
#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/logs/shapes.h"

// The field sets beside PLAIN: ExpectedSequenceToken before the message, QueryCompileError
// after it.
#define FG_SDK_ERROR_MEMBERS_SEQUENCE_TOKEN         \
  std::optional<std::string> ExpectedSequenceToken; \
  std::optional<std::string> Message_;
#define FG_SDK_ERROR_MEMBERS_QUERY_COMPILE \
  std::optional<std::string> Message_;     \
  std::shared_ptr<::fg::cloudsdk::logs::QueryCompileError> QueryCompileError;

#define FG_SDK_NAMESPACE fg::cloudsdk::logs
#define FG_SDK_ERRORS "cloudsdk/logs/errors.def"
#include "cloudsdk/client/error_structs.inc"

#undef FG_SDK_ERROR_MEMBERS_SEQUENCE_TOKEN
#undef FG_SDK_ERROR_MEMBERS_QUERY_COMPILE
