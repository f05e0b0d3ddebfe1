#pragma once
// JSON reading and writing of the group records.
//
// Reading follows the system's document rules (commons/json.h): keys match without regard to
// letter case, unknown keys are ignored, null reads as absent, and a value of the wrong type, a
// number out of range or a failing text codec makes the whole document unreadable. The codecs
// of model.h apply to IsolationMode, Level, Type, Component, Retention and Space.
//
// Writing is compact, with the field names as keys (settings of a function under
// "DeploymentConfiguration", the logging section under "Logging"); IsolationMode as its text,
// Level, Retention and Space as plain numbers (level, nanoseconds, bytes); absent optional
// values, lists and maps as null; Name and OwnerSetting left out when empty or absent.
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/json_record.h"
#include "group/model/model.h"

namespace fg::group::model {

// Parses a document as T. T is GroupConfig, GroupDefinitions, one of the six sections,
// LumoDefinition, ResourceDefinition, SubscriptionDefinition, ShadowDefinition,
// CertFingerprintDefinition or LoggingConfigDefinition. The error is the parser's or the
// codec's own text.
template <class T>
Result<T> FromJson(std::string_view text);

// The compact JSON of v (same types as FromJson).
template <class T>
Result<std::string> ToJson(const T& v);

// The field lists of the records above, for documents that embed group records
// (commons/json_record.h).
extern const commons::JsonRecord<GroupConfig> kGroupConfigJson;
extern const commons::JsonRecord<GroupDefinitions> kGroupDefinitionsJson;
extern const commons::JsonRecord<Resources> kResourcesJson;
extern const commons::JsonRecord<Lumos> kLumosJson;
extern const commons::JsonRecord<Subscriptions> kSubscriptionsJson;
extern const commons::JsonRecord<ShadowSync> kShadowSyncJson;
extern const commons::JsonRecord<ClientCertFingerprints> kClientCertFingerprintsJson;
extern const commons::JsonRecord<LoggingConfig> kLoggingConfigJson;
extern const commons::JsonRecord<LumoDefinition> kLumoDefinitionJson;
extern const commons::JsonRecord<ResourceDefinition> kResourceDefinitionJson;
extern const commons::JsonRecord<SubscriptionDefinition> kSubscriptionDefinitionJson;
extern const commons::JsonRecord<ShadowDefinition> kShadowDefinitionJson;
extern const commons::JsonRecord<CertFingerprintDefinition> kCertFingerprintDefinitionJson;
extern const commons::JsonRecord<LoggingConfigDefinition> kLoggingConfigDefinitionJson;

}  // namespace fg::group::model
