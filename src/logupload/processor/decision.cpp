#include "logupload/processor/decision.h"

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
  }
  return out;
}

}  // namespace fg::logupload::processor
