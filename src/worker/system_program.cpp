#include "worker/system_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "clonebinary/clonebinary.h"
#include "commons/file.h"
#include "commons/quote.h"
#include "logging/logging.h"
#include "process/path_lookup.h"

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

namespace {

bool isElf(int fd) {
  char head[sizeof kElfMagic] = {};
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kElfMagic, sizeof head) == 0;
}

// A short, stable name for a program's path among the copies.
std::string pathKey(const std::string& path) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

// The copies' directory, root's and closed to everyone else, never through a link.
Result<commons::UniqueFd> openCopiesDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir));
  commons::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", dir));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", dir));
  if (st.st_uid != ::geteuid() && ::fchown(fd.Get(), ::geteuid(), ::getegid()) != 0) return Fail(PathError("chown", dir));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) return Fail(PathError("chmod", dir));
  return fd;
}

}  // namespace

// Whether the mode lets that user execute the file (its permission bits, as the kernel reads them
// for a process without capabilities).
bool executableBy(const struct stat& st, uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups) {
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
    return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// The interpreter line of a script ("#!<interpreter> [<argument>]"): the interpreter and its one
// argument, as the kernel splits them; nothing when the file holds none.
std::optional<std::pair<std::string, std::string>> interpreterLine(const std::string& path) {
  commons::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  char buf[256];
  const ssize_t n = ::pread(fd.Get(), buf, sizeof buf, 0);
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string_view line(buf + 2, static_cast<size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  if (end == 0) return std::nullopt;
  std::string_view arg = line.substr(end);
  while (!arg.empty() && blank(arg.front())) arg.remove_prefix(1);
  return std::pair{std::string(line.substr(0, end)), std::string(arg)};
}

Result<std::vector<ProgramCopies::Bound>> ProgramCopies::CopiesFor(const std::string& path,
                                                                   const std::vector<std::string>& searchDirs,
                                                                   uint32_t uid, uint32_t gid,
                                                                   const std::vector<uint32_t>& groups) {
  std::vector<Bound> out;
  // Nothing to protect: the exec fails as it would have, with its own error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  bool binary = false;
  auto own = copyOf(path, uid, gid, groups, binary);
  if (!own) return Fail(own.error());
  if (binary) {
    if (!own->empty()) out.push_back({std::move(*own), path});
    return out;
  }
  // A script: what runs is its interpreter, and with "env" the program it names.
  std::vector<std::string> programs;
  if (auto line = interpreterLine(path); line && line->first.starts_with('/')) {
    programs.push_back(line->first);
    const std::string_view arg = line->second;
    const std::string name(arg.substr(0, arg.find_first_of(" \t")));
    if (std::filesystem::path(line->first).filename() == "env" && !name.empty() && !name.starts_with('-')) {
      if (auto found = process::LookPath(name, searchDirs)) programs.push_back(*found);
    }
  }
  bool unprotected = programs.empty();
  for (const auto& program : programs) {
    bool isBinary = false;
    auto copy = copyOf(program, uid, gid, groups, isBinary);
    if (!copy) return Fail(copy.error());
    if (!copy->empty()) out.push_back({std::move(*copy), program});
    if (!isBinary) unprotected = true;
  }
  if (unprotected) {
    std::lock_guard lk(mu_);
    if (warned_.insert(path).second)
      logger().Warnf("The function's program could not be protected: it runs reachable to the other processes of its "
                     "user.",
                     String("path", path));
  }
  return out;
}

Result<std::string> ProgramCopies::copyOf(const std::string& path, uint32_t uid, uint32_t gid,
                                          const std::vector<uint32_t>& groups, bool& binary) {
  std::lock_guard lk(mu_);
  binary = false;
  commons::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.Valid()) {
    // Nothing to protect: the exec fails as it would have, with its own error.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return Fail(Error::Wrap(fmt::format("unable to copy the function's program {}", path), PathError("open", path)));
  }
  struct stat st {};
  if (::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  binary = isElf(src.Get());
  if (!binary || !executableBy(st, uid, gid, groups)) return std::string();
  // Its exec changes the process's privileges, which leaves it non-dumpable already; a copy would
  // drop them.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 || ::fgetxattr(src.Get(), "security.capability", nullptr, 0) >= 0)
    return std::string();
  const std::string identity = fmt::format("{}-{}-{}-{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                                           st.st_ctim.tv_nsec);
  if (auto it = copies_.find(path); it != copies_.end() && it->second.identity == identity) return it->second.copy;

  const auto fail = [&](Error e) -> Result<std::string> {
    return Fail(Error::Wrap(fmt::format("unable to copy the function's program {}", path), e));
  };
  auto dir = openCopiesDir(dir_);
  if (!dir) return fail(dir.error());
  const std::string key = pathKey(path);
  const std::string name = key + "-" + identity;
  const std::string copy = dir_ + "/" + name;
  struct stat have {};
  if (::fstatat(dir->Get(), name.c_str(), &have, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(have.st_mode) ||
      have.st_size != st.st_size || (have.st_mode & 07777) != 0111) {
    const std::string tmp = name + ".new";
    ::unlinkat(dir->Get(), tmp.c_str(), 0);
    commons::UniqueFd out(::openat(dir->Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0100));
    if (!out.Valid()) return fail(PathError("create", dir_ + "/" + tmp));
    off_t off = 0;
    while (off < st.st_size) {
      const ssize_t n = ::sendfile(out.Get(), src.Get(), &off, static_cast<size_t>(st.st_size - off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::unlinkat(dir->Get(), tmp.c_str(), 0);
        return fail(PathError("copy into", dir_ + "/" + tmp, err));
      }
    }
    if (::fchmod(out.Get(), 0111) != 0 || ::renameat(dir->Get(), tmp.c_str(), dir->Get(), name.c_str()) != 0) {
      const Error e = PathError("place", copy);
      ::unlinkat(dir->Get(), tmp.c_str(), 0);
      return fail(e);
    }
  }
  // Copies of the same path's earlier versions are of no more use: processes that run one keep
  // it open.
  if (DIR* d = ::fdopendir(::dup(dir->Get()))) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view other = e->d_name;
      if (other.starts_with(key + "-") && other != name) ::unlinkat(dir->Get(), e->d_name, 0);
    }
    ::closedir(d);
  }
  copies_[path] = {identity, copy};
  return copy;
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
