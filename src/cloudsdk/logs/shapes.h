#pragma once
// The log service's shapes (the inputs and outputs of its 42 operations and the records nested
// in them), expanded from the one field table shapes.def by cloudsdk/client/shape_structs.inc:
// plain structs of optional members, each field with a chaining setter
// (SetLogGroupName(...).SetLogStreamName(...)), each shape rendering itself with String() and
// described by Shape() for the codecs; the inputs with marks, InputLogEvent and
// MetricTransformation answer Validate(). AllShapes() lists every shape's descriptor, in the
// table's order (107).
//
// This header expands only the members; the descriptors and operations stay in the .cpp files.
#define FG_SDK_NAMESPACE fg::cloudsdk::logs
#define FG_SDK_SHAPES "cloudsdk/logs/shapes.def"
#include "cloudsdk/client/shape_structs.inc"
