#pragma once
// The key server's typed errors. Each reads as its kind's name, ": " and its message, and
// callers tell them apart by kind (Error::Is), never by text.
#include <string_view>

#include "commons/error.h"

namespace fg::keyserver {

inline constexpr ErrorKind kErrPrincipalNotFound{"ErrPrincipalNotFound"};
inline constexpr ErrorKind kErrPrincipalNotConfigured{"ErrPrincipalNotConfigured"};
inline constexpr ErrorKind kErrUnsupportedObjectType{"ErrUnsupportedObjectType"};
inline constexpr ErrorKind kErrUnknownURIScheme{"ErrUnknownURIScheme"};
inline constexpr ErrorKind kErrInvalidArguments{"ErrInvalidArguments"};
inline constexpr ErrorKind kErrInvalidConfiguration{"ErrInvalidConfiguration"};
// A "pkcs11:" location that names the wrong kind of object, or not exactly one of id and label.
inline constexpr ErrorKind kErrPKCS11InvalidObject{"ErrPKCS11InvalidObject"};
// Only the remote side (the client of the daemon's remote-crypto routes) raises this one.
inline constexpr ErrorKind kErrGeneralError{"ErrGeneralError"};

// "<kind name>: <message>", tagged with the kind.
Error KsError(ErrorKind kind, std::string_view message);

}  // namespace fg::keyserver
