#pragma once
// Per-thread credential changes. The system library's setuid family switches every thread of the
// process; these make the raw system call, which changes the calling thread only. A caller that
// needs the change to stick to its work keeps that work on the same thread, and a process image
// replaced from that thread starts with that thread's credentials.
#include <sys/syscall.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::platform {

// The raw id calls. 32-bit ARM keeps the old 16-bit id calls under the plain names; the 32-bit ones carry a suffix.
#if defined(SYS_setresuid32)
inline constexpr long kSetresuid = SYS_setresuid32;
inline constexpr long kSetresgid = SYS_setresgid32;
inline constexpr long kSetgroups = SYS_setgroups32;
#else
inline constexpr long kSetresuid = SYS_setresuid;
inline constexpr long kSetresgid = SYS_setresgid;
inline constexpr long kSetgroups = SYS_setgroups;
#endif

// Real, effective and saved user id of the calling thread.
Status Setuid(uint32_t uid);
// Real, effective and saved group id of the calling thread.
Status Setgid(uint32_t gid);
// Supplementary groups of the calling thread.
Status Setgroups(std::span<const uint32_t> gids);

struct ThreadUser {
  uint32_t Uid = 0;
  // When set, the thread takes this group as its group ids and its only supplementary group
  // before the user changes, so nothing of the caller's groups reaches the new image.
  std::optional<uint32_t> Gid;
};

// Switches the calling thread to the user and replaces the process image from this same thread.
// Returns only on failure ("setgroups: ...", "setgid: ...", "setuid: ...", "execve <path>: ...");
// the thread may then be left partly switched and should not go on with other work. This form
// allocates nothing before the exec, so it may run in a child right after fork.
Status ExecAs(const ThreadUser& user, const char* path, char* const argv[], char* const envp[]);
Status ExecAs(const ThreadUser& user, const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env);

}  // namespace fg::platform
