#pragma once
// The search for a program named without a directory: the one rule for every caller (the
// plain-process factory, which resolves a function's program as root before the start, and the
// container init, which resolves it inside the container as the function's user).
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::process {

// The search path of a program environment that has no PATH.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The entries of a PATH value, split at ":"; empty entries are kept as the value has them.
std::vector<std::string> SplitSearchPath(std::string_view value);

// Whether a program can run from path: a regular file, links followed, that the caller may
// execute.
bool IsExecutable(const std::string& path);

// The first "<dir>/<name>" (lexically cleaned), in the order of the list, that is executable.
// An empty entry is skipped rather than read as the current directory: the daemon resolves as
// root, and which program runs must not depend on the directory it happens to be in. A
// candidate that cannot be examined is skipped like a missing one. Fails with "cannot find
// executable <name> under any of the provided paths [<the entries, space-separated>]".
Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& dirs);

}  // namespace fg::process
