#pragma once
// What the launcher settles first: where the core package directory is (the launcher's own
// directory, links resolved) and the emptied crash log that becomes the daemon's standard error.
#include <string>

#include "commons/error.h"
#include "ferngated/paths.h"
#include "ferngated/system_lib.h"

namespace fg::ferngated {

// The directory of the running executable with every link resolved, so the launcher may be
// started through a symbolic link.
Result<std::string> ResolveFGCPkgHome(SystemLib& sys);

// Creates var/log under the write directory (0755) and opens the crash log emptied, read-write.
// A new crash log gets mode 0644 whatever the creation mask. The descriptor appends, so lines the
// launcher adds through its own opening are never overwritten by what the daemon writes to it.
// The caller owns the descriptor (close-on-exec; the daemon gets it as a duplicate).
Result<int> CreateCrashLog(SystemLib& sys, const Paths& paths);

}  // namespace fg::ferngated
