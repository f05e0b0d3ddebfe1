#include "cloudsdk/protocol/shape.h"

namespace fg::cloudsdk::protocol {

namespace {

// Nested shapes are walked to a fixed depth: a shape that holds itself ends the walk there.
bool hasSensitive(const ShapeInfo& shape, int depth) {
  for (const FieldInfo& f : shape.fields) {
    if (f.Sensitive()) return true;
    if (f.kind == ValueKind::Structure && f.shape != nullptr && depth < 16 && hasSensitive(*f.shape, depth + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ShapeInfo::HasSensitive() const { return hasSensitive(*this, 0); }

}  // namespace fg::cloudsdk::protocol
