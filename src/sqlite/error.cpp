
/*
 * Packs SQLite result codes into Error values and reads them back. The code travels as decimal
 * text in the payload under kSqliteError: MakeError writes it, ExtendedCode parses it and
 * PrimaryCode masks what was parsed. FromDb chooses the code and message for a failed call.
 */
#include <charconv>

#include "sqlite/error_internal.h"
#include "sqlite/library_internal.h"
#include "sqlite/sqlite.h"

namespace fg::sqlite {

// The public header repeats these numbers to do without <sqlite3.h>; a mismatch stops the build
// here.
static_assert(kError == SQLITE_ERROR && kBusy == SQLITE_BUSY && kLocked == SQLITE_LOCKED &&
              kReadOnly == SQLITE_READONLY && kIoErr == SQLITE_IOERR && kCorrupt == SQLITE_CORRUPT &&
              kFull == SQLITE_FULL && kCantOpen == SQLITE_CANTOPEN && kConstraint == SQLITE_CONSTRAINT &&
              kRange == SQLITE_RANGE);

bool IsSqliteError(const Error& e) { return e.Is(kSqliteError); }

std::optional<int> ExtendedCode(const Error& e) {
  auto payload = e.Payload(kSqliteError);
  if (!payload) return std::nullopt;
  int code = 0;
  auto [end, ec] = std::from_chars(payload->data(), payload->data() + payload->size(), code);
  // from_chars stops without an error at the first non-digit, so the end check is what refuses
  // "13x".
  if (ec != std::errc() || end != payload->data() + payload->size()) return std::nullopt;
  return code;
}

std::optional<int> PrimaryCode(const Error& e) {
  auto code = ExtendedCode(e);
  if (!code) return std::nullopt;
  // For example 2067, a unique constraint, gives 19, which is kConstraint.
  return *code & 0xff;
}

Error MakeError(int extendedCode, std::string_view context, std::string_view message) {
  return Error::Format("{}: {}", context, message).Tagged(kSqliteError, std::to_string(extendedCode));
}

namespace internal {

Error FromDb(sqlite3* db, int rc, std::string_view context) {
  int code = rc;
  if (db != nullptr) {
    // Calls that return only the primary code leave the extended one on the connection.
    int ext = Api().extended_errcode(db);
    // With rc 5 and 517 on the connection, 517 & 0xff is 5, so 517 is kept. A different low byte
    // leaves rc standing.
    if ((ext & 0xff) == (rc & 0xff)) code = ext;
    return MakeError(code, context, Api().errmsg(db));
  }
  return MakeError(code, context, Api().errstr(rc));
}

std::string Label(std::string_view sql) {
  constexpr size_t kMax = 60;
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Leading white space is dropped, and a later run becomes one space only once another
      // character follows.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (out.size() >= kMax) {
      out += "...";
      break;
    }
    out += c;
  }
  return out;
}

}  // namespace internal
}  // namespace fg::sqlite
