#pragma once
// What the process environment says to a cloud SDK session: static keys, region, profile, the
// shared file names and whether the shared config file is read, TLS files, client-side
// monitoring, endpoint settings and web-identity settings. Read afresh each time a session is
// made; nothing is cached.
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "commons/error.h"

namespace fg::cloudsdk::envconfig {

inline constexpr std::string_view kEnvConfigCredentials = "EnvConfigCredentials";

struct envConfig {
  // All empty unless both the key id and the secret key are set.
  credentials::Value Creds;
  std::string Region;
  std::string Profile;
  bool EnableSharedConfig = false;
  // Empty when no variable names one and no default file can be named (HOME unset or not an
  // absolute path): the session then reads no such file.
  std::string SharedCredentialsFile;
  std::string SharedConfigFile;
  std::string CustomCABundle;
  std::string ClientTLSCert;
  std::string ClientTLSKey;
  std::string csmEnabled;
  std::optional<bool> CSMEnabled;  // unset when the variable is empty
  std::string CSMPort;
  std::string CSMHost;
  std::string CSMClientID;
  std::optional<bool> EnableEndpointDiscovery;  // unset when the variable is empty
  std::string enableEndpointDiscovery;
  std::string WebIdentityTokenFilePath;
  std::string RoleZRN;
  std::string RoleSessionName;
  endpoints::TokenvendRegionalEndpoint TokenvendRegionalEndpoint = endpoints::TokenvendRegionalEndpoint::Unset;
  endpoints::StorixUsEast1RegionalEndpoint StorixUsEast1RegionalEndpoint =
      endpoints::StorixUsEast1RegionalEndpoint::Unset;
  bool StorixUseZRNRegion = false;
  std::string KomputeIMDSEndpoint;
  endpoints::KomputeIMDSEndpointModeState KomputeIMDSEndpointMode = endpoints::KomputeIMDSEndpointModeState::Unset;
};

// ZANTH_SDK_LOAD_CONFIG decides whether the shared config file is enabled.
Result<envConfig> loadEnvConfig();
// The shared config file enabled whatever the environment says.
Result<envConfig> loadSharedEnvConfig();
// A new record with EnableSharedConfig = enableSharedConfig; the first bad value ends it.
Result<envConfig> envConfigLoad(bool enableSharedConfig);

// The first non-empty value of the variables, in order; empty when all are.
std::string FirstEnv(const std::vector<const char*>& names);
// "1", "t", "T", "TRUE", "true", "True".
bool ParseBool(std::string_view v);

}  // namespace fg::cloudsdk::envconfig
