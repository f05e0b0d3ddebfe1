#pragma once
// The running kernel's version and the decisions taken on it.
#include <functional>
#include <string>
#include <string_view>

#include "commons/error.h"

#if defined(linux)
#error "the macro 'linux' is defined: build with a strict -std (no GNU extensions)"
#endif

namespace fg::platform {

struct LinuxKernelVersion {
  int MajorVersion = 0;
  int MinorVersion = 0;
  int PatchVersion = 0;

  // Each compares major, then minor, then patch as numbers.
  bool GreaterThan(const LinuxKernelVersion& o) const;
  bool EqualTo(const LinuxKernelVersion& o) const;
  bool GreaterThanOrEqualTo(const LinuxKernelVersion& o) const;
  bool LessThan(const LinuxKernelVersion& o) const { return !GreaterThanOrEqualTo(o); }
};

// The release field of the kernel's identification: the whole fixed field of 65 bytes, trailing
// zero bytes included.
Result<std::string> unameRelease();
// Replaceable in tests.
inline std::function<Result<std::string>()> unameKernelVersion = unameRelease;

// Reads "<int>.<int>.<int>" from the start of the text; anything after it is ignored. Failure:
// "unable to parse kernel version (<release>): <reason>", the release up to its first zero byte.
Result<LinuxKernelVersion> parseVersionString(std::string_view release);

Result<LinuxKernelVersion> KernelVersion();

// True when the running kernel is 4.19.57 or later.
Result<bool> RequiresNonOverlappingOverlayDirs();

}  // namespace fg::platform
