#pragma once
// PEM blocks as the key server reads them: "-----BEGIN <type>-----", optional "Name: value"
// header lines, base64 lines, "-----END <type>-----". Text around blocks is ignored; a block
// that is not well formed is skipped and the search goes on after its BEGIN line.
#include <optional>
#include <string>
#include <string_view>

namespace fg::keyserver {

struct PemBlock {
  std::string Type;
  std::string Bytes;  // the decoded body
};

// The next block of rest; rest is left after it. None when no further block is found.
std::optional<PemBlock> NextPemBlock(std::string_view& rest);

}  // namespace fg::keyserver
