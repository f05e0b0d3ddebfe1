#pragma once
// What every wire protocol of the cloud SDK shares: the three timestamp formats, idempotency
// tokens, free-form JSON documents inside text fields, and the metadata of a reply that typed
// errors keep.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

inline constexpr std::string_view kISO8601TimeFormatName = "iso8601";
inline constexpr std::string_view kRFC822TimeFormatName = "rfc822";
inline constexpr std::string_view kUnixTimeFormatName = "unixTimestamp";

// The status and request id of a reply.
struct ResponseMetadata {
  int64_t StatusCode = 0;
  std::string RequestID;
};
// Its descriptor, for the shapes that hold it (never read from or written to a body).
const ShapeInfo& ResponseMetadataShape();

// t in UTC, cut to whole milliseconds, in the named format: "2021-03-04T05:06:07.5Z",
// "Thu, 04 Mar 2021 05:06:07 GMT", "1614834367.5". An unknown name is a caller's fault: it
// fails with "unknown timestamp format name, <name>".
Result<std::string> FormatTime(std::string_view name, TimePoint t);
// Reads a timestamp of the named format. Unreadable text fails with
// "unable to parse time string, parse errors:" and one line per layout tried.
Result<TimePoint> ParseTime(std::string_view name, std::string_view text);

// Fills up to n bytes at buf with random bytes: the count filled, or -1 with errno set (getrandom's
// contract).
using RandomRead = ssize_t (*)(void* buf, size_t n);
// A fresh idempotency token: 16 random bytes (from the kernel unless read is given) as a version-4
// UUID text. A failed read fails the token: a guessable or repeated token would let two calls pass
// for one.
Result<std::string> GetIdempotencyToken(RandomRead read = nullptr);
// b as an upper-case version-4 UUID text (version and variant bits set).
std::string UUIDVersion4(std::array<uint8_t, 16> b);
// True when the field takes a token and its value (an optional text) is absent or empty.
bool CanSetIdempotencyToken(const FieldInfo& field, const void* value);

// How a JSON document travels inside a text.
enum class EscapeMode : int { NoEscape = 0, Base64Escape = 1, QuotedEscape = 2 };
// v written compact with its members in key order, then escaped as mode says.
Result<std::string> EncodeJSONValue(const JSONValue& v, EscapeMode mode);
// The reverse; the text must hold one JSON object.
Result<JSONValue> DecodeJSONValue(std::string_view text, EscapeMode mode);

// The shortest decimal that reads back as v, in plain positional form (no exponent):
// 3, 0.1, 1000000000000000000000. NaN and infinities fail with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
Result<std::string> FormatPlainDouble(double v);

}  // namespace fg::cloudsdk::protocol
