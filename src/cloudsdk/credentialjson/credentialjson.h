#pragma once
// What the SDK's credential sources share in reading the JSON documents they are given (by an
// endpoint, the metadata service, a command): the first JSON value of a text, and RFC 3339
// times as record fields (commons/json_record.h).
#include <string_view>

#include "commons/json_record.h"

namespace fg::cloudsdk::credentialjson {

// The first JSON value of the text, white space before it included; whatever follows it is
// left out. A text whose first value does not end (or is no value) is returned whole, so the
// parser reports what is wrong with it.
std::string_view FirstValue(std::string_view text);

// A commons::WallTime from an RFC 3339 text; null or absent leave it at zero. Written as an
// RFC 3339 text with up to nine fraction digits.
extern const commons::JsonCodec kTime;
// A std::optional<commons::WallTime> the same way; null empties it.
extern const commons::JsonCodec kOptionalTime;

}  // namespace fg::cloudsdk::credentialjson
