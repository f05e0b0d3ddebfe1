#include "cloudsdk/tokenservice/shapes.h"

#define FG_SDK_NAMESPACE fg::cloudsdk::tokenservice
#define FG_SDK_SHAPES "cloudsdk/tokenservice/shapes.def"
#include "cloudsdk/client/shape_defs.inc"
