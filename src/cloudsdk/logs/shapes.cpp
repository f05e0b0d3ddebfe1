/*
 * Expands the shape table into the structs' descriptors and operations.
 */
#include "cloudsdk/logs/shapes.h"

#define FG_SDK_NAMESPACE fg::cloudsdk::logs
#define FG_SDK_SHAPES "cloudsdk/logs/shapes.def"
#include "cloudsdk/client/shape_defs.inc"
