/*
 * Builds and reads "name=value" lists, adds the loopback hosts to their no_proxy entries, expands
 * references in values and lays a list out for exec. Matching by name goes through EnvName, so an
 * entry without "=" never matches. EnvName and EnvValue return views into the strings they were
 * given, which must outlive the result.
 */
#include "process/environment.h"

#include <algorithm>
#include <cctype>

extern char** environ;

namespace fg::process {
namespace {

// The cast is needed because the ctype functions are undefined for a negative char, which a
// non-ASCII byte can be.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string EnvEntry(std::string_view name, std::string_view value) {
  std::string e;
  e.reserve(name.size() + 1 + value.size());
  e.append(name).push_back('=');
  e.append(value);
  return e;
}

std::optional<std::string_view> EnvName(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

std::optional<std::string_view> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string_view> value;
  for (const auto& e : env) {
    // No early exit, so a later entry of the name wins. A match implies a "=", so "A=" gives an
    // empty value, not an absent one.
    if (EnvName(e) == name) value = std::string_view(e).substr(name.size() + 1);
  }
  return value;
}

std::string WithLoopbackNoProxy(std::string_view list) {
  auto names = [&](std::string_view host) {
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t comma = list.find(',', from);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view entry = list.substr(from, comma - from);
      while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
      while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
      if (entry == host) return true;
      from = comma + 1;
    }
    return false;
  };
  std::string out;
  std::string_view hosts = kLoopbackNoProxy;
  while (!hosts.empty()) {
    const std::size_t comma = std::min(hosts.find(','), hosts.size());
    const std::string_view host = hosts.substr(0, comma);
    // After the last host comma equals the size; the clamp keeps remove_prefix within the view.
    hosts.remove_prefix(std::min(comma + 1, hosts.size()));
    if (names(host)) continue;
    if (!out.empty()) out += ',';
    out += host;
  }
  if (!list.empty()) {
    if (!out.empty()) out += ',';
    out += list;
  }
  return out;
}

std::vector<std::string> WithLoopbackNoProxyEntries(std::vector<std::string> env) {
  constexpr std::string_view kNames[] = {"no_proxy", "NO_PROXY"};
  std::optional<std::string_view> values[2] = {EnvValue(env, kNames[0]), EnvValue(env, kNames[1])};
  std::string lists[2];
  // Both lists are finished before env changes, because the views in values point into its
  // strings. A name set to an empty value counts as set and does not borrow the other's.
  for (int i = 0; i < 2; ++i) {
    const auto own = values[i] ? values[i] : values[1 - i];
    lists[i] = WithLoopbackNoProxy(own.value_or(std::string_view()));
  }
  for (int i = 0; i < 2; ++i) {
    std::optional<std::size_t> last;
    for (std::size_t k = 0; k < env.size(); ++k)
      if (EnvName(env[k]) == kNames[i]) last = k;
    if (!last) {
      env.push_back(EnvEntry(kNames[i], lists[i]));
      continue;
    }
    env[*last] = EnvEntry(kNames[i], lists[i]);
    // One entry of the name: a program may read the first of several.
    std::size_t k = 0;
    // k counts the entries by their positions before the erase, which is what last holds.
    std::erase_if(env, [&](const std::string& e) { return k++ != *last && EnvName(e) == kNames[i]; });
  }
  return env;
}

std::vector<std::string> EnvironmentOf(char** envp) {
  std::vector<std::string> env;
  // Only a null envp falls back to environ; an array with just its terminator gives an empty list.
  for (char** e = envp ? envp : environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// One pass from left to right. Text from the lookup is not scanned again, so a "$" in it stays.
// With A looked up as "x", "$A-${A}$5" gives "x-x$5".
Result<std::string> ExpandReferences(std::string_view value,
                                     const std::function<std::string(std::string_view name)>& lookup) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (c != '$' || i + 1 >= value.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = value[i + 1];
    if (next == '{') {
      const auto close = value.find('}', i + 2);
      if (close == std::string_view::npos) return Failf("missing closing brace in {}", value.substr(i));
      const std::string_view name = value.substr(i + 2, close - (i + 2));
      bool valid = !name.empty() && isNameStart(name[0]);
      for (char n : name) valid = valid && isNameChar(n);
      if (!valid) {
        // Not a reference: kept exactly as written.
        out.append(value.substr(i, close + 1 - i));
      } else {
        out.append(lookup(name));
      }
      i = close + 1;
      continue;
    }
    if (isNameStart(next)) {
      std::size_t end = i + 2;
      while (end < value.size() && isNameChar(value[end])) ++end;
      out.append(lookup(value.substr(i + 1, end - (i + 1))));
      i = end;
      continue;
    }
    // Only the "$" is copied here, so in "$$A" the second "$" still starts a reference.
    out.push_back(c);
    ++i;
  }
  return out;
}

CStrings::CStrings(const std::vector<std::string>& list) {
  ptrs_.reserve(list.size() + 1);
  for (const auto& s : list) ptrs_.push_back(const_cast<char*>(s.c_str()));
  ptrs_.push_back(nullptr);
}

}  // namespace fg::process
