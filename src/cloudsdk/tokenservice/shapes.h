#pragma once
// The token service's shapes (the inputs and outputs of its 8 operations and the records nested
// in them), expanded from the one field table shapes.def by cloudsdk/client/shape_structs.inc:
// plain structs of optional members, each field with a chaining setter
// (SetRoleZrn(...).SetRoleSessionName(...)), each shape rendering itself with String()
// (GoString() is the same text) and described by Shape() for the codecs; the inputs with marks,
// PolicyDescriptorType and Tag answer Validate(). AllShapes() lists every shape's descriptor, in
// the table's order (21).
//
// Secrets (secret keys, session tokens, assertions, web-identity tokens, one-time codes) render
// as a placeholder, never by value.
#define FG_SDK_NAMESPACE fg::cloudsdk::tokenservice
#define FG_SDK_SHAPES "cloudsdk/tokenservice/shapes.def"
#define FG_SDK_SHAPE_MEMBERS \
  std::string GoString() const { return String(); }
#include "cloudsdk/client/shape_structs.inc"
