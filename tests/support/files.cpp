/*
 * Wraps streams and system calls so that a failed write reaches the test as an exception, while a
 * failed read gives an empty value. MakeFolderChain works on descriptors instead of paths and
 * shows failure by its count.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
    // The flush brings out a failed open or buffered write here, which the stream's destructor
    // would swallow.
    if (!out.flush()) throw std::runtime_error("write " + path);
  }
  if (mode && ::chmod(path.c_str(), *mode) != 0) throw std::runtime_error("chmod " + path);
}

void AppendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  if (!out.flush()) throw std::runtime_error("append " + path);
}

void RenameOver(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  WriteFile(tmp, text);
  // Both names are in one folder, so the rename swaps the file in one step: a reader opens the old
  // content or the new, not a half-written one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("rename " + tmp + " over " + path);
}

size_t MakeFolderChain(int fd, size_t levels, const std::function<void(int folder, size_t level)>& inEach) {
  int at = fd;
  size_t made = 0;
  for (;; ++made) {
    if (inEach) inEach(at, made);
    // With levels 2, inEach runs at levels 0, 1 and 2 and made ends at 2. A "d" that already
    // exists ends the chain early.
    if (made == levels || ::mkdirat(at, "d", 0755) != 0) break;
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    // Closing the folder above as the chain goes down keeps its depth from using up descriptors.
    if (at != fd) ::close(at);
    at = next;
  }
  if (at != fd) ::close(at);
  return made;
}

}  // namespace fg::testing
