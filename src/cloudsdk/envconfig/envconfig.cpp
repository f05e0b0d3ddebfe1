/*
 * Collects the SDK's settings from environment variables into one envConfig. Both public loaders
 * end in envConfigLoad and differ only in how they choose the shared-config flag, which in turn
 * decides how many names are tried for the region and the profile. Plain texts are copied as they
 * are, with an empty variable counting as unset, and the two file paths fall back to the
 * sharedconfig defaults. The regional-endpoint, ZRN-region and metadata-mode values are checked,
 * and a bad one fails the whole load. Nothing is cached, so each call reads the environment again.
 */
#include "cloudsdk/envconfig/envconfig.h"

#include <cstdlib>
#include <strings.h>

#include "cloudsdk/sharedconfig/sharedconfig.h"

namespace fg::cloudsdk::envconfig {
namespace {

// Fixed name lists: the first non-empty value wins.
const std::vector<const char*> kCredAccessEnvKeys{"ZANTH_ACCESS_KEY_ID", "ZANTH_ACCESS_KEY"};
// The access key and the secret are looked up separately, so one may come from its first name and
// the other from its alternative.
const std::vector<const char*> kCredSecretEnvKeys{"ZANTH_SECRET_ACCESS_KEY", "ZANTH_SECRET_KEY"};
const std::vector<const char*> kCredSessionEnvKeys{"ZANTH_SESSION_TOKEN"};
const std::vector<const char*> kRoleZRNEnvKeys{"ZANTH_ROLE_ZRN"};
const std::vector<const char*> kRoleSessionNameEnvKeys{"ZANTH_ROLE_SESSION_NAME"};
const std::vector<const char*> kWebIdentityTokenFilePathEnvKeys{"ZANTH_WEB_IDENTITY_TOKEN_FILE"};
const std::vector<const char*> kCsmEnabledEnvKeys{"ZANTH_CSM_ENABLED"};
const std::vector<const char*> kCsmHostEnvKeys{"ZANTH_CSM_HOST"};
const std::vector<const char*> kCsmPortEnvKeys{"ZANTH_CSM_PORT"};
const std::vector<const char*> kCsmClientIDEnvKeys{"ZANTH_CSM_CLIENT_ID"};
// Position matters beyond precedence: envConfigLoad uses element 0 alone when the shared config is
// off, so the primary name must stay first here and in kProfileEnvKeys.
const std::vector<const char*> kRegionEnvKeys{"ZANTH_REGION", "ZANTH_DEFAULT_REGION"};
const std::vector<const char*> kProfileEnvKeys{"ZANTH_PROFILE", "ZANTH_DEFAULT_PROFILE"};
const std::vector<const char*> kEnableEndpointDiscoveryEnvKeys{"ZANTH_ENABLE_ENDPOINT_DISCOVERY"};
const std::vector<const char*> kSharedCredsFileEnvKeys{"ZANTH_SHARED_CREDENTIALS_FILE"};
const std::vector<const char*> kSharedConfigFileEnvKeys{"ZANTH_CONFIG_FILE"};
const std::vector<const char*> kCustomCABundleEnvKeys{"ZANTH_CA_BUNDLE"};
const std::vector<const char*> kClientTLSCertEnvKeys{"ZANTHKIT_CLIENT_TLS_CERT"};
const std::vector<const char*> kClientTLSKeyEnvKeys{"ZANTHKIT_CLIENT_TLS_KEY"};
const std::vector<const char*> kTokenvendRegionalEndpointEnvKeys{"ZANTH_TOKENVEND_REGIONAL_ENDPOINTS"};
const std::vector<const char*> kStorixUsEast1RegionalEndpointEnvKeys{"ZANTH_STORIX_US_EAST_1_REGIONAL_ENDPOINT"};
const std::vector<const char*> kStorixUseZRNRegionEnvKeys{"ZANTH_STORIX_USE_ZRN_REGION"};
const std::vector<const char*> kKomputeIMDSEndpointEnvKeys{"ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT"};
const std::vector<const char*> kKomputeIMDSEndpointModeEnvKeys{"ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT_MODE"};

// Leaves dst untouched when no name has a value, so a default already in the field survives.
void setFromEnvVal(std::string& dst, const std::vector<const char*>& names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) {
      dst = v;
      return;
    }
  }
}

// The first non-empty variable decides, and a bad value there is an error rather than a reason to
// try the next name. A value of only spaces passes the emptiness test but SetFromString reads it
// as unset.
Status setKomputeIMDSEndpointMode(endpoints::KomputeIMDSEndpointModeState& mode,
                                  const std::vector<const char*>& names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (!v || !*v) continue;
    if (auto st = endpoints::SetFromString(mode, v); !st)
      return Fail(Error::Format("invalid value for environment variable, {}={}, {}", n, v, st.error().Message()));
    return Ok();
  }
  return Ok();
}

}  // namespace

std::string FirstEnv(const std::vector<const char*>& names) {
  std::string v;
  setFromEnvVal(v, names);
  return v;
}

// Only these exact spellings are true. Anything else, "yes" or "tRUE" for instance, is false and
// not an error.
bool ParseBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Result<envConfig> loadEnvConfig() {
  const char* v = std::getenv("ZANTH_SDK_LOAD_CONFIG");
  // The null test must come first, because a string_view cannot be built from a null pointer.
  return envConfigLoad(v && ParseBool(v));
}

Result<envConfig> loadSharedEnvConfig() { return envConfigLoad(true); }

Result<envConfig> envConfigLoad(bool enableSharedConfig) {
  envConfig cfg;
  cfg.EnableSharedConfig = enableSharedConfig;

  // Gathered in a local value and moved into cfg only if HasKeys() accepts it, so an incomplete
  // set, say a session token alone, leaves cfg.Creds as it was.
  credentials::Value creds;
  setFromEnvVal(creds.AccessKeyID, kCredAccessEnvKeys);
  setFromEnvVal(creds.SecretAccessKey, kCredSecretEnvKeys);
  setFromEnvVal(creds.SessionToken, kCredSessionEnvKeys);
  if (creds.HasKeys()) {
    creds.ProviderName = kEnvConfigCredentials;
    cfg.Creds = std::move(creds);
  }

  setFromEnvVal(cfg.RoleZRN, kRoleZRNEnvKeys);
  setFromEnvVal(cfg.RoleSessionName, kRoleSessionNameEnvKeys);
  setFromEnvVal(cfg.WebIdentityTokenFilePath, kWebIdentityTokenFilePathEnvKeys);

  setFromEnvVal(cfg.csmEnabled, kCsmEnabledEnvKeys);
  setFromEnvVal(cfg.CSMHost, kCsmHostEnvKeys);
  setFromEnvVal(cfg.CSMPort, kCsmPortEnvKeys);
  setFromEnvVal(cfg.CSMClientID, kCsmClientIDEnvKeys);
  // The raw text is kept beside the parsed flag, so an unset variable can be told from one that
  // reads as false.
  if (!cfg.csmEnabled.empty()) cfg.CSMEnabled = ParseBool(cfg.csmEnabled);

  // Without the shared config file only the first name of each list counts.
  if (cfg.EnableSharedConfig) {
    setFromEnvVal(cfg.Region, kRegionEnvKeys);
    setFromEnvVal(cfg.Profile, kProfileEnvKeys);
  } else {
    // The braces build a one-element list. With only ZANTH_DEFAULT_REGION=eu-west-1 set, Region
    // stays empty here but becomes eu-west-1 in the branch above.
    setFromEnvVal(cfg.Region, {kRegionEnvKeys[0]});
    setFromEnvVal(cfg.Profile, {kProfileEnvKeys[0]});
  }

  setFromEnvVal(cfg.enableEndpointDiscovery, kEnableEndpointDiscoveryEnvKeys);
  // Compared exactly, unlike ParseBool: any non-empty text other than "false" gives true.
  if (!cfg.enableEndpointDiscovery.empty()) cfg.EnableEndpointDiscovery = cfg.enableEndpointDiscovery != "false";

  setFromEnvVal(cfg.SharedCredentialsFile, kSharedCredsFileEnvKeys);
  setFromEnvVal(cfg.SharedConfigFile, kSharedConfigFileEnvKeys);
  // The fallbacks come after both lookups, so a path from the environment is never replaced.
  if (cfg.SharedCredentialsFile.empty()) cfg.SharedCredentialsFile = sharedconfig::SharedCredentialsFilename();
  if (cfg.SharedConfigFile.empty()) cfg.SharedConfigFile = sharedconfig::SharedConfigFilename();

  setFromEnvVal(cfg.CustomCABundle, kCustomCABundleEnvKeys);
  setFromEnvVal(cfg.ClientTLSCert, kClientTLSCertEnvKeys);
  setFromEnvVal(cfg.ClientTLSKey, kClientTLSKeyEnvKeys);

  // This loop does not stop at the first hit: every non-empty variable is checked, and with
  // several names the last would win.
  for (const char* n : kTokenvendRegionalEndpointEnvKeys) {
    const char* v = std::getenv(n);
    if (!v || !*v) continue;
    auto r = endpoints::GetTokenvendRegionalEndpoint(v);
    if (!r) return Fail(Error::Format("failed to load, {} from env config, {}", n, r.error().Message()));
    cfg.TokenvendRegionalEndpoint = *r;
  }
  for (const char* n : kStorixUsEast1RegionalEndpointEnvKeys) {
    const char* v = std::getenv(n);
    if (!v || !*v) continue;
    auto r = endpoints::GetStorixUsEast1RegionalEndpoint(v);
    if (!r) return Fail(Error::Format("failed to load, {} from env config, {}", n, r.error().Message()));
    cfg.StorixUsEast1RegionalEndpoint = *r;
  }

  // Held in a local text so that an unset variable leaves the field's initial value alone.
  std::string useZRN;
  setFromEnvVal(useZRN, kStorixUseZRNRegionEnvKeys);
  if (!useZRN.empty()) {
    if (strcasecmp(useZRN.c_str(), "false") == 0) {
      cfg.StorixUseZRNRegion = false;
    } else if (strcasecmp(useZRN.c_str(), "true") == 0) {
      cfg.StorixUseZRNRegion = true;
    } else {
      // Stricter than ParseBool: "1" or "t" fails here, while "TRUE" passes because case is
      // ignored. The message names element 0, which is right as long as the list has one name.
      return Fail(Error::Format("invalid value for environment variable, {}={}, need true or false",
                                kStorixUseZRNRegionEnvKeys[0], useZRN));
    }
  }

  // The endpoint text is stored unchecked; only the mode is validated.
  setFromEnvVal(cfg.KomputeIMDSEndpoint, kKomputeIMDSEndpointEnvKeys);
  if (auto st = setKomputeIMDSEndpointMode(cfg.KomputeIMDSEndpointMode, kKomputeIMDSEndpointModeEnvKeys); !st)
    return Fail(st.error());
  return cfg;
}

}  // namespace fg::cloudsdk::envconfig
