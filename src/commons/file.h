#pragma once
#include <string>

#include "commons/error.h"

namespace fg::commons {

// The whole content of the file at path, read to its end (also files whose size the kernel does
// not report, like those under /proc). extraOpenFlags is or-ed into O_RDONLY|O_CLOEXEC, e.g.
// O_NOFOLLOW. Errors read "open <path>: <reason>" or "read <path>: <reason>" and carry the errno.
Result<std::string> ReadFile(const std::string& path, int extraOpenFlags = 0);

}  // namespace fg::commons
