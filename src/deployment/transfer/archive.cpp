// Unpacking zip and gzip-compressed tar archives inside a destination. Everything is reached
// from the destination's descriptor, one component at a time, with O_NOFOLLOW: a link in the
// way (made by an earlier entry or found there) refuses the entry instead of being followed.
// An entry whose path passes the system's bounds (PATH_MAX, NAME_MAX) refuses the archive before
// anything is written.
// What is written is counted against a bound (UnpackBudget): a multiple of the archive's own
// size and the destination's free space, since a few kilobytes of archive can unpack to gigabytes
// whatever sizes its entries declare.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "deployment/transfer/archive_internal.h"
#include "deployment/transfer/transfer_internal.h"

namespace fg::deployment::transfer {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// The loaded library; the unpack functions check that it loads before anything calls this.
const ArchiveApi& lib() { return **Archive(); }

struct ArchiveFree {
  void operator()(struct archive* a) const { lib().read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// path: the archive's, or an entry's name; libarchive's text may repeat the entry's name.
Error archiveError(struct archive* a, std::string_view what, const std::string& path) {
  const char* text = lib().error_string(a);
  return Error::Format("{} {}: {}", what, shownEntry(path), shownEntry(text ? text : "unknown archive error"));
}

Error refuse(const std::string& name, std::string_view why) {
  return Error::Format("refusing archive entry {}: {}", quotedEntry(name), why).Tagged(kArchiveRefusedErr, name);
}

// The components of an entry name below the destination ("." and empty ones dropped); names
// that are absolute or climb with ".." are refused.
Result<std::vector<std::string>> entryComponents(const std::string& name) {
  if (name.empty()) return Fail(refuse(name, "empty name"));
  if (name.front() == '/') return Fail(refuse(name, "absolute name"));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string c = name.substr(start, end - start);
    if (c == "..") return Fail(refuse(name, "name climbs out with \"..\""));
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    start = end + 1;
  }
  return out;
}

// The system's bounds on a path hold for every entry: each name at most NAME_MAX bytes, and its
// whole path, the destination's included, shorter than PATH_MAX. A path beyond them (a deep one
// above all) could be made only level by level, and no program could open it by its name.
Status checkBounds(const std::string& destination, const std::string& name, const std::vector<std::string>& comps) {
  size_t length = destination.size();
  for (const auto& c : comps) {
    if (c.size() > NAME_MAX)
      return Fail(refuse(name, fmt::format("a name in its path is longer than {} bytes", NAME_MAX)));
    length += 1 + c.size();
  }
  if (length >= PATH_MAX)
    return Fail(refuse(name, fmt::format("its path in the destination is {} bytes long, the system's bound is {}",
                                         length, PATH_MAX - 1)));
  return Ok();
}

// What one unpack may write: the lower of the archive's own bound (a multiple of its size) and the
// free space of the destination's file system less a reserve, measured when the unpack begins.
// Every entry costs at least one block and a file its content rounded up to whole blocks, so
// neither a bomb of zeros nor one of countless empty entries fills the disk (or its inodes).
class UnpackBudget {
 public:
  // limit: what may be written; why: what the limit is, for the refusal.
  UnpackBudget(uint64_t limit, uint64_t block, std::string why)
      : limit_(limit), block_(block == 0 ? 4096 : block), why_(std::move(why)) {}

  // What an entry holding `bytes` costs.
  uint64_t Cost(uint64_t bytes) const {
    const uint64_t b = std::max<uint64_t>(bytes, 1);
    const uint64_t blocks = b / block_ + (b % block_ != 0 ? 1 : 0);
    return blocks > UINT64_MAX / block_ ? UINT64_MAX : blocks * block_;
  }
  bool Fits(uint64_t cost) const { return cost <= limit_ - used_; }
  // Takes cost from what is left; nothing, and false, when it does not fit.
  bool Take(uint64_t cost) {
    if (!Fits(cost)) return false;
    used_ += cost;
    return true;
  }
  // An entry grown from `from` to `to` bytes.
  bool Grow(uint64_t from, uint64_t to) { return Take(Cost(to) - Cost(from)); }

  Error Exceeded(const std::string& name) const {
    return Error::Format("the archive expands past {}; stopped at entry {}", why_, quotedEntry(name))
        .Tagged(kArchiveRefusedErr, name);
  }

 private:
  uint64_t limit_;
  uint64_t block_;
  std::string why_;
  uint64_t used_ = 0;
};

// The destination, resolved once; every entry is reached from its descriptor.
struct Destination {
  std::string path;
  commons::UniqueFd fd;
};

// The destination, made with its parents (0755) when missing, as an entry's parents are.
Result<Destination> openDestination(const std::string& destination) {
  if (auto st = makeDirs(destination, 0755); !st) return Fail(st.error());
  char* resolved = ::realpath(destination.c_str(), nullptr);
  if (resolved == nullptr) return Fail(PathError("resolve", destination));
  Destination d{resolved, {}};
  std::free(resolved);
  int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", d.path));
  d.fd.Reset(fd);
  return d;
}

// Opens (and with a budget, makes with mode 0755, each at the cost of an entry) the directories
// comps[0..count) below the destination, never following a link; gives the last one's descriptor.
Result<commons::UniqueFd> walkDirs(const Destination& dest, const std::string& name,
                                   const std::vector<std::string>& comps, size_t count, UnpackBudget* budget) {
  commons::UniqueFd cur(::dup(dest.fd.Get()));
  if (!cur.Valid()) return Fail(PathError("dup", dest.path));
  std::string at = dest.path;
  for (size_t i = 0; i < count; ++i) {
    const std::string& c = comps[i];
    at += "/" + c;
    int fd = ::openat(cur.Get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && budget) {
      if (!budget->Take(budget->Cost(0))) return Fail(budget->Exceeded(name));
      if (::mkdirat(cur.Get(), c.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", shownEntry(at)));
      fd = ::openat(cur.Get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(cur.Get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Fail(refuse(name, "its path goes through a symbolic link"));
      return Fail(PathError("open", shownEntry(at), err));
    }
    cur.Reset(fd);
  }
  return cur;
}

// The platform's error for an entry's file it could not open names the leaf whole: shown cut.
Error openError(const std::string& leaf, const Error& err) {
  return err.Errno() != 0 ? PathError("open", shownEntry(leaf), err.Errno()) : Error(shownEntry(err.Message()));
}

// Creates or empties a regular file in dir without following a link. A file that has other
// names (a hard link) is replaced rather than emptied, so nothing outside changes through it.
Result<commons::UniqueFd> createFile(platform::IPlatDeploymentAgent& platform, int dir, const std::string& leaf,
                                     const std::string& name, platform::FileMode perm) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  auto f = platform.CreateDirAt(dir, leaf, flags, perm);
  if (!f) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return Fail(refuse(name, "a symbolic link is in its place"));
    return Fail(openError(leaf, f.error()));
  }
  struct stat st {};
  if (::fstat(f->Get(), &st) != 0) return Fail(PathError("stat", shownEntry(leaf)));
  if (!S_ISREG(st.st_mode)) return Fail(refuse(name, "something other than a regular file is in its place"));
  if (st.st_nlink > 1) {
    f->Reset();
    if (::unlinkat(dir, leaf.c_str(), 0) != 0) return Fail(PathError("remove", shownEntry(leaf)));
    f = platform.CreateDirAt(dir, leaf, flags | O_EXCL, perm);
    if (!f) return Fail(openError(leaf, f.error()));
  } else if (::ftruncate(f->Get(), 0) != 0) {
    return Fail(PathError("truncate", shownEntry(leaf)));
  }
  return std::move(*f);
}

// The entry's data into fd, each chunk counted before it is written.
Status copyData(struct archive* a, int fd, const std::string& name, UnpackBudget& budget) {
  std::vector<char> buf(kCopyBuffer);
  uint64_t written = 0;
  for (;;) {
    la_ssize_t n = lib().read_data(a, buf.data(), buf.size());
    if (n == 0) return Ok();
    if (n < 0) return Fail(archiveError(a, "read entry", name));
    if (!budget.Grow(written, written + static_cast<uint64_t>(n))) return Fail(budget.Exceeded(name));
    written += static_cast<uint64_t>(n);
    if (auto st = commons::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), {},
                                    commons::FdKind::NotSocket);
        !st)
      return Fail(Error::Wrap("write " + shownEntry(name), st.error()));
  }
}

// Permission bits of an entry as files are created with them: the entry's, plus the owner's.
platform::FileMode createPerm(mode_t mode) { return (static_cast<platform::FileMode>(mode) & 0777) | 0700; }

Status writeRegular(platform::IPlatDeploymentAgent& platform, const Destination& dest, struct archive* a,
                    struct archive_entry* e, const std::string& name, const std::vector<std::string>& comps,
                    UnpackBudget& budget) {
  if (comps.empty()) return Fail(refuse(name, "names the destination itself"));
  // A size the entry declares that cannot fit fails it before anything is written; what is
  // written is counted all the same, as the declaration may lie.
  const la_int64_t declared = lib().entry_size_is_set(e) ? lib().entry_size(e) : 0;
  if (declared > 0 && !budget.Fits(budget.Cost(static_cast<uint64_t>(declared)))) return Fail(budget.Exceeded(name));
  if (!budget.Take(budget.Cost(0))) return Fail(budget.Exceeded(name));
  auto parent = walkDirs(dest, name, comps, comps.size() - 1, &budget);
  if (!parent) return Fail(parent.error());
  const std::string& leaf = comps.back();
  auto f = createFile(platform, parent->Get(), leaf, name, createPerm(lib().entry_perm(e)));
  if (!f) return Fail(f.error());
  if (auto st = copyData(a, f->Get(), name, budget); !st) {
    // A file cut short is of no use, and may be most of a bomb: it goes at once.
    f->Reset();
    (void)::unlinkat(parent->Get(), leaf.c_str(), 0);
    return st;
  }
  return f->Close();
}

Status writeDirectory(const Destination& dest, const std::string& name, const std::vector<std::string>& comps,
                      UnpackBudget& budget) {
  auto d = walkDirs(dest, name, comps, comps.size(), &budget);
  if (!d) return Fail(d.error());
  return Ok();
}

// A link's text stays inside the destination when it is relative and its ".." components all
// come first, no more of them than the directories the link lies below: resolving it then only
// climbs real directories (nothing is ever written through a link) and descends from there.
bool linkStaysInside(const std::string& text, size_t depth) {
  if (text.empty() || text.front() == '/') return false;
  size_t ups = 0;
  bool descended = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view c(text.data() + start, end - start);
    if (c == "..") {
      if (descended) return false;
      ++ups;
    } else if (!c.empty() && c != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return ups <= depth;
}

Status writeSymlink(const Destination& dest, const std::string& name, const std::vector<std::string>& comps,
                    const char* linkText, UnpackBudget& budget) {
  if (comps.empty()) return Fail(refuse(name, "names the destination itself"));
  if (!budget.Take(budget.Cost(0))) return Fail(budget.Exceeded(name));
  if (linkText == nullptr) return Fail(Error("found symlink in zip but cannot read it:no link text"));
  const std::string text = linkText;
  if (!linkStaysInside(text, comps.size() - 1)) return Fail(refuse(name, "its link points outside the destination"));
  auto parent = walkDirs(dest, name, comps, comps.size() - 1, &budget);
  if (!parent) return Fail(parent.error());
  const std::string& leaf = comps.back();
  struct stat st {};
  if (::fstatat(parent->Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    if (::unlinkat(parent->Get(), leaf.c_str(), 0) != 0) {
      int err = errno;
      if ((err != EISDIR && err != EPERM) || ::unlinkat(parent->Get(), leaf.c_str(), AT_REMOVEDIR) != 0)
        return Fail(Error::WithCause(
            fmt::format("found same symlink in the lumo dir, but cannot remove it:{}",
                        PathError("remove", shownEntry(name)).Message()),
            PathError("remove", shownEntry(name))));
    }
  }
  if (::symlinkat(text.c_str(), parent->Get(), leaf.c_str()) != 0) {
    Error cause = PathError("symlink", shownEntry(name));
    return Fail(Error::WithCause("found symlink in zip but cannot create it in system:" + cause.Message(), cause));
  }
  return Ok();
}

// The tar type flag an entry was written with, as a number.
int tarTypeFlag(struct archive_entry* e) {
  if (lib().entry_hardlink(e) != nullptr) return '1';
  switch (lib().entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

// Reads the next header: nothing at the end of the archive.
Result<struct archive_entry*> nextHeader(struct archive* a, const std::string& archivePath) {
  struct archive_entry* e = nullptr;
  int rc = lib().read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc < ARCHIVE_WARN) return Fail(archiveError(a, "read archive", archivePath));
  return e;
}

// An entry's name and its path components, once its mode passed the set-uid and set-gid check.
struct NamedEntry {
  std::string name;
  std::vector<std::string> comps;
};

Result<NamedEntry> namedEntry(struct archive_entry* e) {
  const char* raw = lib().entry_pathname(e);
  NamedEntry n{raw ? raw : "", {}};
  if (auto st = validateSetUidAndGidPermission(n.name, platform::FileModeFromStat(lib().entry_mode(e))); !st)
    return Fail(st.error());
  auto comps = entryComponents(n.name);
  if (!comps) return Fail(comps.error());
  n.comps = std::move(*comps);
  return n;
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The budget of an unpack of the archive into the destination.
Result<UnpackBudget> budgetFor(const FileUtilsOptions& options, const std::string& archivePath,
                               const Destination& dest) {
  auto stats = options.statFs(dest.path);
  if (!stats) return Fail(Error::Wrap("check the free space to unpack into " + dest.path, stats.error()));
  const uint64_t free = saturatingMul(stats->freeBlocks, std::max<uint64_t>(stats->blockSize, 1));
  const uint64_t room = free > options.unpackReserve ? free - options.unpackReserve : 0;
  std::string why = fmt::format(
      "the {} bytes its destination may take (the free space of its file system less {} bytes kept free)", room,
      options.unpackReserve);
  if (options.unpackRatio == 0) return UnpackBudget(room, stats->blockSize, std::move(why));

  struct stat st {};
  if (::stat(archivePath.c_str(), &st) != 0) return Fail(PathError("stat", archivePath));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t own = std::max(saturatingMul(size, options.unpackRatio), options.unpackFloor);
  if (own >= room) return UnpackBudget(room, stats->blockSize, std::move(why));
  return UnpackBudget(own, stats->blockSize,
                      fmt::format("{} bytes, the most an archive of {} bytes may unpack to ({} times its size, at "
                                  "least {} bytes)",
                                  own, size, options.unpackRatio, options.unpackFloor));
}

enum class Kind { Zip, TarGz };

// A reader of the archive; none when it cannot be opened (the caller's own reader says why).
ArchivePtr openReader(Kind kind, const std::string& archivePath) {
  ArchivePtr a(lib().read_new());
  if (!a) return a;
  if (kind == Kind::Zip) {
    // The seekable reader goes by the central directory, as the archive's own index says.
    lib().read_support_format_zip_seekable(a.get());
  } else {
    lib().read_support_filter_gzip(a.get());
    lib().read_support_format_tar(a.get());
  }
  if (lib().read_open_filename(a.get(), archivePath.c_str(), kCopyBuffer) != ARCHIVE_OK) a.reset();
  return a;
}

// Every header is read before anything is written, so that an entry beyond the system's path
// bounds refuses the archive while the destination is as it was. Everything else is left to the
// unpacking, which refuses it in its turn; the reading stops where the sizes the entries declare
// pass the budget, as the unpacking stops there too (a zip's index costs nothing to read, but a
// tar's headers lie between its contents).
Status checkPathBounds(Kind kind, const std::string& archivePath, const Destination& dest, UnpackBudget budget) {
  ArchivePtr a = openReader(kind, archivePath);
  if (!a) return Ok();
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    const int rc = lib().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF || rc < ARCHIVE_WARN) return Ok();
    if (first && kind == Kind::TarGz && lib().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Ok();
    const char* raw = lib().entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto comps = entryComponents(name);
    if (!comps) continue;
    if (auto st = checkBounds(dest.path, name, *comps); !st) return st;
    const la_int64_t declared = lib().entry_size_is_set(e) ? lib().entry_size(e) : 0;
    if (!budget.Take(budget.Cost(declared > 0 ? static_cast<uint64_t>(declared) : 0))) return Ok();
  }
}

}  // namespace

Status unpackZip(const FileUtilsOptions& options, const std::string& archivePath, const std::string& destination) {
  if (auto loaded = Archive(); !loaded) return Fail(loaded.error());
  ArchivePtr a(lib().read_new());
  if (!a) return Fail(Error("out of memory"));
  // The seekable reader goes by the central directory, as the archive's own index says.
  lib().read_support_format_zip_seekable(a.get());
  if (lib().read_open_filename(a.get(), archivePath.c_str(), kCopyBuffer) != ARCHIVE_OK)
    return Fail(archiveError(a.get(), "open zip archive", archivePath));
  auto dest = openDestination(destination);
  if (!dest) return Fail(dest.error());
  auto budget = budgetFor(options, archivePath, *dest);
  if (!budget) return Fail(budget.error());
  if (auto st = checkPathBounds(Kind::Zip, archivePath, *dest, *budget); !st) return st;

  for (;;) {
    auto e = nextHeader(a.get(), archivePath);
    if (!e) return Fail(e.error());
    if (*e == nullptr) return Ok();
    auto entry = namedEntry(*e);
    if (!entry) return Fail(entry.error());
    const auto& [name, comps] = *entry;
    if (auto st = checkBounds(dest->path, name, comps); !st) return st;
    if (lib().entry_hardlink(*e) != nullptr) return Fail(refuse(name, "hard links are not unpacked"));

    Status st;
    switch (lib().entry_filetype(*e)) {
      case AE_IFDIR: st = writeDirectory(*dest, name, comps, *budget); break;
      case AE_IFLNK: st = writeSymlink(*dest, name, comps, lib().entry_symlink(*e), *budget); break;
      default: st = writeRegular(*options.platform, *dest, a.get(), *e, name, comps, *budget); break;
    }
    if (!st) return st;
  }
}

Status unpackTarGz(const FileUtilsOptions& options, const std::string& archivePath, const std::string& destination) {
  if (auto loaded = Archive(); !loaded) return Fail(loaded.error());
  ArchivePtr a(lib().read_new());
  if (!a) return Fail(Error("out of memory"));
  lib().read_support_filter_gzip(a.get());
  lib().read_support_format_tar(a.get());
  if (lib().read_open_filename(a.get(), archivePath.c_str(), kCopyBuffer) != ARCHIVE_OK)
    return Fail(archiveError(a.get(), "open tar.gz archive", archivePath));
  auto dest = openDestination(destination);
  if (!dest) return Fail(dest.error());
  auto budget = budgetFor(options, archivePath, *dest);
  if (!budget) return Fail(budget.error());
  if (auto st = checkPathBounds(Kind::TarGz, archivePath, *dest, *budget); !st) return st;

  for (bool first = true;; first = false) {
    auto e = nextHeader(a.get(), archivePath);
    if (!e) return Fail(e.error());
    // Without a gzip layer libarchive would read a bare tar as well: this is to be gzip.
    if (first && lib().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return Fail(Error::Format("open tar.gz archive {}: gzip: invalid header", archivePath));
    if (*e == nullptr) return Ok();
    auto entry = namedEntry(*e);
    if (!entry) return Fail(entry.error());
    const auto& [name, comps] = *entry;
    if (auto st = checkBounds(dest->path, name, comps); !st) return st;

    const int flag = tarTypeFlag(*e);
    Status st;
    if (flag == '0') {
      st = writeRegular(*options.platform, *dest, a.get(), *e, name, comps, *budget);
    } else if (flag == '5') {
      st = writeDirectory(*dest, name, comps, *budget);
    } else {
      st = Fail(Error::Format("Failed to extract tar.gz file: Unknown header flag: {}", flag).Tagged(kArchiveRefusedErr, name));
    }
    if (!st) return st;
  }
}

}  // namespace fg::deployment::transfer
