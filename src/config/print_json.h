#pragma once
// Internal to the config package: the indented JSON form in which PrintConfig shows the records
// (keys in field order, one tab per level, members on lines of their own; strings escaped as the
// shared JSON writer escapes them).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace fg::config {

class JsonOut {
 public:
  static JsonOut Null() { return JsonOut(Kind::Literal, "null"); }
  static JsonOut Bool(bool b) { return JsonOut(Kind::Literal, b ? "true" : "false"); }
  template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  static JsonOut Number(T v) {
    return JsonOut(Kind::Literal, fmt::format("{}", v));
  }
  static JsonOut String(std::string_view s);
  static JsonOut Object(std::vector<std::pair<std::string, JsonOut>> members);

  // The value with each nesting level indented by one tab, members on lines of their own.
  std::string Indented() const;

 private:
  enum class Kind { Literal, Object };
  JsonOut(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  void write(std::string& out, int depth) const;

  Kind kind_;
  std::string text_;  // the literal's text (strings already quoted)
  std::vector<std::pair<std::string, JsonOut>> members_;
};

}  // namespace fg::config
