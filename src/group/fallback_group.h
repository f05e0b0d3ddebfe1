#pragma once
// The group the daemon runs when no deployed group can be read: no core, so no function, and
// one logging rule that keeps the daemon's and system components' DEBUG records locally.
#include <string_view>

namespace fg::group {

inline constexpr std::string_view kFallbackGroupJson =
    R"({"Version":"test group version","Devices":[],"Cores":[],)"
    R"("GroupDefinitions":{"Logging":{"Content":[)"
    R"({"Component":"FerngateSystem","Level":"DEBUG","Type":"FileSystem","Space":128}]}}})";

}  // namespace fg::group
