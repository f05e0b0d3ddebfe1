#include "cloudsdk/logs/errors.h"

// The descriptor lines and error texts of the field sets beside PLAIN: the shapes with fields
// beside the message print their whole rendering in their error text.
#define FG_SDK_ERROR_FIELDS_SEQUENCE_TOKEN(Name)                                                       \
  ::fg::cloudsdk::protocol::Describe<&Name::ExpectedSequenceToken>(                                    \
      "ExpectedSequenceToken", {.locationName = "expectedSequenceToken", .min = 1}),                   \
      FG_SDK_ERROR_MESSAGE_FIELD(Name)
#define FG_SDK_ERROR_FIELDS_QUERY_COMPILE(Name)                                                        \
  FG_SDK_ERROR_MESSAGE_FIELD(Name)                                                                     \
  ::fg::cloudsdk::protocol::Describe<&Name::QueryCompileError>(                                        \
      "QueryCompileError", {.locationName = "queryCompileError"}, &QueryCompileError::Shape()),
#define FG_SDK_ERROR_TEXT_SEQUENCE_TOKEN FG_SDK_ERROR_TEXT_RENDERED
#define FG_SDK_ERROR_TEXT_QUERY_COMPILE FG_SDK_ERROR_TEXT_RENDERED

#define FG_SDK_NAMESPACE fg::cloudsdk::logs
#define FG_SDK_ERRORS "cloudsdk/logs/errors.def"
#include "cloudsdk/client/error_defs.inc"
