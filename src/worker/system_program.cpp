#include "worker/system_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "clonebinary/clonebinary.h"
#include "logging/logging.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// An ELF image starts with these bytes; anything else needs an interpreter that reads the file.
constexpr char kElfMagic[] = {0x7f, 'E', 'L', 'F'};

}  // namespace

Result<std::shared_ptr<const commons::UniqueFd>> SystemPrograms::Copy(const std::string& path) {
  std::lock_guard lk(mu_);
  if (auto it = copies_.find(path); it != copies_.end()) return it->second;
  // Nothing to protect: the exec fails as it would have, with its own error. Not kept, so a
  // program put in place later is protected.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::shared_ptr<const commons::UniqueFd>();

  // The name shows in /proc/<pid>/exe of the processes that run it.
  auto made = clonebinary::ExecuteOnlyCopy(path, "system:" + std::filesystem::path(path).filename().string());
  if (!made) return Fail(Error::Wrap(fmt::format("unable to copy the system function's program {}", path), made.error()));
  auto copy = std::make_shared<const commons::UniqueFd>(*made);

  // Judged by the copy, which is what would run.
  char head[sizeof kElfMagic] = {};
  if (::pread(copy->Get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::memcmp(head, kElfMagic, sizeof head) != 0) {
    logger().Warnf("The system function's program is not a binary: it runs from its file, readable to its user.",
                   logging::String("path", path));
    copy = nullptr;
  }
  copies_.emplace(path, copy);
  return copy;
}

}  // namespace fg::worker
