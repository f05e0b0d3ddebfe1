#pragma once
// The query protocol: a call is an HTML form (the action, the API version and the input shape
// flattened into dotted keys) sent as a POST body, or as the URL's query of a GET when the
// request is pre-signed; a reply is an XML document (xmlutil.h) whose result element is named
// after the operation, an error reply a small XML error document.
//
// Flattening walks the input's descriptor: a nested record's fields under "<name>.", a list's
// items under "<name>.member.<n>" (n from 1; the list's item name in place of "member", no
// "member" when flattened), a present but empty list or map as the bare name with an empty value,
// a map's entries in key order as "<name>.entry.<n>.key" and ".value"; texts unchanged, numbers
// in decimal, booleans "true"/"false", byte strings in padded base64, times ISO 8601 unless the
// field names another format.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "cloudsdk/request/handlers.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol::query {

// Form values: each key's values in the order added; keys kept in byte order.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Flattens the shape value into form under prefix (empty at the top). A value that cannot be
// written fails with "unsupported value for param <key>: ..." and stops the walk.
Status Parse(FormValues& form, const ShapeInfo& shape, const void* value, std::string_view prefix = {});

// The form encoding: keys in byte order, "key=value" pairs joined by "&", keys and values escaped
// as form components (space as "+").
std::string Encode(const FormValues& form);

// The encoded form of a call: "Action", "Version" and the flattened input (none: only the two).
// A failure is the SDK error "SerializationError" "failed encoding Query request".
Result<std::string> Build(std::string_view action, std::string_view version, const ShapeInfo* shape,
                          const void* params);

// The named handlers of a query client's requests.
inline constexpr std::string_view kBuildHandler = "zanthsdk.query.Build";
inline constexpr std::string_view kUnmarshalHandler = "zanthsdk.query.Unmarshal";
inline constexpr std::string_view kUnmarshalMetaHandler = "zanthsdk.query.UnmarshalMeta";
inline constexpr std::string_view kUnmarshalErrorHandler = "zanthsdk.query.UnmarshalError";

inline constexpr std::string_view kContentType = "application/x-www-form-urlencoded; charset=utf-8";

// The form as a POST body with kContentType, or as the query of a GET for a pre-signed request.
request::NamedHandler BuildHandler();
// The output from the reply's "<Operation>Result" element; a failure is the request failure
// "SerializationError" "failed decoding Query response". The body is closed on every path.
request::NamedHandler UnmarshalHandler();
// The request id from "X-Zthn-Requestid".
request::NamedHandler UnmarshalMetaHandler();
// The request failure of the error document's code and message with the reply's status and the
// document's request id (else the header's); an unreadable document gives "SerializationError"
// "failed to unmarshal error message".
request::NamedHandler UnmarshalErrorHandler();

}  // namespace fg::cloudsdk::protocol::query
