#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), decoded strictly: the length must
// be a multiple of four with the padding written out, and any other byte (white space, line
// breaks, the URL-safe "-" and "_", data after the padding) is refused. Unused low bits of the
// last group are not checked, so "QR==" reads like "QQ==" as other standard decoders allow.
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::commons {

std::string Base64Encode(std::string_view data);
// Errors read "malformed base64 at byte N" with the offset of the fault.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace fg::commons
