#pragma once
// How this package turns a failed SQLite call into an fg::Error.
#include <string_view>

#include "commons/error.h"

struct sqlite3;

namespace fg::sqlite::internal {

// The error of a call on db that returned rc: SQLite's message for the connection (its
// generic text for rc when there is no connection), with the extended code the connection
// reports when rc is its primary part.
Error FromDb(sqlite3* db, int rc, std::string_view context);

// The start of an SQL text with its white space folded, to name a statement in errors.
std::string Label(std::string_view sql);

}  // namespace fg::sqlite::internal
