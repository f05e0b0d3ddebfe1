#pragma once
// Small scoped helpers for the logging tests: environment variables, time zone, temporary folder.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::logging::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    if (name_ == "TZ") ::tzset();
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    if (name_ == "TZ") ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using fg::testing::ReadFile;
using fg::testing::TempDir;
using fg::testing::WriteFile;

// A logger name no other test has used, so that the logger is created now, under the current
// LOG_LEVEL.
inline std::string FreshLoggerName(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + "-" + std::to_string(n.fetch_add(1));
}

// The appenders under test never look inside the configuration they are reloaded with.
inline const AppenderConfig& AnyConfig() {
  static const AppenderConfig config;
  return config;
}

}  // namespace fg::logging::test
