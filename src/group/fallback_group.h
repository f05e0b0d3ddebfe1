#pragma once
// The group the daemon runs when no deployed group can be read (and writes as the group file of a
// fresh installation): no core, so no function, and the rule a group without logging rules gets,
// the daemon's and system components' records kept locally at INFO within 128 KiB. Not DEBUG: a
// fallback start must keep the line that says why however often local callers ask for what
// writes DEBUG lines. (A start on it for a refused group takes that group's own local rules where
// they read, and leaves the larger files of an earlier rule alone: FallbackGroupAfterRefusal,
// ExecutionConfig::KeepEarlierLogs.)
#include <string_view>

namespace fg::group {

inline constexpr std::string_view kFallbackGroupJson =
    R"({"Version":"test group version","Devices":[],"Cores":[],)"
    R"("GroupDefinitions":{"Logging":{"Content":[)"
    R"({"Component":"FerngateSystem","Level":"INFO","Type":"FileSystem","Space":128}]}}})";

}  // namespace fg::group
