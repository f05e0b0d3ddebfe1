#include "support/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "commons/file.h"

namespace fg::testing {

std::string ReadFile(const std::string& path) { return ReadFileIfPresent(path).value_or(std::string()); }

std::optional<std::string> ReadFileIfPresent(const std::string& path) {
  auto content = commons::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void WriteFile(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("write " + path);
  }
  if (mode && ::chmod(path.c_str(), *mode) != 0) throw std::runtime_error("chmod " + path);
}

}  // namespace fg::testing
