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
#include "commons/json.h"
#include "commons/json_writer.h"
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

// The building blocks, for documents that embed group records.
Status ReadJson(const commons::JsonValue& v, GroupConfig& out);
Status ReadJson(const commons::JsonValue& v, GroupDefinitions& out);
Status ReadJson(const commons::JsonValue& v, Resources& out);
Status ReadJson(const commons::JsonValue& v, Lumos& out);
Status ReadJson(const commons::JsonValue& v, Subscriptions& out);
Status ReadJson(const commons::JsonValue& v, ShadowSync& out);
Status ReadJson(const commons::JsonValue& v, ClientCertFingerprints& out);
Status ReadJson(const commons::JsonValue& v, LoggingConfig& out);
Status ReadJson(const commons::JsonValue& v, LumoDefinition& out);
Status ReadJson(const commons::JsonValue& v, ResourceDefinition& out);
Status ReadJson(const commons::JsonValue& v, SubscriptionDefinition& out);
Status ReadJson(const commons::JsonValue& v, ShadowDefinition& out);
Status ReadJson(const commons::JsonValue& v, CertFingerprintDefinition& out);
Status ReadJson(const commons::JsonValue& v, LoggingConfigDefinition& out);

Status WriteJson(commons::JsonWriter& w, const GroupConfig& v);
Status WriteJson(commons::JsonWriter& w, const GroupDefinitions& v);
Status WriteJson(commons::JsonWriter& w, const Resources& v);
Status WriteJson(commons::JsonWriter& w, const Lumos& v);
Status WriteJson(commons::JsonWriter& w, const Subscriptions& v);
Status WriteJson(commons::JsonWriter& w, const ShadowSync& v);
Status WriteJson(commons::JsonWriter& w, const ClientCertFingerprints& v);
Status WriteJson(commons::JsonWriter& w, const LoggingConfig& v);
Status WriteJson(commons::JsonWriter& w, const LumoDefinition& v);
Status WriteJson(commons::JsonWriter& w, const ResourceDefinition& v);
Status WriteJson(commons::JsonWriter& w, const SubscriptionDefinition& v);
Status WriteJson(commons::JsonWriter& w, const ShadowDefinition& v);
Status WriteJson(commons::JsonWriter& w, const CertFingerprintDefinition& v);
Status WriteJson(commons::JsonWriter& w, const LoggingConfigDefinition& v);

}  // namespace fg::group::model
