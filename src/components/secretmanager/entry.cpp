/*
 * Brings the component up in one pass: settings and extracts first, then the database file, the
 * accessor, the name store, the policies and finally the request loop. Each step uses the result
 * of earlier ones, so the order in run matters. Failures returned as a Result, and standard
 * exceptions caught in Main, end in a Fatal log call. The code after each check relies on that
 * call not returning.
 */
#include "components/secretmanager/entry.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "group/model/extracts.h"
#include "logging/logging.h"
#include "componentruntime/runtime.h"
#include "authz/authz.h"
#include "secrets/vault/accessor.h"
#include "components/secretmanager/dependencies.h"
#include "components/secretmanager/handler.h"
#include "componentruntime/env.h"

namespace fg::components::secretmanager {
namespace {

namespace sm = components::secretmanager;

constexpr const char* kLumoDefinitionsEnv = "FG_LUMO_DEFINITIONS";
constexpr const char* kResourceRegistryEnv = "FG_RESOURCE_REGISTRY";
constexpr const char* kSecretsDbFileEnv = "FG_SECRETS_DB_FILE";

// An empty file is not an error here: the copy inserts nothing and the empty text goes on to the
// parser.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(PathError("read", path));
  return s.str();
}

// The noreturn mark holds only while Fatal ends the process; run dereferences each Result straight
// after its check on that basis.
[[noreturn]] void handleError(const Error& e) { sm::Logger().Fatal("Fatal error happened: {}", e); }

struct Extracts {
  std::vector<group::model::LumoDefinition> functions;
  group::model::ResourceRegistry registry;
};

// Tests all three variables before opening a file, so a missing setting is reported ahead of any
// read or parse error. The database path is only checked here; run fetches it again.
Extracts initialize() {
  (void)componentruntime::UsePipeLogging();
  auto& log = sm::Logger();
  log.Info("---- Lumo runtime configuration ----");
  const std::string lumos = componentruntime::EnvOrEmpty(kLumoDefinitionsEnv);
  const std::string resources = componentruntime::EnvOrEmpty(kResourceRegistryEnv);
  log.Debugf(fmt::format("{}: {}", kLumoDefinitionsEnv, lumos));
  log.Debugf(fmt::format("{}: {}", kResourceRegistryEnv, resources));
  if (lumos.empty()) log.Fatal("Environment variable needs to be set for the lumo definitions: {}", kLumoDefinitionsEnv);
  if (resources.empty())
    log.Fatal("Environment variable needs to be set for the resource registry: {}", kResourceRegistryEnv);
  if (componentruntime::EnvOrEmpty(kSecretsDbFileEnv).empty())
    log.Fatal("Environment variable needs to be set for the secrets db path: {}", kSecretsDbFileEnv);
  Extracts out;
  auto lumoText = readFile(lumos);
  if (!lumoText) log.Fatal("Error reading lumo definitions: {}", lumoText.error());
  auto functions = group::model::NewLumoDefinitionsFromRaw(*lumoText);
  if (!functions) log.Fatal("Error occurred while trying to parse lumo definitions: {}", functions.error());
  out.functions = std::move(*functions);
  auto registryText = readFile(resources);
  if (!registryText) log.Fatal("Error reading resource registry {}", registryText.error());
  auto registry = group::model::NewResourceRegistryFromRaw(*registryText);
  if (!registry) log.Fatal("Error occurred while trying to parse resource registry {}", registry.error());
  out.registry = std::move(*registry);
  return out;
}

void run() {
  // Loading the extracts first means a bad configuration stops the process before a database file
  // is created.
  Extracts extracts = initialize();
  auto& log = sm::Logger();
  const std::string dbPath = componentruntime::EnvOrEmpty(kSecretsDbFileEnv);
  if (auto st = sm::SetUpEmptySecretDbIfAbsent(dbPath); !st) handleError(st.error());
  // Both accessors get the same path, so the data key and the secrets are looked up in one
  // database.
  std::shared_ptr<secrets::vault::ISecretsAccessor> accessor =
      secrets::vault::NewEncryptedSecretsAccessor(dbPath, sm::NewDefaultEdkAccessorWithPath(dbPath), log);
  // Must precede the metadata listing. NewSecretManager calls Init again on this same accessor, so
  // Init has to tolerate a second call.
  if (auto st = accessor->Init(); !st) handleError(st.error());
  auto metadata = accessor->ListSecretsMetadata();
  if (!metadata) handleError(metadata.error());
  // The store is a snapshot: a secret that enters the vault later is answered with 404 until the
  // process restarts.
  auto store = sm::NewSecretNameZrnStore(*metadata);
  auto policies = sm::CreateAuthZPoliciesFromCliqueDefinition(extracts.functions, extracts.registry);
  if (!policies) handleError(policies.error());
  std::shared_ptr<authz::AuthZManager> authz = authz::NewAuthZManager();
  if (auto st = authz->RegisterPolicies(*policies); !st) handleError(st.error());
  auto manager = sm::NewSecretManager(accessor, sm::NewSecretManagerAuthz(authz), store);
  if (!manager) handleError(manager.error());
  componentruntime::ServeWork(*manager);
}

}  // namespace

void Main() {
  try {
    run();
  } catch (const std::exception& e) {
    sm::Logger().Fatal("{}", e.what());
  }
}

}  // namespace fg::components::secretmanager
