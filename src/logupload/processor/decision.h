#pragma once
// Where a group's logging rules send the records of a component at a level: the decision key
// (destination, component type and level name joined by "-", "FileSystem-FerngateSystem-INFO")
// and the two tables built from the rules. A rule covers its level and every level above it; a
// later rule with the same key replaces an earlier one.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace fg::logupload::processor {

inline constexpr std::string_view kFileSystem = "FileSystem";
inline constexpr std::string_view kZANTHSkylog = "ZANTHSkylog";

// What the file table keeps of a "FileSystem" rule.
struct FsDecisionTreeValue {
  std::chrono::nanoseconds Retention{0};
  int64_t Space = 0;  // bytes
  bool operator==(const FsDecisionTreeValue&) const = default;
};

struct DecisionTables {
  std::set<std::string, std::less<>> cloud;                           // keys of "ZANTHSkylog"
  std::map<std::string, FsDecisionTreeValue, std::less<>> files;      // keys of "FileSystem"
  // The cloud table as each component's lowest level: what the question asked for every record
  // a logger admits reads, without building a key.
  std::vector<std::pair<std::string, int>> cloudFrom;

  // Whether cloud holds the key of componentType and level.
  bool ToCloud(std::string_view componentType, logging::LogLevel level) const;
};

std::string BuildKey(std::string_view destination, std::string_view componentType, logging::LogLevel level);
DecisionTables BuildDecisionTree(std::span<const logging::LogRule> rules);

}  // namespace fg::logupload::processor
