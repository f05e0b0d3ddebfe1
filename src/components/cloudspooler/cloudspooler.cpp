/*
 * Assembles the cloud spooler from environment variables and two configuration files, then serves
 * work. The loaders produce cloud routes, shadow topics and certificate topics, which
 * generateSubscriptions merges into one subscription list and one topic-to-target map. The list
 * goes to the connection manager and both go to the spooler. The two objects need each other, so
 * the order is fixed: the spooler is built first to supply the callbacks, and gets the manager as
 * its gateway once the connections are started. A Fatalf call ends the process, which is why
 * results are dereferenced right after their check.
 */
#include "components/cloudspooler/cloudspooler.h"

#include <re2/re2.h>

#include <cstdlib>
#include <exception>

#include "commons/file.h"
#include "commons/parse_int.h"
#include "cloudmqtt/pool/pool.h"
#include "commons/task_group.h"
#include "components/cloudspooler/handler/handler.h"
#include "components/cloudspooler/spool/spool.h"
#include "group/model/extracts.h"
#include "group/system/system_lumos.h"
#include "keyserver/tls.h"
#include "keyserver/remoteclient/client.h"
#include "logging/logging.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "proxy/proxy.h"
#include "telemetry/telemetry.h"
#include "componentruntime/env.h"

namespace fg::components::cloudspooler {
namespace {

using logging::NamedErrorString;
using logging::String;

// Shares the spool's logger, so start-up lines and spool lines go to the same place.
logging::Logger& Log() { return components::cloudspooler::spool::Logger(); }

void initialize() {
  (void)componentruntime::UsePipeLogging();  // without the pipes the records still reach the other appenders
  // Comes after the pipe logging is set up, so that the proxy lines go through it too.
  setupProxy();
}

// The variable holds a file path, not the configuration itself. The path is logged before the
// read, so a failed read can be matched to its file; what is the text of that line and unreadable
// the text of the fatal one.
std::string readExtract(const char* variable, const char* unreadable, const char* what) {
  const std::string path = componentruntime::EnvOrEmpty(variable);
  Log().Infof(what, String("env", variable), String("value", path));
  auto text = commons::ReadFile(path);
  if (!text) Log().Fatalf(unreadable, NamedErrorString("errorString", text.error()));
  return *text;
}

std::vector<group::model::SubscriptionDefinition> loadCloudSubscriptions() {
  const std::string text = readExtract("FG_SUBSCRIPTIONS", "Error reading subscriptions.", "Ferngate cloud subscription config.");
  auto all = group::model::NewSubscriptionsFromRaw(text);
  if (!all) Log().Fatalf("Error parsing subscriptions.", NamedErrorString("errorString", all.error()));
  std::vector<group::model::SubscriptionDefinition> cloud;
  for (auto& d : *all) {
    // The comparison is exact. Of three definitions with the sources "cloud", "local" and "cloud",
    // the first and third are kept, in that order.
    if (d.Source == "cloud") cloud.push_back(std::move(d));
  }
  Log().Debugf("Parsed the following cloud subscriptions.", logging::Uint("count", cloud.size()));
  return cloud;
}

std::vector<std::string> loadShadowTopics() {
  const std::string text = readExtract("FG_SHADOW_SYNC", "Error reading shadow sync config.", "Ferngate shadow config.");
  auto defs = group::model::NewShadowSyncFromRaw(text);
  if (!defs) Log().Fatalf("Error parsing shadow sync config.", NamedErrorString("errorString", defs.error()));
  Log().Debugf("Parsed the following shadow sync config.", logging::Uint("count", defs->size()));
  std::vector<std::string> topics;
  for (const auto& d : *defs) {
    auto topic = ShadowTopic(d.ThingZrn);
    // A single ZRN without a thing name stops the start; no shadow is skipped silently.
    if (!topic) Log().Fatalf("Could not find thingName in ZRN.", String("zrn", d.ThingZrn));
    topics.push_back(std::move(*topic));
  }
  return topics;
}

// For a thing named core1 the first topic is $zanth/things/core1-fci/shadow/update/delta.
std::vector<std::string> loadDeviceCertificateManagerTopics() {
  const std::string thing = componentruntime::EnvOrEmpty("ZANTH_IVREL_THING_NAME");
  return {fmt::format("$zanth/things/{}-fci/shadow/update/delta", thing),
          fmt::format("$zanth/things/{}-certwell/shadow/update/delta", thing)};
}

bool loadPersistentSessions() {
  const std::string quality = componentruntime::EnvOrEmpty("FG_CONFIG_SUBSCRIPTION_QUALITY");
  // Only this exact spelling turns persistence on; an unset variable or another value means off.
  const bool on = quality == "AtLeastOncePersistent";
  Log().Infof("Persistent sessions read from environment variable", String("subscriptionQuality", quality),
              logging::Bool("persistentSessionsEnabled", on));
  return on;
}

// How often the dropped-message count is reported: FG_CONFIG_TELEMETRY_PERIOD_SECONDS (1 to
// 86400) when the group's spooler entry gives it, else every 300 s.
std::chrono::seconds loadTelemetryPeriod() {
  const std::string text = componentruntime::EnvOrEmpty("FG_CONFIG_TELEMETRY_PERIOD_SECONDS");
  // An unset period is normal and takes the default without a warning, unlike a malformed one
  // below.
  if (text.empty()) return components::cloudspooler::spool::kTelemetryPeriod;
  auto v = commons::ParseInteger<int64_t>(text);
  // The parse result is tested before it is read. 0 and 86401 fall back to the default with a
  // warning, while 1 and 86400 are accepted.
  if (!v || *v < 1 || *v > 86400) {
    Log().Warnf("Ignoring an invalid telemetry period.", String("FG_CONFIG_TELEMETRY_PERIOD_SECONDS", text));
    return components::cloudspooler::spool::kTelemetryPeriod;
  }
  return std::chrono::seconds(*v);
}

// Everything that can be refused in the configuration files is read first, before telemetry, keys
// or connections are touched.
void start() {
  const auto cloud = loadCloudSubscriptions();
  const auto shadowTopics = loadShadowTopics();
  const auto dcmTopics = loadDeviceCertificateManagerTopics();
  const bool persistent = loadPersistentSessions();
  auto generated = generateSubscriptions(cloud, shadowTopics, dcmTopics, persistent);

  auto telemetryManager =
      components::cloudspooler::spool::NewTelemetryManager(telemetry::NewEmitter(Log(), "CloudSpoolerTelemetryEmitter"),
                                                           loadTelemetryPeriod());
  telemetryManager->Start();
  // The spooler receives the same flag that set the QoS and persistence of the cloud routes, so
  // both sides agree on whether sessions persist.
  auto spooler = components::cloudspooler::handler::NewSpoolerI(generated.subscriptions, generated.targets, persistent, telemetryManager,
                                     componentruntime::NewComponentClient());

  auto loader = keyserver::remote::GetRemoteSecurityObjectLoader();
  auto tls = keyserver::GenerateIvrelMqttTLSConfig(*loader);
  if (!tls) Log().Fatalf("Failed to initialize TLS configuration.", NamedErrorString("errorString", tls.error()));

  // Returns the environment's part of the configuration; the three assignments below complete it
  // and must precede the move into the manager.
  auto config = setupCloudManagerConfig();
  config.TlsConfig = *tls;
  config.Subscriptions = generated.subscriptions;
  config.Callbacks = spooler->ConnectionCallbacks();

  // Held as a shared pointer because the spooler is given the manager as its gateway below, while
  // this function keeps its own reference.
  std::shared_ptr<components::cloudspooler::connections::CloudManagerI> manager = components::cloudspooler::connections::NewCloudManagerI(std::move(config));
  // An error here means that a connection could not be built or started. A connection that is
  // merely not up yet is not an error.
  if (auto st = manager->EstablishConn(); !st) {
    Log().Fatalf("Error occurred while trying to establish connection to the cloud.",
                 NamedErrorString("errorString", st.error()));
  }
  // Connection events may reach the spooler before this line, so its callbacks must work without a
  // gateway.
  spooler->SetCloudGateway(manager);
  componentruntime::ServeWork(spooler);
}

}  // namespace

// A proxy problem is reported but not fatal, so the start continues and the failure shows up on
// the connections instead.
void setupProxy() {
  auto setup = proxy::SetUpFromEnvironment();
  if (!setup.proxy) {
    Log().Infof("No proxy URL found.");
    return;
  }
  Log().Infof("Using proxy.", String("proxyURL", setup.proxy->Shown()));
  if (setup.problem) {
    Log().Errorf("The proxy cannot be used; the cloud connections fail until it is corrected.",
                 NamedErrorString("errorString", *setup.problem));
  }
}

// The whole ZRN must match. zrn:zanth:ivrel:eu-1:123:thing/pump gives
// $zanth/things/pump/shadow/update/accepted. The partition may carry lowercase suffixes, as in
// zanth-xy, and the thing name may contain colons but no further slash. The pattern is static, so
// it is compiled once, on the first call.
Result<std::string> ShadowTopic(std::string_view thingZrn) {
  static const RE2 kThingZrn(
      R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:thing\/(?P<thingId>[a-zA-Z0-9-_:]+)$)");
  std::string thing;
  if (!RE2::FullMatch(thingZrn, kThingZrn, &thing)) return Failf("no thing name in ZRN {}", thingZrn);
  return fmt::format("$zanth/things/{}/shadow/update/accepted", thing);
}

GeneratedSubscriptions generateSubscriptions(const std::vector<group::model::SubscriptionDefinition>& cloudDefinitions,
                                             const std::vector<std::string>& shadowTopics,
                                             const std::vector<std::string>& dcmTopics, bool persistentSessions) {
  GeneratedSubscriptions out;
  // Writes the list and the map together, so each subscribed topic has a target. If a cloud route
  // and a shadow sync use the same topic, the list holds both entries but the map names the shadow
  // sync, which was added later.
  auto add = [&](const std::string& topic, uint8_t qos, std::string_view target, bool persisted) {
    out.subscriptions.push_back({.Topic = topic, .Qos = qos, .Target = std::string(target), .Persisted = persisted});
    out.targets[topic] = std::string(target);
  };
  Log().Debugf("Creating cloud subscriptions", logging::Uint("cloudSubscriptionsLen", cloudDefinitions.size()),
               logging::Bool("persistentSessionsEnabled", persistentSessions));
  for (const auto& d : cloudDefinitions) {
    // QoS and persistence change together: a persisted route has QoS 1, an unpersisted one QoS 0.
    add(d.Subject, persistentSessions ? 1 : 0, group::system::kRouterZrn, persistentSessions);
  }
  Log().Debugf("Creating shadow subscriptions", logging::Uint("shadowTopicsLen", shadowTopics.size()));
  for (const auto& t : shadowTopics) add(t, 1, group::system::kShadowSyncZrn, false);
  Log().Debugf("Creating DCM subscriptions", logging::Uint("dcmTopicsLen", dcmTopics.size()));
  for (const auto& t : dcmTopics) add(t, 1, group::system::kDeviceCertificateManagerZrn, false);
  return out;
}

components::cloudspooler::connections::CloudManagerConfig setupCloudManagerConfig() {
  static constexpr const char* kVars[] = {"ZANTH_IVREL_CLIENT_ID",    "ZANTH_IVREL_THING_NAME",
                                          "ZANTH_IVREL_MQTT_ENDPOINT", "FG_MQTT_KEEP_ALIVE",
                                          "FG_MQTT_PING_TIMEOUT",      "FG_MQTT_CONNECT_MAX_RETRY_INTERVAL",
                                          "FG_MQTT_CONNECT_TIMEOUT",   "FG_MQTT_OPERATION_TIMEOUT"};
  Log().Infof("Cloud gateway configurations.");
  // Logs the raw text before parsing, so the log shows the other settings too when one number is
  // refused.
  for (const char* v : kVars) Log().Infof("Config", String(v, componentruntime::EnvOrEmpty(v)));

  // One numeric setting: its variable, the width it must fit, and the log field and message used
  // when it does not.
  struct Number {
    const char* variable;
    int bits;
    const char* field;
    const char* message;
  };
  // The position in this table is the index into values below, so a new or moved row also changes
  // the initialisers at the end of the function.
  static constexpr Number kNumbers[] = {
      {"FG_MQTT_KEEP_ALIVE", 16, "keepAlive",
       "Invalid configuration error: The keep alive variable supplied cannot be converted to uint16."},
      {"FG_MQTT_PING_TIMEOUT", 32, "pingTimeout",
       "Invalid configuration error: The ping timeout variable supplied cannot be converted to uint."},
      {"FG_MQTT_CONNECT_MAX_RETRY_INTERVAL", 32, "maxRetryInterval",
       "Invalid configuration error: The max retry interval variable supplied cannot be converted to uint."},
      {"FG_MQTT_CONNECT_TIMEOUT", 32, "connectTimeout",
       "Invalid configuration error: The connect timeout variable supplied cannot be converted to uint"},
      {"FG_MQTT_OPERATION_TIMEOUT", 32, "operationTimeout",
       "Invalid configuration error: The operation timeout variable supplied cannot be converted to uint"},
  };
  uint64_t values[5];
  for (int i = 0; i < 5; ++i) {
    const std::string text = componentruntime::EnvOrEmpty(kNumbers[i].variable);
    // The width is enforced by the parser: a keep alive of 65535 passes and 65536 ends the
    // process.
    auto n = commons::ParseUint(text, 10, kNumbers[i].bits);
    if (!n) Log().Fatalf(kNumbers[i].message, String(kNumbers[i].field, text), NamedErrorString("errorString", n.error()));
    values[i] = *n;
  }

  const std::string clientId = componentruntime::EnvOrEmpty("ZANTH_IVREL_CLIENT_ID");
  const std::string thing = componentruntime::EnvOrEmpty("ZANTH_IVREL_THING_NAME");
  std::string prefix = clientId;
  // The thing name replaces an id that fails the check. The warning appears only for an id that
  // was actually set, since leaving it unset is an ordinary configuration.
  if (!cloudmqtt::pool::ValidClientId(clientId)) {
    prefix = thing;
    if (!clientId.empty()) {
      Log().Warnf("Cannot use invalid ZANTH_IVREL_CLIENT_ID, defaulting to ZANTH_IVREL_THING_NAME.",
                  String("ZANTH_IVREL_CLIENT_ID", clientId), String("ZANTH_IVREL_THING_NAME", thing));
    }
  }
  // The indexes follow the table, not the field order: the operation timeout is the last row,
  // hence values[4]. The casts lose nothing, because each number was parsed with the width of its
  // field.
  return components::cloudspooler::connections::CloudManagerConfig{
      .Endpoint = componentruntime::EnvOrEmpty("ZANTH_IVREL_MQTT_ENDPOINT"),
      .KeepAlive = static_cast<uint16_t>(values[0]),
      .PingTimeout = static_cast<uint32_t>(values[1]),
      .MQTTOperationTimeout = static_cast<uint32_t>(values[4]),
      .MaxRetryInterval = static_cast<uint32_t>(values[2]),
      .ConnectDisconnectTimeout = static_cast<uint32_t>(values[3]),
      .ClientIdPrefix = prefix,
      .LeastImportantSubscripionTarget = std::string(group::system::kRouterZrn),
  };
}

// Catches whatever is thrown, not just std::exception, so that an unexpected failure still leaves
// a FATAL line.
void Main() {
  try {
    initialize();
    start();
  } catch (...) {
    // The description is taken from the exception being handled, so this call has to stay inside
    // the catch block.
    Log().Fatalf(commons::DescribeCurrentException(), String("stacktrace", commons::CurrentStackTrace()));
  }
}

}  // namespace fg::components::cloudspooler
