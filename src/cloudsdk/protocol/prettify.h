#pragma once
// The indented text form of any shape value, walked from its descriptor: "{", one line per
// present exported field in declaration order ("  Name: value", deeper levels two blanks more,
// lines joined by ",\n"), and "}" on a line of its own; texts quoted with escapes, numbers and
// bools plain, byte strings as "<binary> len N", lists of up to three entries on one line and
// longer ones one entry per line, maps like records with their keys as names, a stream as
// "buffer(0x...)" with the address of its reader (nothing is read from it). A field marked
// sensitive prints "<sensitive>" in place of its value.
#include <string>

#include "cloudsdk/protocol/shape.h"

namespace fg::cloudsdk::protocol {

std::string Prettify(const ShapeInfo& shape, const void* value);

}  // namespace fg::cloudsdk::protocol
