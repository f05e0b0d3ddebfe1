/*
 * Recognizes the ends of a subscription by eating text from the front of a string view. The
 * matchers chain the same small steps, fixed words and runs of a character class, and give up at
 * the first that does not fit. ParseZrn tries the reserved words, then the device forms, then the
 * function form, and turns the match into a kind and a route table name.
 */
#include "routing/zrn.h"

namespace fg::routing {

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLower(c) || (c >= 'A' && c <= 'Z') || isDigit(c); }
bool isRegionChar(char c) { return isAlnum(c) || c == '-'; }
bool isDeviceIdChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == ':'; }
bool isLumoNameChar(char c) { return isAlnum(c) || c == '-' || c == '_'; }
bool isQualifierChar(char c) { return isAlnum(c) || c == '$'; }

// The view moves only on success, so callers can chain calls with || and stop at the first missing
// word.
bool consume(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

// Consumes the longest run of characters of the class and tells how long it was.
template <class Pred>
size_t consumeRun(std::string_view& s, Pred pred) {
  // The run is greedy and never given back, so a separator that must follow it cannot belong to
  // its class.
  size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  s.remove_prefix(n);
  return n;
}

// "zrn:zanth", any number of "-" followed by lower-case letters, then ":". The classes never
// overlap, so one pass decides.
bool consumePartition(std::string_view& s) {
  if (!consume(s, "zrn:zanth")) return false;
  // "zrn:zanth:" and "zrn:zanth-ab-cd:" pass, while "zrn:zanth-:" fails because a dash needs at
  // least one letter after it.
  while (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    if (consumeRun(s, isLower) == 0) return false;
  }
  return consume(s, ":");
}

std::optional<std::string_view> matchDevice(std::string_view s, std::string_view kind) {
  if (!consumePartition(s) || !consume(s, "ivrel:")) return std::nullopt;
  if (consumeRun(s, isRegionChar) == 0 || !consume(s, ":")) return std::nullopt;
  if (consumeRun(s, isDigit) == 0 || !consume(s, ":")) return std::nullopt;
  if (!consume(s, kind)) return std::nullopt;
  // The id is saved before the run eats it. The run has to reach the end of the text, so
  // "client/a:b" gives "a:b" and "client/a/b" fails at the second slash. The result points into
  // the caller's text.
  std::string_view id = s;
  if (consumeRun(s, isDeviceIdChar) == 0 || !s.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string_view> MatchClientZrn(std::string_view text) { return matchDevice(text, "client/"); }
std::optional<std::string_view> MatchThingZrn(std::string_view text) { return matchDevice(text, "thing/"); }

std::optional<std::string_view> MatchFunctionZrn(std::string_view s) {
  if (!consumePartition(s) || !consume(s, "lumo:")) return std::nullopt;
  // The lengths of this run and the account's are ignored because both parts may be empty:
  // "zrn:zanth:lumo:::function:f" matches and gives "f".
  consumeRun(s, isRegionChar);
  if (!consume(s, ":")) return std::nullopt;
  consumeRun(s, isAlnum);
  if (!consume(s, ":") || !consume(s, "function:")) return std::nullopt;
  const char* nameStart = s.data();
  size_t nameLen = consumeRun(s, isLumoNameChar);
  if (nameLen == 0) return std::nullopt;
  if (!s.empty()) {
    // A colon after the name requires a qualifier: "f:1" gives "f", while "f:" is refused.
    if (!consume(s, ":") || consumeRun(s, isQualifierChar) == 0 || !s.empty()) return std::nullopt;
  }
  return std::string_view(nameStart, nameLen);
}

Result<RouteEnd> ParseZrn(std::string_view text, std::string_view shadowZrn, std::string_view syncZrn) {
  if (text == kCloudWord) return RouteEnd{ZrnTypeCloud, std::string(kCloudWord)};
  if (text == kShadowServiceWord) return RouteEnd{ZrnTypeShadow, std::string(shadowZrn)};
  if (text == kShadowSyncWord) return RouteEnd{ZrnTypeShadowSync, std::string(syncZrn)};
  if (auto id = MatchClientZrn(text)) return RouteEnd{ZrnTypeDevice, "client/" + std::string(*id)};
  // Things and clients share the "client/" names, so both spellings of one id lead to the same
  // tree in a route table.
  if (auto id = MatchThingZrn(text)) return RouteEnd{ZrnTypeDevice, "client/" + std::string(*id)};
  // The whole text becomes the name, so a function with a qualifier and the same one without it
  // are separate ends.
  if (MatchFunctionZrn(text)) return RouteEnd{ZrnTypeFunction, std::string(text)};
  return Failf("The provided zrn is not in proper format. {}", text);
}

}  // namespace fg::routing
