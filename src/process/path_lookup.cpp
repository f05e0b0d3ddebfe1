/*
 * Splits a search path and tries its directories in order until one holds a program the caller can
 * run.
 */
#include "process/path_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace fg::process {

std::vector<std::string> SplitSearchPath(std::string_view value) {
  std::vector<std::string> dirs;
  while (true) {
    // "a::b" gives "a", "" and "b"; an empty value gives one empty entry.
    const auto colon = value.find(':');
    dirs.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return dirs;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  // The file type is checked because access also grants X_OK on a searchable directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    // The cleaning is textual: "/usr//bin/" and "sh" give "/usr/bin/sh".
    const std::string path = (std::filesystem::path(d) / name).lexically_normal().string();
    if (IsExecutable(path)) return path;
  }
  return Failf("cannot find executable {} under any of the provided paths [{}]", name, fmt::join(dirs, " "));
}

}  // namespace fg::process
