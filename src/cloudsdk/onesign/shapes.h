#pragma once
// The sign-on portal's shapes (the inputs and outputs of its four operations and the records
// nested in them), expanded from the one field table shapes.def by
// cloudsdk/client/shape_structs.inc. Every field is optional and has a chaining setter; every
// shape renders itself with String() (fields marked sensitive, the access token and the role's
// secret key and session token, as a placeholder) and is described by Shape() for the codecs;
// the inputs answer Validate(). AllShapes() lists every shape's descriptor, in the table's
// order (11).
#define FG_SDK_NAMESPACE fg::cloudsdk::onesign
#define FG_SDK_SHAPES "cloudsdk/onesign/shapes.def"
#include "cloudsdk/client/shape_structs.inc"
