/*
 * Cuts the first JSON value out of a text by following quotes and bracket depth, leaving
 * validation to the parser, and converts RFC 3339 texts to and from time fields. Both codecs go
 * through the same read and write helpers and differ in how they hold a missing time: as the zero
 * time or as an empty optional.
 */
#include "cloudsdk/credentialjson/credentialjson.h"

#include <optional>

#include "commons/clock.h"
#include "commons/timefmt.h"

namespace fg::cloudsdk::credentialjson {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that opens at text[at] (a '"'); npos when it does not end.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // An escaped character can't close the string. In "a\"b" the quote at index 3 is passed over
      // and the one at index 5 ends it, so the result is 6.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Null or absent is a success holding an empty optional, distinct from a failure, so each codec
// decides what a missing time becomes.
Result<std::optional<commons::WallTime>> readTime(const commons::JsonValue& v, std::string_view name) {
  if (v.IsNullOrAbsent()) return std::optional<commons::WallTime>();
  auto text = v.As<std::string>();
  if (!text) return Fail(text.error());
  auto t = commons::ParseRfc3339(*text);
  if (!t) return Fail(Error::Wrap(fmt::format("json: field {}", name), t.error()));
  return std::optional<commons::WallTime>(*t);
}

Status writeTime(commons::JsonWriter& w, const std::optional<commons::WallTime>& t) {
  if (!t) {
    w.Null();
  } else {
    w.String(commons::FormatRfc3339Nano(*t));
  }
  return Ok();
}

}  // namespace

std::string_view FirstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return text;
  const char first = text[i];
  if (first == '"') {
    const std::size_t end = stringEnd(text, i);
    return end == std::string_view::npos ? text : text.substr(0, end);
  }
  if (first == '{' || first == '[') {
    int depth = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (c == '"') {
        const std::size_t end = stringEnd(text, j);
        if (end == std::string_view::npos) return text;
        // Jumps to the closing quote, and the loop's own step then moves past it, so brackets
        // inside a string never change the depth.
        j = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        // For {"a":[1]} x the depth runs 1, 2, 1, 0 and the first nine characters are returned.
        // Both bracket kinds share one count, so a mismatched pair is left for the parser to
        // reject.
        return text.substr(0, j + 1);
      }
    }
    return text;
  }
  // A number, true, false or null: up to the next white space or structural character.
  std::size_t j = i;
  while (j < text.size() && !isSpace(text[j]) && std::string_view(",:{}[]\"").find(text[j]) == std::string_view::npos) ++j;
  return text.substr(0, j);
}

const commons::JsonCodec kTime{
    [](const commons::JsonValue& v, std::string_view name, void* member) -> Status {
      auto t = readTime(v, name);
      // Returning before the assignment leaves the member as it was when the text is no valid
      // time.
      if (!t) return Fail(t.error());
      *static_cast<commons::WallTime*>(member) = t->value_or(commons::WallTime{});
      return Ok();
    },
    [](commons::JsonWriter& w, const void* member) -> Status {
      // The plain time converts to a filled optional, so this codec writes a zero time as a text,
      // not as null.
      return writeTime(w, *static_cast<const commons::WallTime*>(member));
    },
    [](const void* member) { return *static_cast<const commons::WallTime*>(member) == commons::WallTime{}; }};

const commons::JsonCodec kOptionalTime{
    [](const commons::JsonValue& v, std::string_view name, void* member) -> Status {
      auto t = readTime(v, name);
      if (!t) return Fail(t.error());
      *static_cast<std::optional<commons::WallTime>*>(member) = *t;
      return Ok();
    },
    [](commons::JsonWriter& w, const void* member) -> Status {
      return writeTime(w, *static_cast<const std::optional<commons::WallTime>*>(member));
    },
    [](const void* member) { return !static_cast<const std::optional<commons::WallTime>*>(member)->has_value(); }};

}  // namespace fg::cloudsdk::credentialjson
