#pragma once
// The JSON body codec of the cloud SDK, steered by the shapes' field descriptors (shape.h):
// request bodies are built from input shapes and reply bodies read into output and error shapes.
//
// Building writes a compact document: a shape's present body fields in declaration order under
// their wire names (fields with a location or marked kIgnore stay out), lists as arrays, maps
// with their keys in byte order, integers in decimal, doubles in the shortest plain decimal
// (NaN and infinities fail), texts as JSON strings (invalid UTF-8 as \ufffd), byte strings as
// standard base64, JSON values as a string holding their JSON text, times as bare seconds
// ("unixTimestamp", the default) or quoted texts. An absent element of a list is written as null.
//
// Reading takes one JSON value with numbers kept as text until the target is known. An empty
// body sets nothing; JSON null leaves a field unset; a value of the wrong JSON type fails with
// the texts below and keeps what was set before it.
#include <string>
#include <string_view>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

// Appends the JSON text of the shape value to out.
Status BuildJSON(std::string& out, const ShapeInfo& shape, const void* value);
// The JSON text of the shape value.
Result<std::string> BuildJSON(const ShapeInfo& shape, const void* value);

// Reads body into the shape value, member names matched exactly.
Status UnmarshalJSON(const ShapeInfo& shape, void* value, std::string_view body);
// The same, a member whose name differs from a field's only in letter case filling the field
// when no member has the exact name.
Status UnmarshalJSONCaseInsensitive(const ShapeInfo& shape, void* value, std::string_view body);

// An error reply of the JSON protocols: its code ("__type" in JSON-RPC, "code" in REST-JSON) and
// "message" members.
struct JsonErrorResponse {
  std::string Code;
  std::string Message;
};
// Reads an error reply. An empty body fails with "error message missing", anything that is not
// a JSON object of texts with "failed decoding error message" and the decoder's error as cause;
// both are SDK errors with the code "UnmarshalError" (sdkerror.h) that keep the body's bytes.
Result<JsonErrorResponse> UnmarshalJSONError(std::string_view body, std::string_view codeKey = "__type");

}  // namespace fg::cloudsdk::protocol
