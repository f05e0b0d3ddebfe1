#pragma once
// A small JSON reader for the remote-crypto bodies. It keeps every number's text as written,
// since the big integers of a public key (617 digits for a 2048-bit modulus) are beyond the
// range that general readers turn numbers into and refuse.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace fg::keyserver::remote::wire {

// Nesting deeper than this refuses the document.
inline constexpr int kMaxDepth = 512;

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // A string's decoded text (invalid UTF-8 read as U+FFFD), a number's text as written,
  // "true" or "false".
  std::string text;
  std::vector<Node> items;                             // Array
  std::vector<std::pair<std::string, Node>> members;   // Object, in document order
};

// Exactly one JSON document, white space around it allowed.
Result<Node> Parse(std::string_view text);

// "object", "array", "string", "number", "bool" or "null".
std::string_view KindName(Node::Kind kind);

}  // namespace fg::keyserver::remote::wire
