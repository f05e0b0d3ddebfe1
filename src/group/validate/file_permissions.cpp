/*
 * Answers questions about a path's owner, group, mode and permissions from a fresh stat on every
 * call, with nothing cached between calls. The getters and HasAccess share statPath and pass its
 * errors on unchanged. HasAccess compares permission bits without opening the file, and uid 0 gets
 * no exemption.
 */
#include "group/validate/file_permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "group/model/model.h"

namespace fg::group::validate {

namespace {

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, because building the shown text may overwrite errno.
    const int err = errno;
    // The path is the group document's: it shows escaped and cut.
    const std::string shown = model::ShownValue(path);
    if (err == ENOENT) return Fail("file doesn't exist, path: " + shown);
    return Fail(Error::Wrap("failed to stat file, path: " + shown, PathError("stat", shown, err)));
  }
  return st;
}

// The bits are repeated for all three classes so that HasAccess can mask out one class at a time.
std::optional<platform::FileMode> requiredBits(std::string_view access) {
  if (access == kReadOnly) return 0444;
  if (access == kReadWrite) return 0666;
  if (access == kWriteOnly) return 0222;
  return std::nullopt;
}

}  // namespace

Result<uint32_t> GetFileOwnerId(const std::string& path) {
  auto st = statPath(path);
  if (!st) return Fail(st.error());
  return static_cast<uint32_t>(st->st_uid);
}

Result<uint32_t> GetFileGroupOwnerId(const std::string& path) {
  auto st = statPath(path);
  if (!st) return Fail(st.error());
  return static_cast<uint32_t>(st->st_gid);
}

Result<platform::FileMode> GetFileMode(const std::string& path) {
  auto st = statPath(path);
  if (!st) return Fail(st.error());
  return platform::FileModeFromStat(st->st_mode);
}

Status HasAccess(uint32_t uid, const std::vector<uint32_t>& gids, std::string_view access,
                 const std::string& path) {
  const auto required = requiredBits(access);
  if (!required) return Failf("unknown access: {}", model::ShownValue(access));
  // One stat, so owner, group and mode describe the same file.
  auto st = statPath(path);
  if (!st) return Fail(st.error());
  const platform::FileMode mode = platform::FileModeFromStat(st->st_mode);

  // Every required bit of the class must be set: "rw" for the group needs 0060, so mode 0640
  // yields 0040 and fails, while "ro" needs 0040 and passes.
  auto holds = [&](platform::FileMode classBits) { return (mode & *required & classBits) == (*required & classBits); };
  // An owner whose own bits fall short still goes on to the group and other checks: mode 0466
  // grants the owner "rw" through 0006.
  if (uid == st->st_uid && holds(0700)) return Ok();
  for (uint32_t g : gids) {
    if (g == st->st_gid && holds(0070)) return Ok();
  }
  if (holds(0007)) return Ok();
  return Failf(
      "user or group doesn't have permission on the file, userId: {}, userGroupId: [{}], access: {}, filePath: {}",
      uid, fmt::join(gids, " "), model::ShownValue(access), model::ShownValue(path));
}

}  // namespace fg::group::validate
