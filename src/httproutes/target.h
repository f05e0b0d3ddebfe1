#pragma once
// A request's target (path and query) as the caller sent it. The caller chose it, of any length,
// so the one text it gives is its shown form (Shown: escaped, on one line, cut to
// kMaxShownTarget); routes compare it and take it apart through the members below. It converts
// to no text and has no formatter, so a target cannot reach a log line, an error or an answer
// whole: the compiler refuses it. Parse is the one way to its bytes, for a parser whose results
// are bounded where they are taken.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "httproutes/shown.h"

namespace fg::httproutes {

class RequestTarget {
 public:
  RequestTarget() = default;
  // What arrived, as it came.
  RequestTarget(std::string raw) : raw_(std::move(raw)) {}  // NOLINT(google-explicit-constructor)
  RequestTarget(const char* raw) : raw_(raw) {}             // NOLINT(google-explicit-constructor)

  // The target as an error, an answer or a log line shows it.
  std::string Shown() const { return ShownTarget(raw_); }
  // What follows prefix, shown the same way; the whole target when it does not start so.
  std::string ShownAfter(std::string_view prefix) const {
    const std::string_view t = raw_;
    return ShownTarget(t.starts_with(prefix) ? t.substr(prefix.size()) : t);
  }
  std::size_t Size() const { return raw_.size(); }
  bool Empty() const { return raw_.empty(); }

  bool operator==(std::string_view other) const { return raw_ == other; }
  bool StartsWith(std::string_view prefix) const { return std::string_view(raw_).starts_with(prefix); }
  // Whether the path (the target before any '?') starts with prefix.
  bool PathStartsWith(std::string_view prefix) const {
    const std::string_view t = raw_;
    return t.substr(0, t.find('?')).starts_with(prefix);
  }

  // The bytes handed to parse, a routine that takes them apart (routing, a name from the path).
  template <class F>
  decltype(auto) Parse(F&& parse) const {
    return std::forward<F>(parse)(std::string_view(raw_));
  }

 private:
  std::string raw_;
};

}  // namespace fg::httproutes
