/*
 * Deletes log files in one user log folder when their names match no function of the deployed
 * group. It first gathers the names to keep and the folder's region and account from the group's
 * function ZRNs, then lists the folder, and only then unlinks. LogFileFunctionName decides which
 * files count as function logs at all; whatever it does not recognise is left alone.
 */
#include "logupload/processor/user_log_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "commons/path.h"
#include "group/logconfig/configenv.h"
#include "group/model/model.h"

namespace fg::logupload::processor {

namespace {

logging::Logger& nearlog() { return logging::GetLogger("nearlog"); }

bool isWordOrHyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Keeps empty fields, so positions stay fixed: "a::b" gives "a", "" and "b", and an empty string
// gives one empty field. The views point into zrn, which must outlive them.
std::vector<std::string_view> splitZrn(std::string_view zrn) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = zrn.find(':', start);
    out.push_back(zrn.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// A ZRN field used as one folder name.
bool isFolderName(std::string_view s) {
  // A slash or a dot name would lead the joined path to another folder, and a NUL byte would cut
  // it short at c_str().
  return s != "." && s != ".." && s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

}  // namespace

// For "sum-1.log-27" the scan stops at the dot, ".log" and "-" are taken off, and "27" is all
// digits, so the result is "sum-1". "sum.log.gz" fails on the ".gz" left over. The result is a
// view into fileName.
std::optional<std::string_view> LogFileFunctionName(std::string_view fileName) {
  // ^([\w-]+)\.log-{0,1}\d*$
  size_t i = 0;
  while (i < fileName.size() && isWordOrHyphen(fileName[i])) ++i;
  // The name takes as many word characters as it can, then gives some back for ".log".
  for (size_t end = i; end > 0; --end) {
    std::string_view rest = fileName.substr(end);
    if (!rest.starts_with(".log")) continue;
    rest.remove_prefix(4);
    if (rest.starts_with("-")) rest.remove_prefix(1);
    if (rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
    return fileName.substr(0, end);
  }
  return std::nullopt;
}

void RemoveObsoleteUserLogFiles(const storage::NearlogConfig& config) {
  // Without a group nothing can be called obsolete, so nothing is removed.
  if (!config.Config || !config.Config->GroupConfig) return;
  std::set<std::string, std::less<>> keep;
  std::string region, account;
  for (const auto& lumo : config.Config->GroupConfig->GetLumos()) {
    // System functions add no name to keep and have no say in which folder is walked.
    if (group::logconfig::IsSystemFunctionZrn(lumo.FunctionZrn)) continue;
    const auto fields = splitZrn(lumo.FunctionZrn);
    // A ZRN the group's check would refuse is left out rather than trusted with a path.
    if (fields.size() < 7 || !isFolderName(fields[3]) || !isFolderName(fields[4])) continue;
    keep.emplace(fields[6]);
    region = fields[3];
    account = fields[4];
  }
  std::string dir = config.UserLogRootDir;
  if (!region.empty()) dir = commons::JoinPath({dir, region});
  if (!account.empty()) dir = commons::JoinPath({dir, account});
  const std::vector<std::string> kept(keep.begin(), keep.end());
  nearlog().Debugf("will keep the log files for the following lumos", logging::String("readingPath", dir),
                   logging::Strings("lumos", kept));

  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder that does not exist yet simply has nothing to clean, so that case stays silent.
    if (errno != ENOENT) nearlog().Warnf("failed to list the user log directory", logging::String("path", dir));
    return;
  }
  // On success the stream owns fd, which the calls below still use; closedir at the end closes
  // both, so it must come last.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    nearlog().Warnf("failed to list the user log directory", logging::String("path", dir));
    return;
  }
  // Names are copied and removed after the listing, because readdir may reuse its entry and
  // deleting while reading can affect what it returns.
  std::vector<std::string> remove;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks at a link itself, not its target, and skips an entry that can no longer be examined.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto function = LogFileFunctionName(name);
    if (!function || keep.contains(*function)) continue;
    remove.emplace_back(name);
  }
  for (const auto& name : remove) {
    if (::unlinkat(fd, name.c_str(), 0) != 0) {
      nearlog().Warnf("failed to remove", logging::String("path", commons::JoinPath({dir, name})));
    }
  }
  ::closedir(d);
}

}  // namespace fg::logupload::processor
