#pragma once
// The shared credentials and config files: INI files of named profiles under the user's home
// directory. One profile is read from them for each session: its keys mapped to a sharedConfig,
// the files merged (a later file's keys replace an earlier file's), source profiles linked and
// the result checked. Nothing is cached: every load opens and parses its files again.
//
// The default file names need an absolute HOME: with HOME unset, empty or relative there are no
// default files (a relative name would be taken against whatever the working directory is).
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "commons/error.h"

namespace fg::cloudsdk::ini {
class Sections;
}  // namespace fg::cloudsdk::ini

namespace fg::cloudsdk::sharedconfig {

// HOME joined with ".zanth/credentials" or ".zanth/config"; empty when HOME is unset, empty or
// not an absolute path.
std::string SharedCredentialsFilename();
std::string SharedConfigFilename();
// The user's home directory: HOME when it is an absolute path, else empty.
std::string UserHomeDir();

// Error codes of the shared files.
inline constexpr std::string_view kSharedConfigLoadError = "SharedConfigLoadError";
inline constexpr std::string_view kSharedConfigProfileNotExistsError = "SharedConfigProfileNotExistsError";
inline constexpr std::string_view kSharedConfigAssumeRoleError = "SharedConfigAssumeRoleError";
inline constexpr std::string_view kCredentialRequiresZRNError = "CredentialRequiresZRNError";
inline constexpr std::string_view kSharedConfigErr = "SharedConfigErr";
// A profile's key that only a file of this user's own may set comes from a file that another
// user owns or that its group or others may write: "<key> of profile \"<name>\" refused: <file>
// is ...". Those keys: credential_process (when not empty); the credential sources and role
// settings (static keys, source_profile, credential_source, web_identity_token_file, role_zrn,
// external_id, mfa_serial, role_session_name, duration_seconds, the four sign-on keys); the
// monitoring switch, host and port; ca_bundle; and the endpoint settings (the two regional
// endpoint keys, endpoint discovery, the instance-metadata endpoint and its mode).
inline constexpr std::string_view kSharedConfigUnsafeFileError = "SharedConfigUnsafeFileError";

// The longest chain of source profiles a profile may start (each link is one more role taken on
// when credentials are fetched); a longer one fails the load with an error naming the profile.
inline constexpr std::size_t kMaxSourceProfileLinks = 32;

// Coded errors (cloudsdk/errors): "<code>: <message>" and, with a cause, "\ncaused by: <cause>".
Error SharedConfigLoadError(std::string_view filename, const Error& err);
Error SharedConfigProfileNotExistsError(std::string_view profile);
Error SharedConfigAssumeRoleError(std::string_view roleZRN, std::string_view sourceProfile);
Error CredentialRequiresZRNError(std::string_view type, std::string_view profile);
// "only one credential type may be specified per profile: ..."
const Error& ErrSharedConfigSourceCollision();
bool IsSharedConfigProfileNotExistsError(const Error& err);

struct sharedConfig {
  std::string Profile;
  credentials::Value Creds;
  std::string CredentialSource;
  std::string CredentialProcess;
  std::string WebIdentityTokenFile;
  std::string OnesignAccountID;
  std::string OnesignRegion;
  std::string OnesignRoleName;
  std::string OnesignStartURL;
  std::string RoleZRN;
  std::string RoleSessionName;
  std::string ExternalID;
  std::string MFASerial;
  std::optional<std::chrono::nanoseconds> AssumeRoleDuration;
  std::string SourceProfileName;
  std::shared_ptr<sharedConfig> SourceProfile;
  std::string Region;
  std::string CustomCABundle;
  std::optional<bool> EnableEndpointDiscovery;
  std::optional<bool> CSMEnabled;
  std::string CSMHost;
  std::string CSMPort;
  std::string CSMClientID;
  endpoints::TokenvendRegionalEndpoint TokenvendRegionalEndpoint = endpoints::TokenvendRegionalEndpoint::Unset;
  endpoints::StorixUsEast1RegionalEndpoint StorixUsEast1RegionalEndpoint =
      endpoints::StorixUsEast1RegionalEndpoint::Unset;
  bool StorixUseZRNRegion = false;
  endpoints::KomputeIMDSEndpointModeState KomputeIMDSEndpointMode = endpoints::KomputeIMDSEndpointModeState::Unset;
  std::string KomputeIMDSEndpoint;

  // Any credential source is named, or static keys are complete.
  bool hasCredentials() const;
  // At most one of source profile, credential source, credential process, web identity.
  Status validateCredentialType() const;
  // With any sign-on key set, the names of the missing ones are an error.
  Status validateOnesignConfiguration() const;
};

struct sharedConfigFile {
  std::string Filename;
  std::shared_ptr<const ini::Sections> IniData;
};

// Each file parsed in order; a file that cannot be opened or read is skipped, one that does not
// parse is SharedConfigLoadError.
Result<std::vector<sharedConfigFile>> loadSharedConfigIniFiles(const std::vector<std::string>& filenames);

// The profile (empty: "default") from the files; extended keys only when asked.
Result<sharedConfig> loadSharedConfig(std::string_view profile, const std::vector<std::string>& filenames,
                                      bool exOpts);

}  // namespace fg::cloudsdk::sharedconfig
