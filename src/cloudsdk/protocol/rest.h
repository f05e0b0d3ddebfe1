#pragma once
// The REST binding: the fields of an input shape placed on the HTTP request by their location
// (path labels "uri", "querystring", single "header"s, a "headers" map, a raw payload body), and
// the reply's headers, status and raw payload moved back into the output shape. The REST-JSON
// protocol (restjson.h) runs it around its JSON body; the other protocols and the signer use its
// path escaping, the request id of a reply and the binding of reply headers.
//
// A path label's value may not be "." or "..", nor hold such a segment: the service would see
// another resource than the one named (the binding refuses it rather than let path cleaning
// resolve it).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "cloudsdk/request/http.h"
#include "cloudsdk/request/request.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

// Reply headers by canonical name, each name's values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Percent-escapes every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%XX" (upper-case hex);
// "/" is kept unless encodeSep.
std::string EscapePath(std::string_view path, bool encodeSep);

// The first value of a header, names compared without regard to letter case; empty when none.
std::string HeaderValue(const HeaderMap& headers, std::string_view name);

// The request id of a reply: "X-Zthn-Requestid", else "X-Zth-Request-Id".
std::string ReplyRequestID(const HeaderMap& headers);

// Fills the fields of value bound to the reply: "statusCode" (an integer field gets the
// status), "header" (the first value of the header, converted by the field's kind) and
// "headers" (every header under the field's prefix, keys lower-cased or canonical). A header
// that cannot be converted fails with the SDK error "SerializationError" "failed to decode REST
// response" and the conversion's error as cause.
Status UnmarshalResponse(const ShapeInfo& shape, void* value, int statusCode, const HeaderMap& headers,
                         bool lowerCaseHeaderMaps);

namespace rest {

// The name of a payload field's kind: "structure" for a nested record, "blob", "string",
// "ReadableStream" or "SeekableStream" for a raw body, "unsupported" for any other kind.
std::string_view PayloadKindName(ValueKind kind);

// The "type" of the shape's payload field, PayloadKindName of its kind; "" when the shape is
// absent or has no payload field.
std::string_view PayloadType(const ShapeInfo* shape);

// The location fields of params onto http: path labels into the URL's path, query fields into
// its query (keys in byte order), header and header-map fields into its headers; then, unless
// noCleaning, the path cleaned of "//" and "." segments. The first field that cannot be bound
// fails with the SDK error "SerializationError" "failed to encode REST request" and its cause.
Status BindLocations(const ShapeInfo& shape, const void* params, request::HTTPRequest& http, bool noCleaning);

// The handlers' steps, on a request: Build binds the input's location fields (when it has an
// input) and sets a raw payload body (a text or bytes as an in-memory body, a seekable stream
// as it is; a readable stream, which could not be rewound, fails); Unmarshal fills a raw
// payload field of the output from the reply body (a readable stream receives the open body,
// which the caller then owns and closes; a seekable one a reader over the body read whole);
// UnmarshalMeta sets the request id and binds the output's header, header-map and status fields.
// Failures go to the request's Error. A reply body is never larger than the send handler's cap.
void Build(request::Request& r);
void Unmarshal(request::Request& r);
void UnmarshalMeta(request::Request& r);

}  // namespace rest

}  // namespace fg::cloudsdk::protocol
