#pragma once
// File modes in the daemon's own layout: the permission bits 0777 in the low bits, and one flag
// bit each for the file type and the special bits. Messages write a mode as eleven octal digits
// of this value, so a directory with 0755 reads "20000000755".
#include <cstdint>
#include <string>

namespace fg::platform {

using FileMode = uint32_t;

inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeAppend = 1u << 30;
inline constexpr FileMode ModeExclusive = 1u << 29;
inline constexpr FileMode ModeTemporary = 1u << 28;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeIrregular = 1u << 19;

inline constexpr FileMode ModeType =
    ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket | ModeDevice | ModeCharDevice | ModeIrregular;
inline constexpr FileMode ModePerm = 0777;

// The mode of a stat result (st_mode) in this layout.
FileMode FileModeFromStat(uint32_t stMode);
// The permission bits and the set-user-id, set-group-id and sticky bits of a mode, as the
// kernel takes them (chmod, mkdir, open).
uint32_t SyscallMode(FileMode mode);
// "%011o" of the mode.
std::string FormatFileMode(FileMode mode);

}  // namespace fg::platform
