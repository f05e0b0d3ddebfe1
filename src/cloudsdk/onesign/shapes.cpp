/*
 * Expands shapes.def into the definitions behind the portal's shapes.
 */
#include "cloudsdk/onesign/shapes.h"

#define FG_SDK_NAMESPACE fg::cloudsdk::onesign
#define FG_SDK_SHAPES "cloudsdk/onesign/shapes.def"
#include "cloudsdk/client/shape_defs.inc"
