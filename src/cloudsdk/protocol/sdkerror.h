#pragma once
// SDK errors whose text is their own rather than the standard "<code>: <message>" form, as a
// service's typed errors and the validation report print: they read as that text and still
// answer errors::Code, StatusCode and RequestID (cloudsdk/errors) through the SDK error they
// wrap. A typed error also keeps its shape's JSON document, from which the shape is read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::cloudsdk::protocol {

// sdkErr (an SDK error) under its own text.
Error WithText(std::string text, const Error& sdkErr);

// A service's typed error: its text, the request failure of its code and message with the
// reply's status and request id, and the JSON document of its shape's body fields.
Error NewTypedError(std::string text, std::string code, std::string message, int64_t statusCode,
                    std::string requestID, std::string shapeJSON);
// The shape document of a typed error of the code; none for any other error.
std::optional<std::string> TypedErrorJSON(const Error& err, std::string_view code);

}  // namespace fg::cloudsdk::protocol
