/*
 * Expands each logging rule into one key per level from its own up to Fatal, in a file or a cloud
 * table. Cloud rules are also folded into a lowest level per component, and ToCloud answers from
 * that alone, so both forms must stay in step.
 */
#include "logupload/processor/decision.h"

#include <algorithm>

#include <fmt/core.h>

namespace fg::logupload::processor {

std::string BuildKey(std::string_view destination, std::string_view componentType, logging::LogLevel level) {
  return fmt::format("{}-{}-{}", destination, componentType, logging::LevelName(level));
}

DecisionTables BuildDecisionTree(std::span<const logging::LogRule> rules) {
  DecisionTables out;
  for (const auto& rule : rules) {
    const bool file = rule.Type == kFileSystem;
    if (!file && rule.Type != kZANTHSkylog) continue;
    const int from = std::max(static_cast<int>(rule.Level), 0);
    for (int l = from; l <= static_cast<int>(logging::LogLevel::Fatal); ++l) {
      const auto level = static_cast<logging::LogLevel>(l);
      if (file) {
        out.files.insert_or_assign(BuildKey(kFileSystem, rule.Component, level), FsDecisionTreeValue{{}, rule.Space});
      } else {
        out.cloud.insert(BuildKey(kZANTHSkylog, rule.Component, level));
      }
    }
    // A rule above Fatal added no keys, so it gets no entry here either.
    if (file || from > static_cast<int>(logging::LogLevel::Fatal)) continue;
    auto it = std::find_if(out.cloudFrom.begin(), out.cloudFrom.end(),
                           [&](const auto& c) { return c.first == rule.Component; });
    if (it == out.cloudFrom.end()) {
      out.cloudFrom.emplace_back(rule.Component, from);
    } else {
      // Cloud rules for one component add up, so the lower start wins: starts 3 and 1 leave 1.
      it->second = std::min(it->second, from);
    }
  }
  return out;
}

bool DecisionTables::ToCloud(std::string_view componentType, logging::LogLevel level) const {
  const int l = static_cast<int>(level);
  // No key exists outside 0 to Fatal; without this check a level above Fatal would pass the
  // comparison below.
  if (l < 0 || l > static_cast<int>(logging::LogLevel::Fatal)) return false;
  for (const auto& [component, from] : cloudFrom)
    if (component == componentType) return l >= from;
  return false;
}

}  // namespace fg::logupload::processor
