#pragma once
// The process environment changed for one test and put back as it was afterwards. For
// single-threaded test code: the environment has no lock.
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fg::testing {

class ScopedEnv {
 public:
  // Unsets every variable whose name begins with one of the prefixes.
  explicit ScopedEnv(std::initializer_list<std::string_view> clearPrefixes = {}) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      saved_.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : saved_)
      for (std::string_view p : clearPrefixes)
        if (std::string_view(name).starts_with(p)) ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    ::clearenv();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace fg::testing
