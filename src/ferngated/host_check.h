#pragma once
// The host check before a start: the kernel must protect hard and symbolic links, because the
// daemon works as root in trees that function users can write.
#include <string>

#include "commons/error.h"

namespace fg::ferngated {

inline constexpr std::string_view kProtectedHardlinks = "/proc/sys/fs/protected_hardlinks";
inline constexpr std::string_view kProtectedSymlinks = "/proc/sys/fs/protected_symlinks";
inline constexpr std::string_view kInsecureOSMessage =
    "ZANTH Ferngate detected insecure OS configuration: No hardlink/softlink protection enabled.";

// True when the setting in the file is not on (on is exactly the number 1, one trailing "\n"
// allowed); an error when the file cannot be read or holds no decimal number.
Result<bool> isLinkValueNotSet(const std::string& path);

// Fails when either setting cannot be examined or read (the failures' texts joined by "."), or
// when either is not on (kInsecureOSMessage).
Status validatePlatformSecurity(const std::string& hardlinksPath = std::string(kProtectedHardlinks),
                                const std::string& symlinksPath = std::string(kProtectedSymlinks));

}  // namespace fg::ferngated
