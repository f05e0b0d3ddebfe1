#pragma once
// DISCONNECT: the client's clean goodbye (the server then drops the will).
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};

// Appends the whole packet (two bytes).
void EncodeDisconnect(const Disconnect& p, std::string& out);
// The body after the fixed header, which must be empty.
Result<Disconnect> DecodeDisconnect(std::string_view body);

}  // namespace fg::mqtt
