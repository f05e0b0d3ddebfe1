#pragma once
// Reading a store's file the way a test checks it: the first column of the first row, as text.
// In fg_testing_sqlite.
#include <string>
#include <string_view>

#include "sqlite/sqlite.h"

namespace fg::testing {

// "<none>" without a row, "<null>" for NULL, the error's text when the query fails; arg, when
// given, is bound to the first parameter.
std::string FirstColumn(sqlite::Database& db, std::string_view sql, std::string_view arg = {});
// The same on a file of its own connection (which waits out a writer for up to 5 s).
std::string FirstColumn(const std::string& path, std::string_view sql, std::string_view arg = {});

}  // namespace fg::testing
