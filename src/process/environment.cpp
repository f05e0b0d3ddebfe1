#include "process/environment.h"

#include <cctype>

extern char** environ;

namespace fg::process {
namespace {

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
    if (EnvName(e) == name) value = std::string_view(e).substr(name.size() + 1);
  }
  return value;
}

std::vector<std::string> EnvironmentOf(char** envp) {
  std::vector<std::string> env;
  for (char** e = envp ? envp : environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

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
