#pragma once
// The sign-on portal's typed errors, expanded from errors.def by
// cloudsdk/client/error_structs.inc: one error shape per code, each holding the reply's status
// and request id and the service's message. An error reply whose code is in the table becomes
// its shape (reached from the call's error by ErrorShape<T>(err)); any other code becomes a
// plain request failure with that code. ExceptionConstructors() is the table from code to shape
// (4 entries) that the typed-error reader reads.
#define FG_SDK_NAMESPACE fg::cloudsdk::onesign
#define FG_SDK_ERRORS "cloudsdk/onesign/errors.def"
#include "cloudsdk/client/error_structs.inc"
