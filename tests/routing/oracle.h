#pragma once
// RE2 as the oracle of the routing scanners: the patterns as subscriptions and topics are
// defined, matched byte by byte (Latin-1, so any byte is one character).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace fg::routing::testing {

inline constexpr std::string_view kClientPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:client\/(?P<clientId>[a-zA-Z0-9-_:]+)$)";
inline constexpr std::string_view kThingPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:thing\/(?P<thingId>[a-zA-Z0-9-_:]+)$)";
inline constexpr std::string_view kFunctionPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:lumo:[a-zA-Z0-9-]*:[a-zA-Z0-9]*:function:(?P<lumoName>[a-zA-Z0-9-_]+)(:[a-zA-Z0-9$]+)?$)";
inline constexpr std::string_view kFilterPattern =
    R"(^\/?(([^+#\/\x00]*)\/)*((\+\/)?(\+|([^+#\/\x00]*)\/)*(#|[^+#\/\x00]*)|\+)?$)";
inline constexpr std::string_view kTopicPattern = R"(^\/?(([^+#\x00]*))*$)";

class Oracle {
 public:
  explicit Oracle(std::string_view pattern) : re_(std::make_unique<RE2>(pattern, options())) {}
  bool ok() const { return re_->ok(); }
  std::string error() const { return re_->error(); }

  bool Matches(std::string_view text) const { return RE2::PartialMatch(text, *re_); }

  // The text of the named group on a match; nothing when the text does not match.
  std::optional<std::string> Group(std::string_view text, const std::string& name) const {
    const auto& groups = re_->NamedCapturingGroups();
    auto it = groups.find(name);
    if (it == groups.end()) return std::nullopt;
    const int n = re_->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> sub(n);
    if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
    return std::string(sub[it->second].data(), sub[it->second].size());
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  std::unique_ptr<RE2> re_;
};

}  // namespace fg::routing::testing
