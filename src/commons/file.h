#pragma once
#include <cstddef>
#include <string>

#include "commons/error.h"

namespace fg::commons {

// The whole content of the file at path, read to its end (also files whose size the kernel does
// not report, like those under /proc). extraOpenFlags is or-ed into O_RDONLY|O_CLOEXEC, e.g.
// O_NOFOLLOW. Errors read "open <path>: <reason>" or "read <path>: <reason>" and carry the errno.
Result<std::string> ReadFile(const std::string& path, int extraOpenFlags = 0);

// Failures of ReadRegularFile: the open failed, the path names no regular file, or the file
// holds more than the bytes allowed.
inline constexpr ErrorKind kOpenFailed{"commons.OpenFailed"};
inline constexpr ErrorKind kNotRegularFile{"commons.NotRegularFile"};
inline constexpr ErrorKind kFileTooLarge{"commons.FileTooLarge"};

// The content of a file a user names (configuration, credentials, tokens, certificates), read
// so that what stands at the path cannot hold the reader: the open never blocks (a FIFO put there
// would wait for a writer), only a regular file is read (a device like /dev/zero never ends) and
// at most maxBytes are taken. Errors: "open <path>: <reason>" with the errno (kOpenFailed); "<path> is not a
// regular file" (kNotRegularFile); "<path> is larger than <maxBytes> bytes" (kFileTooLarge);
// "read <path>: <reason>".
//
// With untrusted given, it is set, judged on the file that was opened, to why another user could
// have written the file ("<path> is owned by user <uid>, neither the current user nor root",
// "<path> is writable by its group or others"), or to "" when only this user or root could: for
// a reader that runs what the file says, or sends what it holds, as this user.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* untrusted = nullptr);

}  // namespace fg::commons
