#pragma once
// The release's version record: the texts the -version output, the banner and the agent header
// print, and the build text read from the core package directory.
#include <string>
#include <string_view>

namespace fg::version {

inline constexpr std::string_view Major = "1";
inline constexpr std::string_view Minor = "11";
inline constexpr std::string_view Patch = "6";
inline constexpr std::string_view Suffix = "RC2";
// The release's target as the product names it to the cloud (ProductInfo); the platform a
// program actually runs on is RunningTarget().
inline constexpr std::string_view Target = "linux-armv6l";
inline constexpr std::string_view ProductToken = "FerngateCore";

// "1.11.6".
std::string Version();

// The contents of ".build" in the core package directory (its links resolved) with line
// breaks trimmed from both ends; empty when no directory is given or anything fails.
std::string Build(std::string_view coreDir);

// "linux-" followed by the running machine's hardware name as the kernel reports it
// ("linux-armv6l" on the devices, "linux-x86_64" on a development host).
std::string RunningTarget();
// The architecture the program was compiled for: "arm", "arm64", "amd64", "386", or the
// compiler's own name for another.
std::string_view Architecture();

// "<product>/<version>/<build>/<target>/<suffix>" with the build of the core package directory
// coreDir, e.g. "FerngateCore/1.11.6//linux-armv6l/RC2" without a build file.
std::string ProductInfo(std::string_view coreDir);

}  // namespace fg::version
