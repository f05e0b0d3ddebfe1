/*
 * Expands errors.def into the definitions behind the portal's typed errors.
 */
#include "cloudsdk/onesign/errors.h"

#define FG_SDK_NAMESPACE fg::cloudsdk::onesign
#define FG_SDK_ERRORS "cloudsdk/onesign/errors.def"
#include "cloudsdk/client/error_defs.inc"
