/*
 * Translates between the kernel's st_mode bits and the FileMode flags one bit at a time, because
 * the two layouts share only the low nine permission bits.
 */
#include "platform/file_mode.h"

#include <sys/stat.h>

#include <fmt/core.h>

namespace fg::platform {

FileMode FileModeFromStat(uint32_t stMode) {
  FileMode m = stMode & ModePerm;
  switch (stMode & S_IFMT) {
    case S_IFBLK: m |= ModeDevice; break;
    // Both flags are set, so a test of ModeDevice alone matches block and character devices alike.
    case S_IFCHR: m |= ModeDevice | ModeCharDevice; break;
    case S_IFDIR: m |= ModeDir; break;
    case S_IFIFO: m |= ModeNamedPipe; break;
    case S_IFLNK: m |= ModeSymlink; break;
    case S_IFREG: break;
    case S_IFSOCK: m |= ModeSocket; break;
    default: m |= ModeIrregular; break;
  }
  if (stMode & S_ISUID) m |= ModeSetuid;
  if (stMode & S_ISGID) m |= ModeSetgid;
  if (stMode & S_ISVTX) m |= ModeSticky;
  return m;
}

// Type flags are dropped: ModeDir | ModeSetgid | 0755 gives 02755.
uint32_t SyscallMode(FileMode mode) {
  uint32_t m = mode & ModePerm;
  if (mode & ModeSetuid) m |= S_ISUID;
  if (mode & ModeSetgid) m |= S_ISGID;
  if (mode & ModeSticky) m |= S_ISVTX;
  return m;
}

std::string FormatFileMode(FileMode mode) { return fmt::format("{:011o}", mode); }

}  // namespace fg::platform
