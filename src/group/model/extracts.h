#pragma once
// The six section extract files that the daemon writes for the system functions, and the
// readers the system functions parse them with. The worker process factory writes them into
// the group state directory; each names a section of the loaded group (defaults and system
// functions included).
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "group/model/model.h"

namespace fg::group::model {

inline constexpr std::string_view kResourcesExtract = "Resources.json";
inline constexpr std::string_view kLumosExtract = "Lumos.json";
inline constexpr std::string_view kSubscriptionsExtract = "Subscriptions.json";
inline constexpr std::string_view kShadowSyncExtract = "ShadowSync.json";
inline constexpr std::string_view kClientCertFingerprintsExtract = "ClientCertFingerprints.json";
inline constexpr std::string_view kLoggingConfigExtract = "LoggingConfig.json";

// The file's bytes for one section, in the order above.
struct SectionExtract {
  std::string FileName;
  std::string Content;
};
// All six, or the first failure of the writer (an isolation mode it cannot write).
Result<std::vector<SectionExtract>> MarshalSectionExtracts(const GroupConfig& group);

// Writes the six files into dir in the order above, each created or truncated with mode 0666
// before the process umask; the first failure stops the writing and is returned.
Status WriteSectionExtracts(const GroupConfig& group, const std::string& dir);

// Readers of the extracts: each parses the whole text of its file and gives the section's list
// (an absent list reads as empty). A parse failure reads "<message><N bytes withheld>: <parser
// error>": the text holds function environments, so only its size is named.
Result<std::vector<SubscriptionDefinition>> NewSubscriptionsFromRaw(std::string_view text);
Result<std::vector<LumoDefinition>> NewLumoDefinitionsFromRaw(std::string_view text);
Result<std::vector<ShadowDefinition>> NewShadowSyncFromRaw(std::string_view text);
Result<std::vector<CertFingerprintDefinition>> NewClientCertFingerprintsFromRaw(std::string_view text);
Result<ResourceRegistry> NewResourceRegistryFromRaw(std::string_view text);
// "LoggingConfig.json" is written with numbers for Level, Retention and Space; this reads that
// written form back.
Result<std::vector<LoggingConfigDefinition>> NewLoggingConfigFromRaw(std::string_view text);

}  // namespace fg::group::model
