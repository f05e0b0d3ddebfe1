#pragma once
// The fixed system-call filter that every container's init installs on itself before the function
// runs, so the function and everything it starts inherit it. The filter is built for the
// architecture the daemon runs on: calls made through any other architecture's entry are refused.
#include <linux/filter.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::sandbox {

// The errno every refused call answers.
inline constexpr int kSeccompRefuseErrno = 1;  // EPERM
// The errno of clone3, which is always refused: ENOSYS, so that the C library falls back to
// clone (whose flags the filter can judge).
inline constexpr int kSeccompNoClone3Errno = ENOSYS;
// The clone flags that make new namespaces (CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS,
// CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET); clone with any of them is refused.
// CLONE_NEWTIME is missing on purpose: clone reads that bit as part of the exit signal.
inline constexpr uint32_t kSeccompNamespaceCloneFlags = 0x00020000u | 0x02000000u | 0x04000000u | 0x08000000u |
                                                         0x10000000u | 0x20000000u | 0x40000000u;

// The calls refused outright (socket is judged by its arguments instead). A name the host
// architecture does not have is left out of the program: it cannot be called there anyway.
const std::vector<std::string_view>& SeccompDeniedCalls();

// The host's audit architecture, or 0 when the filter does not know this architecture.
uint32_t SeccompHostAuditArch();

// The classic BPF program: the architecture check first (and, on x86_64, the refusal of x32
// calls), then the socket rules, the clone rules (clone refused with any namespace flag, clone3
// always), one compare-and-refuse pair per denied call, and the final allow.
Result<std::vector<sock_filter>> BuildSeccompFilter();

// Sets no-new-privileges and installs the filter on the calling thread, which every process it
// later starts inherits; call it before the thread starts others. Failures read "prctl(NO_NEW_PRIVS): <system text>" or "prctl(SECCOMP): <system text>".
Status InstallSeccompFilter();

// The container init's step: installs the filter and reports whether filter mode works
// ("nsexec: seccomp filter enabled" on standard output). Any failure is printed on standard
// error and returned; the init must then exit non-zero, so that no container runs unfiltered.
Status EnableSeccomp();

}  // namespace fg::sandbox
