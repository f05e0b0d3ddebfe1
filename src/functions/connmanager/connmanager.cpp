/*
 * Starts the MQTT connection manager and shuts it down when the runtime stops serving. Main()
 * calls run(), which checks the environment, loads the device fingerprints and subscriptions, and
 * joins the translator, the server manager and the work handler through shared objects. One thread
 * then watches the certificate file and another serves work, while the main thread starts the
 * server and waits on a channel that the work thread closes. Start-up errors go to Fatalf, and the
 * code after those calls relies on it not returning.
 */
#include "functions/connmanager/connmanager.h"

#include <array>
#include <map>
#include <cstdlib>
#include <memory>
#include <exception>
#include <thread>
#include <variant>

#include <fmt/ranges.h>

#include "commons/chan.h"
#include "commons/file.h"
#include "commons/parse_int.h"
#include "commons/task_group.h"
#include "functions/connmanager/config/config.h"
#include "functions/connmanager/devicemanager/devicemanager.h"
#include "functions/connmanager/fgstarling/fgstarling.h"
#include "functions/connmanager/msgtranslator/msgtranslator.h"
#include "functions/connmanager/servermanager/servermanager.h"
#include "group/model/extracts.h"
#include "keystead/remote/client/client.h"
#include "logging/logging.h"
#include "lumo/client.h"
#include "lumo/runtime/runtime.h"

namespace fg::functions::connmanager {

namespace {

using logging::NamedErrorString;
using logging::String;

constexpr const char* kServerCrtEnv = "FGC_MQTT_SERVER_CRT";
constexpr const char* kServerKeyEnv = "FGC_MQTT_SERVER_KEY";
constexpr const char* kRouterZrnEnv = "ROUTER_FUNCTION_ZRN";
constexpr const char* kFingerprintsEnv = "FG_CLIENT_CERT_FINGERPRINTS";
constexpr const char* kSubscriptionsEnv = "FG_SUBSCRIPTIONS";
constexpr const char* kMqttPortEnv = "ZANTH_FG_MQTT_PORT";
constexpr std::array<std::string_view, 6> kEnvNames{kServerCrtEnv,    kServerKeyEnv,     kRouterZrnEnv,
                                                   kFingerprintsEnv, kSubscriptionsEnv, kMqttPortEnv};

// Variable name -> value.
using Env = std::map<std::string, std::string, std::less<>>;

// Returns a map that holds all the names in kEnvNames, so run() can index it without adding
// entries.
Env loadEnvVar() {
  auto& log = config::Logger();
  log.Infof("---- Lumo runtime configuration ----");
  Env env;
  bool missing = false;
  for (std::string_view name : kEnvNames) {
    // The copy into a std::string supplies the terminating zero that getenv needs and a
    // string_view does not promise. A null result becomes "", so an unset variable and an empty
    // one both count as missing.
    const char* v = std::getenv(std::string(name).c_str());
    const std::string& value = env[std::string(name)] = v ? v : "";
    log.Infof("Config", String(name, value));
    missing = missing || value.empty();
  }
  // Tested after the loop, so each variable has been logged by the time the process gives up.
  if (missing) {
    log.Fatalf(fmt::format("All environment variables need to be set: [{}]", fmt::join(kEnvNames, " ")));
  }
  return env;
}

}  // namespace

// Builds the map that onConnect searches by MQTT client id: the key is the thing name taken from
// the ZRN, the value the fingerprints accepted for it. A file that cannot be read or parsed fails
// the whole load.
Result<mqtt::ClientCertFingerprints> LoadClientFingerprints(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto entries = group::model::NewClientCertFingerprintsFromRaw(*text);
  if (!entries) return std::unexpected(entries.error());
  auto& log = config::Logger();
  // Counts the entries as parsed, before the ZRN check below: three entries of which one has a bad
  // ZRN are logged as 3, though only two are kept.
  log.Infof("Loaded device certificate fingerprints", logging::Int("DeviceCount", static_cast<int64_t>(entries->size())));
  mqtt::ClientCertFingerprints out;
  for (const auto& e : *entries) {
    auto name = group::model::MatchThingZrn(e.ThingZrn);
    if (!name) {
      const Error err = Error::Format("thingZrn doesn't match a valid thing Zrn regex, thingZrn: {}, validRegex: {}",
                                      e.ThingZrn, group::model::kThingZrnPattern);
      log.Errorf("Invalid configuration error: Invalid ThingZrn in group.json.", NamedErrorString("errorString", err));
      // One bad entry costs only that device its access; the remaining entries are still loaded.
      continue;
    }
    // Appending lets one thing have several certificates: two entries for the same thing give one
    // key with two fingerprints, and either is accepted.
    out[*name].push_back(e.Fingerprint);
  }
  return out;
}

// Read and parse errors are returned unchanged, and run() treats them as fatal.
Result<std::vector<group::model::SubscriptionDefinition>> LoadSubscriptions(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto subs = group::model::NewSubscriptionsFromRaw(*text);
  if (!subs) return std::unexpected(subs.error());
  config::Logger().Infof("Loaded subscriptions", logging::Int("SubscriptionCount", static_cast<int64_t>(subs->size())));
  return subs;
}

namespace {

void run() {
  auto& log = config::Logger();
  Env env = loadEnvVar();

  auto fingerprints = LoadClientFingerprints(env[kFingerprintsEnv]);
  if (!fingerprints) log.Fatalf("Failed to load client fingerprints", NamedErrorString("errorString", fingerprints.error()));
  auto subscriptions = LoadSubscriptions(env[kSubscriptionsEnv]);
  if (!subscriptions) log.Fatalf("Failed to load subscriptions", NamedErrorString("errorString", subscriptions.error()));

  // What the server, the translator and the work handler share; it lives as long as the process.
  auto registry = std::make_shared<devicemanager::Registry>();
  auto protocols = std::make_shared<msgtranslator::ProtocolRegistry>();
  // The translator side and the server meet in this queue: it is registered here under the MQTT
  // protocol and handed to the server in ServerDeps below.
  auto deviceMessages = std::make_shared<mqtt::DeviceMessageQueue>(mqtt::kDeviceMessageQueueCapacity);
  (void)protocols->RegisterProtocol(mqtt::kProtocol, deviceMessages);
  // The translator gets plain pointers to the registry and the protocols, so the shared_ptrs in
  // this function must outlive its use. The subscriptions are moved out and must not be read
  // afterwards.
  auto translator = msgtranslator::NewMessageTranslator(
      {registry.get(), protocols.get(), &lumo::NewComponentClient(), env[kRouterZrnEnv], std::move(*subscriptions)});
  if (!translator) log.Fatalf(translator.error().Message());
  std::shared_ptr<msgtranslator::MsgTranslator> msgt = std::move(*translator);

  // Parsing as uint16_t keeps the port within 0 to 65535.
  auto port = commons::ParseInteger<uint16_t>(env[kMqttPortEnv]);
  if (!port) log.Fatalf("Failed to parse MQTT port.", NamedErrorString("errorString", port.error()));
  // Filled in completely before use, because it is copied into both the manager's configuration
  // and the server's dependencies.
  mqtt::ListenConfig listen;
  listen.Port = *port;
  listen.ApplicationProtocol = std::string(mqtt::kApplicationProtocol);
  auto manager = std::make_shared<servermanager::ServerManager>(
      servermanager::ServerManagerConfig{env[kServerCrtEnv], env[kServerKeyEnv], listen});

  // The handler reaches the other parts only through these callbacks, which hold the manager and
  // the translator by shared_ptr and so keep them alive as long as the handler.
  auto handler = std::make_shared<fgstarling::FGStarling>(fgstarling::FGStarlingDeps{
      env[kServerCrtEnv], [manager] { manager->ReloadServer(); },
      [msgt](std::string_view deviceId, std::string_view subject, std::string_view payload) {
        return msgt->SendToFGAD(deviceId, subject, payload);
      }});
  // The first check, before the server reads the certificate: it finds nothing to reload then,
  // and the check task's first pass finds the file unchanged instead of reloading the server
  // it has just been built with.
  handler->ReloadAfterCertUpdate();
  std::jthread checkTask([handler](std::stop_token st) { handler->CheckForNewCert(st); });
  // The runtime returns from serving on SIGTERM: that ends the component.
  commons::Chan<std::monostate> terminated(0);
  // Takes terminated by reference, which works because the channel is declared first and so is
  // destroyed after this thread is joined. Nothing is ever sent on it: closing it is what wakes
  // the Recv below.
  std::jthread workTask([handler, &terminated] {
    lumo::runtime::ServeWork(handler);
    terminated.Close();
  });

  auto server = manager->CreateServer(std::move(*fingerprints), keystead::remote::GetRemoteSecurityObjectLoader(),
                                      mqtt::ServerDeps{msgt, registry, deviceMessages, listen});
  if (!server) log.Fatalf("Failed to create an MQTT server.", NamedErrorString("errorString", server.error()));
  manager->StartServer();
  log.Infof("MQTT server started.");

  (void)terminated.Recv();
  // No reload may start the server again, and every device connection is closed before the
  // process ends. The runtime's work task may still be inside a long poll; it ends with the
  // process.
  checkTask.request_stop();
  // The stop request alone does not wait. The join makes sure that a reload already under way has
  // finished before StopServer runs.
  checkTask.join();
  manager->StopServer();
  log.Infof("MQTT server stopped.");
}

}  // namespace

void Main() {
  (void)lumo::runtime::UsePipeLogging();
  try {
    run();
  } catch (const std::exception& e) {
    // Logs the stack of this handler's thread as it stands here, after the throwing frames have
    // been unwound.
    config::Logger().Fatalf(e.what(), String("stacktrace", commons::CurrentStackTrace()));
  }
}

}  // namespace fg::functions::connmanager
