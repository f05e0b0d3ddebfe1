#pragma once
// Who owns a file or directory and with which mode: the FileAccess record, its presets, and the
// operations that create directories and change owner and mode only where they differ from what
// is wanted. Trees below paths handed here may be writable by function users: every walk, owner
// and mode change and removal goes through descriptors opened without following links.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commons/error.h"
#include "platform/file_mode.h"
#include "platform/platform.h"

namespace fg::utils::fileutils {

using platform::FileMode;

struct FileAccess {
  std::optional<uint32_t> UserOwnerId;
  std::optional<uint32_t> GroupOwnerId;
  std::optional<platform::FileMode> FileMode;  // layout of platform/file_mode.h

  // No error when all three are present; otherwise "invalid nil user id", "invalid nil group id",
  // "invalid nil file mode" for the missing ones, aggregated.
  Status Validate() const;
};

FileAccess UserOnlyRWX(uint32_t uid, uint32_t gid);     // 0700
FileAccess UserOnlyRW(uint32_t uid, uint32_t gid);      // 0600
FileAccess UserRWXAllRX(uint32_t uid, uint32_t gid);    // 0755
FileAccess UserRWXAllRWX(uint32_t uid, uint32_t gid);   // 0777

// The daemon's own user and group ids, read once.
uint32_t DaemonUid();
uint32_t DaemonGid();

inline const FileAccess DaemonUserOnlyRWX = UserOnlyRWX(DaemonUid(), DaemonGid());
inline const FileAccess DaemonUserOnlyRW = UserOnlyRW(DaemonUid(), DaemonGid());
inline const FileAccess DaemonUserRWXAllRX = UserRWXAllRX(DaemonUid(), DaemonGid());
inline const FileAccess DaemonUserRWXAllRWX = UserRWXAllRWX(DaemonUid(), DaemonGid());

// Examines the path without following a final link; when its mode (a link's excepted), owner or
// group differ from the access, changes them. A path that already matches costs one lstat.
Status ConditionalSetPermissions(const std::string& path, const FileAccess& access);

// Creates the directory (ConditionalCreateAll: with its missing parents) when the path is missing,
// then ConditionalSetPermissions on it. An existing path is accepted whatever its type.
Status ConditionalCreateDir(const std::string& path, const FileAccess& access);
Status ConditionalCreateAll(const std::string& path, const FileAccess& access);
// The path's own owner, group and mode (all three set), without following a final link; the
// stat error is returned unchanged.
Result<FileAccess> FileAccessOfPath(const std::string& path);
// Removes the path and everything below it; a missing path is success. The removal does not
// follow links and does not descend into other file systems mounted below the path.
Status RemoveDir(const std::string& path);
// The walk under RemoveDir, without its message: removes the path and everything below it,
// never following a link and never entering another file system; a missing path is success.
Status RemoveAll(const std::string& path);
// Removes everything inside the directory, which stays; a missing path is success.
Status RemoveChildren(const std::string& path);

// Every symbolic link of the path resolved; the path must exist.
Result<std::string> resolvePaths(const std::string& path);
// Creates a null character device (1:3) with permissions 0000 at the path when nothing is there.
Status conditionalMaskDir(const std::string& path);

// The two steps of a mask that tests replace.
struct MaskSteps {
  std::function<Result<std::string>(const std::string&)> resolve = resolvePaths;
  std::function<Status(const std::string&)> maskDevice = conditionalMaskDir;
};

// Makes the host path unreadable in a tree that mirrors "/" below the mirror root: the
// directories on the way get the owner, group and mode of their host counterparts, and the
// path itself becomes a null device with permissions 0000.
Status MaskPathMirroringRoot(const std::string& hostPath, const std::string& mirrorRoot, const MaskSteps& steps = {});

// ConditionalSetPermissions on every path below the root (the root itself excluded), depth first
// in lexical order, without following links. The first failure stops the walk and is returned.
Status SetAccessRecursivelyUnder(const std::string& root, const FileAccess& access);
// As above with the root included; directories get the access's mode plus the search bit of
// every class that has any permission (0640 gives 0750), everything else the access's mode.
Status SetAccessRecursivelyWithPathSearchPerm(const std::string& root, const FileAccess& access);

// Writes the whole source into the destination (created 0666 before the creation mask, or
// truncated, keeping its owner and mode) and forces it to disk.
Status CopyFile(const std::string& source, const std::string& destination);

}  // namespace fg::utils::fileutils
