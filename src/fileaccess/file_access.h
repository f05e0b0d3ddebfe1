#pragma once
// Who owns a file or directory and with which mode: the FileAccess record, its presets, and the
// operations that create directories and change owner and mode only where they differ from what
// is wanted. Trees below paths handed here may be writable by function users: every walk, owner
// and mode change and removal goes through descriptors opened without following links. They may
// also be as deep as a function or an archive made them: a walk holds the descriptor of the
// folder it is in and, per level above, a name, never recursing and never holding a descriptor
// per level; it climbs back through "..", checked against the folder it came from.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commons/error.h"
#include "commons/fd.h"
#include "platform/file_mode.h"
#include "platform/platform.h"

namespace fg::fileaccess {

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

// A refusal of OpenOwnTemporaryDir: what is at the path belongs to another user, or to everyone,
// and cannot be made the daemon's own. Its payload is the path.
inline constexpr ErrorKind kNotOwnDirectory{"fileutils.notOwnDirectory"};

// A directory for the daemon's use alone (a deployment's temporary directories), opened. The
// path's last component is examined, removed, made and opened without following a link:
// anything there other than a directory of the daemon's user that nobody else may write (a link,
// a file, another user's directory, one its group or others may write) is removed with all below
// it, and a directory is made in its place with mode 0700; what is then opened must be the
// daemon's own, as another user may have put something there meanwhile. A directory shared with
// everyone (sticky and writable by all, as /tmp) is refused, not removed. Refusals, "the
// temporary directory <path> is shared with other users" and "... is not the daemon's own",
// carry kNotOwnDirectory. The parent is opened by its path (missing parents are made, mode 0700):
// it is the configuration's, or a directory this made.
Result<commons::UniqueFd> OpenOwnTemporaryDir(const std::string& path);
// The same for the entry `name` of the open directory parentFd; path names it in messages.
Result<commons::UniqueFd> OpenOwnTemporaryDirAt(int parentFd, const std::string& name, const std::string& path);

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

}  // namespace fg::fileaccess
