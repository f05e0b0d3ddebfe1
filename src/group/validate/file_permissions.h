#pragma once
// Who may use a file, as group validation and loading ask it: the owner, owning group and mode
// of a path (symbolic links followed), and whether a user with a set of groups may read or
// write it by its permission bits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "platform/file_mode.h"

namespace fg::group::validate {

// Access texts and the permission bits they require of every class.
inline constexpr std::string_view kReadOnly = "ro";    // 0444
inline constexpr std::string_view kReadWrite = "rw";   // 0666
inline constexpr std::string_view kWriteOnly = "wo";   // 0222

// A missing path fails with "file doesn't exist, path: <path>"; any other failure with
// "failed to stat file, path: <path>: <cause>".
Result<uint32_t> GetFileOwnerId(const std::string& path);
Result<uint32_t> GetFileGroupOwnerId(const std::string& path);
// The mode in the layout of platform/file_mode.h.
Result<platform::FileMode> GetFileMode(const std::string& path);

// Granted when the user owns the file and the owner bits allow the access, or one of the gids
// owns it and the group bits allow it, or the bits for others allow it; any one suffices.
// Refusal reads "user or group doesn't have permission on the file, userId: %d, userGroupId:
// [g1 g2], access: %s, filePath: %s". An access text other than the three above is refused
// with "unknown access: <text>".
Status HasAccess(uint32_t uid, const std::vector<uint32_t>& gids, std::string_view access,
                 const std::string& path);

}  // namespace fg::group::validate
