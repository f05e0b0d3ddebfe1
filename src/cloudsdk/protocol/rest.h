#pragma once
// The parts of the REST binding the other protocols and the signer use: path escaping, the
// request id of a reply, and the binding of reply headers and status into an output shape.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/protocol/shape.h"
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

}  // namespace fg::cloudsdk::protocol
