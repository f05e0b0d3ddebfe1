#include "worker/system_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "clonebinary/clonebinary.h"
#include "commons/file.h"
#include "commons/quote.h"
#include "logging/logging.h"

namespace fg::worker {

namespace {

using logging::NamedErrorString;
using logging::String;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// An ELF image starts with these bytes; anything else needs an interpreter that reads the file.
constexpr char kElfMagic[] = {0x7f, 'E', 'L', 'F'};

}  // namespace

Result<bool> ExecsStayDumpable(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return Fail(text.error());
  std::string_view v = *text;
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (v == "1") return true;
  if (v == "0" || v == "2") return false;
  return Failf("unexpected content of {}: {}", path, commons::Quote(*text));
}

void WarnWhenExecsStayDumpable(const std::string& path) {
  auto stays = ExecsStayDumpable(path);
  if (!stays) {
    logger().Debugf("Could not learn whether processes stay dumpable after an exec.",
                    NamedErrorString("errorString", stays.error()));
    return;
  }
  if (*stays) {
    logger().Warnf(
        "fs.suid_dumpable is 1 on this host: processes stay dumpable after an exec, so the system components' and "
        "the functions' tokens, memory and descriptors are open to every other process of their user. Set "
        "fs.suid_dumpable to 0 (or 2).",
        String("path", path));
  }
}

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
                   String("path", path));
    copy = nullptr;
  }
  copies_.emplace(path, copy);
  return copy;
}

}  // namespace fg::worker
