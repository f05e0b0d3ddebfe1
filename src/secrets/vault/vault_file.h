#pragma once
// The small file layer of the secret vault. A vault file is never written in place: a new one
// is filled beside it, synced, and renamed over it, and the directory is synced, so a reader
// (or a restart after a crash) finds the old file or the new one whole, never a mix.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::secrets::vault {

struct FileOwnership {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The process's real user and group.
FileOwnership ProcessOwnership();

// Yes when the path can be examined, no (without error) when it does not exist.
Result<bool> Exist(const std::string& path);
// Makes the directory and its parents with mode (existing ones are left as they are).
Status MkdirAll(const std::string& path, mode_t mode);
// Creates the file empty (an existing one is emptied) with exactly this mode and owner; a
// link in its place is refused.
Status Create(const std::string& path, mode_t mode, const FileOwnership& owner);
// Takes group and other bits beyond mode away from an existing file or directory.
Status Restrict(const std::string& path, mode_t mode);
Status Delete(const std::string& path);  // a missing file is no failure
// fsync of a file, or of a directory (its entries).
Status Sync(const std::string& path);
// A second name for a file (a backup that costs no copy and is whole from the start).
Status Link(const std::string& from, const std::string& to);
// Renames from over to (atomic within one file system) and syncs their directory.
Status ReplaceAtomically(const std::string& from, const std::string& to);
// The names in dir that start with one of the prefixes (names only, sorted).
Result<std::vector<std::string>> ListWithPrefix(const std::string& dir, const std::vector<std::string_view>& prefixes);

}  // namespace fg::secrets::vault
