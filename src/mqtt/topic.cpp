/*
 * Validates topic names and filters and matches one against the other. The matcher does no
 * validation itself and counts on its inputs having passed the two checks. It walks both strings
 * level by level without allocating.
 */
#include "mqtt/topic.h"

#include "mqtt/utf8_string.h"

namespace fg::mqtt {

Status ValidateTopicName(std::string_view name) {
  if (name.empty()) return Fail("topic name is empty");
  if (auto st = CheckUtf8String(name); !st) return Fail(Error::Wrap("topic name", st.error()));
  // A byte scan is enough, since no byte of a multi-byte UTF-8 sequence equals an ASCII character.
  for (char c : name)
    if (c == '+' || c == '#') return Failf("topic name contains wildcard '{}'", c);
  return Ok();
}

Status ValidateTopicFilter(std::string_view filter) {
  if (filter.empty()) return Fail("topic filter is empty");
  if (auto st = CheckUtf8String(filter); !st) return Fail(Error::Wrap("topic filter", st.error()));
  for (size_t i = 0; i < filter.size(); ++i) {
    char c = filter[i];
    if (c != '+' && c != '#') continue;
    bool startsLevel = i == 0 || filter[i - 1] == '/';
    bool endsLevel = i + 1 == filter.size() || filter[i + 1] == '/';
    // Refuses "a#" (not at the start of a level) and "a/#/b" (not at the end of the filter).
    if (c == '#' && (!startsLevel || i + 1 != filter.size())) return Fail("topic filter: '#' is not the whole last level");
    if (c == '+' && (!startsLevel || !endsLevel)) return Fail("topic filter: '+' is not a whole level");
  }
  return Ok();
}

bool TopicMatches(std::string_view filter, std::string_view name) {
  // "#" and "+/x" do not match "$SYS/x", while "$SYS/#" does, as its first level is literal.
  if (!name.empty() && name[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, n = 0;
  for (;;) {
    // The current level of each: [f, fe) and [n, ne).
    size_t fe = filter.find('/', f);
    if (fe == std::string_view::npos) fe = filter.size();
    auto flevel = filter.substr(f, fe - f);
    if (flevel == "#") return true;  // this level and all below, the parent itself included
    size_t ne = name.find('/', n);
    if (ne == std::string_view::npos) ne = name.size();
    // '+' also accepts an empty level, so "a/+" matches "a/" but not "a".
    if (flevel != "+" && flevel != name.substr(n, ne - n)) return false;
    bool fLast = fe == filter.size(), nLast = ne == name.size();
    if (fLast && nLast) return true;
    if (fLast) return false;
    // The filter has more levels here, so fe is at a '/' and fe + 1 is within range for substr.
    if (nLast) {
      // "a/#" matches "a": the rest of the filter must be exactly "#".
      return filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    n = ne + 1;
  }
}

}  // namespace fg::mqtt
