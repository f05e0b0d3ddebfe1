#pragma once
#include "commons/error.h"

namespace fg::dir {
class DirLibrary;
}

namespace fg::daemon {

// Creates the write directory's tree with the modes and owner the daemon needs, empties the
// per-start scratch directories and writes the fallback group when no group file exists. The
// first failure ends the set-up with its error.
Status setupDaemonDirectories(const dir::DirLibrary& lib);

}  // namespace fg::daemon
