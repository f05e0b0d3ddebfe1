/*
 * Parses a list of INI files and folds one profile out of them into a sharedConfig, then follows
 * its source_profile links into a chain of further records, each owned by the one before.
 * loadSharedConfig drives the load: loadSharedConfigIniFiles parses, setFromIniFiles walks the
 * chain, setProfileFromIniFiles merges and checks one profile, and setFromIniFile lays one file's
 * section over the record. The parsed files and the set of profile names already visited are
 * shared by the whole walk. Merging must finish before the checks run, because a role and its
 * credential source may come from different files.
 */
#include "cloudsdk/sharedconfig/sharedconfig.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/ini/ini.h"
#include "commons/quote.h"

namespace fg::cloudsdk::sharedconfig {
namespace {

// Keys of a profile.
constexpr std::string_view accessKeyIDKey = "zanth_access_key_id";
constexpr std::string_view secretAccessKey = "zanth_secret_access_key";
constexpr std::string_view sessionTokenKey = "zanth_session_token";
constexpr std::string_view roleZRNKey = "role_zrn";
constexpr std::string_view sourceProfileKey = "source_profile";
constexpr std::string_view credentialSourceKey = "credential_source";
constexpr std::string_view externalIDKey = "external_id";
constexpr std::string_view mfaSerialKey = "mfa_serial";
constexpr std::string_view roleSessionNameKey = "role_session_name";
constexpr std::string_view roleDurationSecondsKey = "duration_seconds";
constexpr std::string_view onesignAccountIDKey = "onesign_account_id";
constexpr std::string_view onesignRegionKey = "onesign_region";
constexpr std::string_view onesignRoleNameKey = "onesign_role_name";
constexpr std::string_view onesignStartURL = "onesign_start_url";
constexpr std::string_view regionKey = "region";
constexpr std::string_view customCABundleKey = "ca_bundle";
constexpr std::string_view enableEndpointDiscoveryKey = "endpoint_discovery_enabled";
constexpr std::string_view csmEnabledKey = "csm_enabled";
constexpr std::string_view csmHostKey = "csm_host";
constexpr std::string_view csmPortKey = "csm_port";
constexpr std::string_view csmClientIDKey = "csm_client_id";
constexpr std::string_view credentialProcessKey = "credential_process";
constexpr std::string_view webIdentityTokenFileKey = "web_identity_token_file";
constexpr std::string_view tokenvendRegionalEndpointSharedKey = "tokenvend_regional_endpoints";
constexpr std::string_view storixUSEast1RegionalSharedKey = "storix_us_east_1_regional_endpoint";
constexpr std::string_view storixUseZRNRegionKey = "storix_use_zrn_region";
constexpr std::string_view komputeMetadataServiceEndpointModeKey = "kompute_metadata_service_endpoint_mode";
constexpr std::string_view komputeMetadataServiceEndpointKey = "kompute_metadata_service_endpoint";

constexpr std::string_view kDefaultProfile = "default";

// An empty home gives an empty name rather than a relative one. The slash is added only when
// needed: HOME "/home/u" gives "/home/u/.zanth/config", while "/" gives "/.zanth/config".
std::string HomeJoin(std::string_view file) {
  const std::string home = UserHomeDir();
  if (home.empty()) return {};
  std::string out = home;
  if (out.back() != '/') out += '/';
  out += ".zanth/";
  out += file;
  return out;
}

// Presence decides, not content: a key that is there but empty wipes what an earlier file set, and
// an absent key leaves it alone. The merging of files rests on this.
void updateString(std::string& dst, const ini::Section& s, std::string_view key) {
  if (s.Has(key)) dst = s.String(key);
}
void updateBool(bool& dst, const ini::Section& s, std::string_view key) {
  if (s.Has(key)) dst = s.Bool(key);
}
// The seconds clamped to what a duration holds (a negative count is no duration: 0, as an
// unreadable one), so that no file's number overflows the arithmetic.
std::chrono::nanoseconds roleDuration(std::int64_t seconds) {
  // With a 64-bit nanosecond count this is 9223372036 seconds.
  constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  // The clamp has to come before the conversion on return, which multiplies by 1000000000. So 900
  // stays 900 seconds, -5 becomes 0, and a count above the limit becomes the limit.
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kMaxSeconds));
}

// A credential command is run as this user, and other keys send this user's credentials and
// data somewhere or decide what is trusted: such a key is taken only from a file that no other
// user could have written (owned by this user or root, not writable by group or others), as
// tools that run commands from a user's configuration do. Judged on the file as it was read.
Status checkOwnFile(const sharedConfigFile& file, std::string_view key, std::string_view profile) {
  // Untrusted is a text: empty lets the key through, otherwise it becomes the reason at the end of
  // the error message.
  if (file.IniData->Untrusted.empty()) return Ok();
  return Fail(errors::New(std::string(kSharedConfigUnsafeFileError),
                          fmt::format("{} of profile {} refused: {}", key, commons::Quote(profile),
                                      file.IniData->Untrusted)));
}

// The keys that only a file of this user's own may set, as credential_process: each chooses
// where this user's credentials, requests or monitoring records go, or what is trusted on the
// way. Present at all, even empty (an empty one undoes a setting of an earlier file); the
// extended ones count only where extended keys are read.
struct GuardedKey {
  std::string_view key;
  bool extended;
};
// Each extended flag has to match the place where setFromIniFile reads the key: true inside its
// exOpts block, false outside. A key that is read there but not listed here, such as region, is
// accepted from every file that parses. The order only decides which key the error names when
// several are present.
constexpr GuardedKey kOwnFileKeys[] = {
    {roleZRNKey, true},
    {externalIDKey, true},
    {mfaSerialKey, true},
    {roleSessionNameKey, true},
    {sourceProfileKey, true},
    {credentialSourceKey, true},
    {customCABundleKey, true},
    {roleDurationSecondsKey, true},
    {tokenvendRegionalEndpointSharedKey, true},
    {storixUSEast1RegionalSharedKey, true},
    {onesignAccountIDKey, true},
    {onesignRegionKey, true},
    {onesignRoleNameKey, true},
    {onesignStartURL, true},
    {komputeMetadataServiceEndpointModeKey, true},
    {komputeMetadataServiceEndpointKey, true},
    {webIdentityTokenFileKey, false},
    {accessKeyIDKey, false},
    {secretAccessKey, false},
    {sessionTokenKey, false},
    {enableEndpointDiscoveryKey, false},
    {csmEnabledKey, false},
    {csmHostKey, false},
    {csmPortKey, false},
};

// One guarded key is enough to fail the whole load, not just to drop that key: the caller skips a
// file only for the profile-not-exists error and passes this one up.
Status checkOwnFileKeys(const sharedConfigFile& file, const ini::Section& s, std::string_view profile, bool exOpts) {
  if (file.IniData->Untrusted.empty()) return Ok();
  // A command only when there is one: an empty value runs nothing.
  if (!s.String(credentialProcessKey).empty()) return checkOwnFile(file, credentialProcessKey, profile);
  for (const GuardedKey& g : kOwnFileKeys) {
    // Without exOpts an extended key such as role_zrn is passed over instead of refused, since
    // setFromIniFile will not read it either.
    if ((exOpts || !g.extended) && s.Has(g.key)) return checkOwnFile(file, g.key, profile);
  }
  return Ok();
}

// Keeps three states apart: no value when no file has the key, else true or false as the last file
// that has it says.
void updateBoolPtr(std::optional<bool>& dst, const ini::Section& s, std::string_view key) {
  if (s.Has(key)) dst = s.Bool(key);
}

// Lays one file's section over what earlier files left in cfg. A failure can leave cfg half
// updated, so a caller must not use it after an error other than the profile-not-exists one, which
// is returned before anything is written.
Status setFromIniFile(sharedConfig& cfg, std::string_view profile, const sharedConfigFile& file, bool exOpts) {
  const ini::Section* section = file.IniData->GetSection(profile);
  // The bare name wins. For "dev", a file with both [dev] and [profile dev] has only [dev] read;
  // the two sections are not merged.
  if (!section) section = file.IniData->GetSection("profile " + std::string(profile));
  if (!section) return Fail(SharedConfigProfileNotExistsError(profile));
  const ini::Section& s = *section;
  // Has to run before the first field is written, so that no value of a refused section reaches
  // cfg.
  if (auto st = checkOwnFileKeys(file, s, profile, exOpts); !st) return st;

  if (exOpts) {
    updateString(cfg.RoleZRN, s, roleZRNKey);
    updateString(cfg.ExternalID, s, externalIDKey);
    updateString(cfg.MFASerial, s, mfaSerialKey);
    updateString(cfg.RoleSessionName, s, roleSessionNameKey);
    updateString(cfg.SourceProfileName, s, sourceProfileKey);
    updateString(cfg.CredentialSource, s, credentialSourceKey);
    updateString(cfg.Region, s, regionKey);
    updateString(cfg.CustomCABundle, s, customCABundleKey);
    // A present key sets the optional even when the result is 0, so "given as 0" stays distinct
    // from "not given".
    if (s.Has(roleDurationSecondsKey)) cfg.AssumeRoleDuration = roleDuration(s.Int(roleDurationSecondsKey));
    // Tested by value, unlike the updateString keys: an empty entry here keeps the setting of an
    // earlier file. A text the parser rejects fails the load with the key and file name in the
    // message.
    if (const std::string v = s.String(tokenvendRegionalEndpointSharedKey); !v.empty()) {
      auto r = endpoints::GetTokenvendRegionalEndpoint(v);
      if (!r)
        return Fail(Error::Format("failed to load {} from shared config, {}, {}", tokenvendRegionalEndpointSharedKey,
                                  file.Filename, r.error().Message()));
      cfg.TokenvendRegionalEndpoint = *r;
    }
    if (const std::string v = s.String(storixUSEast1RegionalSharedKey); !v.empty()) {
      auto r = endpoints::GetStorixUsEast1RegionalEndpoint(v);
      if (!r)
        return Fail(Error::Format("failed to load {} from shared config, {}, {}", storixUSEast1RegionalSharedKey,
                                  file.Filename, r.error().Message()));
      cfg.StorixUsEast1RegionalEndpoint = *r;
    }
    updateString(cfg.OnesignAccountID, s, onesignAccountIDKey);
    updateString(cfg.OnesignRegion, s, onesignRegionKey);
    updateString(cfg.OnesignRoleName, s, onesignRoleNameKey);
    updateString(cfg.OnesignStartURL, s, onesignStartURL);
    // Tested by presence, so an empty value also goes through SetFromString. The local mode is
    // stored only after that succeeds.
    if (s.Has(komputeMetadataServiceEndpointModeKey)) {
      endpoints::KomputeIMDSEndpointModeState mode = endpoints::KomputeIMDSEndpointModeState::Unset;
      if (auto st = endpoints::SetFromString(mode, s.String(komputeMetadataServiceEndpointModeKey)); !st)
        return Fail(Error::Format("failed to load {} from shared config, {}, {}", komputeMetadataServiceEndpointModeKey,
                                  file.Filename, st.error().Message()));
      cfg.KomputeIMDSEndpointMode = mode;
    }
    updateString(cfg.KomputeIMDSEndpoint, s, komputeMetadataServiceEndpointKey);
  }

  updateString(cfg.CredentialProcess, s, credentialProcessKey);
  updateString(cfg.WebIdentityTokenFile, s, webIdentityTokenFileKey);

  // The three static keys are taken as one set from one section and replace the earlier set only
  // when HasKeys accepts them. A file that holds just an access key ID therefore leaves an earlier
  // file's full set in place, and an ID is not paired with a secret from another file. A later
  // full set without a session token also drops the earlier token.
  credentials::Value creds{s.String(accessKeyIDKey), s.String(secretAccessKey), s.String(sessionTokenKey), {}};
  if (creds.HasKeys()) {
    creds.ProviderName = "SharedConfigCredentials: " + file.Filename;
    cfg.Creds = std::move(creds);
  }

  updateBoolPtr(cfg.EnableEndpointDiscovery, s, enableEndpointDiscoveryKey);
  updateBoolPtr(cfg.CSMEnabled, s, csmEnabledKey);
  updateString(cfg.CSMHost, s, csmHostKey);
  updateString(cfg.CSMPort, s, csmPortKey);
  updateString(cfg.CSMClientID, s, csmClientIDKey);
  updateBool(cfg.StorixUseZRNRegion, s, storixUseZRNRegionKey);
  return Ok();
}

// Emptying SourceProfileName is also what stops the loop in setFromIniFiles, so a chain that
// returns to a profile ends there.
void clearAssumeRoleOptions(sharedConfig& cfg) {
  cfg.RoleZRN.clear();
  cfg.ExternalID.clear();
  cfg.MFASerial.clear();
  cfg.RoleSessionName.clear();
  cfg.SourceProfileName.clear();
}

// RoleZRN and SourceProfileName stay, because the role is still taken on, with credentials that
// come from the source profile.
void clearCredentialOptions(sharedConfig& cfg) {
  cfg.CredentialSource.clear();
  cfg.CredentialProcess.clear();
  cfg.WebIdentityTokenFile.clear();
  cfg.Creds = {};
  cfg.OnesignAccountID.clear();
  cfg.OnesignRegion.clear();
  cfg.OnesignRoleName.clear();
  cfg.OnesignStartURL.clear();
}

// The first match names the type in the error: source_profile, then credential_source, then
// web_identity_token_file. A role_zrn alone passes, and so does credential_process without a role.
Status validateCredentialsRequireZRN(const sharedConfig& cfg, std::string_view profile) {
  std::string_view kind;
  if (!cfg.SourceProfileName.empty()) {
    kind = sourceProfileKey;
  } else if (!cfg.CredentialSource.empty()) {
    kind = credentialSourceKey;
  } else if (!cfg.WebIdentityTokenFile.empty()) {
    kind = webIdentityTokenFileKey;
  }
  if (!kind.empty() && cfg.RoleZRN.empty()) return Fail(CredentialRequiresZRNError(kind, profile));
  return Ok();
}

// One profile from every file, checked; its source profile is named but not yet read.
Status setProfileFromIniFiles(sharedConfig& cfg, std::set<std::string>& seen, std::string_view profile,
                              const std::vector<sharedConfigFile>& files, bool exOpts) {
  // Kept in the record because the chain-length error reports the profile at which the walk
  // stopped.
  cfg.Profile = std::string(profile);
  std::optional<Error> notExists;
  std::size_t missing = 0;
  for (const auto& f : files) {
    if (auto st = setFromIniFile(cfg, profile, f, exOpts); !st) {
      // A profile may live in only some of the files, so its absence from one is counted, not
      // returned.
      if (IsSharedConfigProfileNotExistsError(st.error())) {
        notExists = st.error();
        ++missing;
        continue;
      }
      return st;
    }
  }
  // Fails only when every file lacks the profile. With no files at all the load goes on and yields
  // a record holding little more than the profile name. The size test also guarantees that
  // notExists is set when it is dereferenced.
  if (!files.empty() && missing == files.size()) return Fail(*notExists);

  if (seen.contains(std::string(profile))) {
    // A source-profile chain came back here: use the profile's own keys only.
    clearAssumeRoleOptions(cfg);
  } else if (auto st = validateCredentialsRequireZRN(cfg, profile); !st) {
    return st;
  }
  // Recorded after the test above, so a first visit keeps its role settings. If a names b and b
  // names a, the walk reads a, b and a again; the third record loses its source_profile and
  // supplies a's own keys.
  seen.insert(std::string(profile));

  // Has to precede the clearing below, which would hide a clash between source_profile and another
  // credential type.
  if (auto st = cfg.validateCredentialType(); !st) return st;
  // Static keys beside a source_profile are no clash, but they are dropped here in favour of the
  // source's credentials.
  if (!cfg.SourceProfileName.empty()) clearCredentialOptions(cfg);
  return Ok();
}

// The profile and, link by link, the chain of its source profiles. The chain is walked in a loop,
// not by recursion, and ends at kMaxSourceProfileLinks: a file of many profiles that name each
// other in turn must not run a thread out of stack.
Status setFromIniFiles(sharedConfig& cfg, std::string_view profile, const std::vector<sharedConfigFile>& files,
                       bool exOpts) {
  std::set<std::string> seen;
  if (auto st = setProfileFromIniFiles(cfg, seen, profile, files, exOpts); !st) return st;
  sharedConfig* cur = &cfg;
  // links counts the links already made: 32 are allowed, and a profile that would need a 33rd
  // fails before that source is read.
  for (std::size_t links = 0; !cur->SourceProfileName.empty(); ++links) {
    if (links == kMaxSourceProfileLinks) {
      return Fail(Error::Format("profile {}: the chain of source profiles is longer than {} links (at profile {})",
                                commons::Quote(profile), kMaxSourceProfileLinks, commons::Quote(cur->Profile)));
    }
    // Each link starts from an empty record, so nothing such as a region is inherited from the
    // profile that names it.
    auto src = std::make_shared<sharedConfig>();
    if (auto st = setProfileFromIniFiles(*src, seen, cur->SourceProfileName, files, exOpts); !st) {
      // A missing source profile is reported as a role error naming both the role and the source;
      // other errors pass through unchanged.
      if (IsSharedConfigProfileNotExistsError(st.error()))
        return Fail(SharedConfigAssumeRoleError(cur->RoleZRN, cur->SourceProfileName));
      return st;
    }
    // A source that itself names a source profile counts as having credentials, so middle links
    // pass and the next turn of the loop checks what they point to.
    if (!src->hasCredentials()) return Fail(SharedConfigAssumeRoleError(cur->RoleZRN, cur->SourceProfileName));
    cur->SourceProfile = std::move(src);
    // Read back from the owner because src is empty after the move. The record itself does not
    // move, so cur stays valid while the chain grows.
    cur = cur->SourceProfile.get();
  }
  return Ok();
}

}  // namespace

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return home;
}

std::string SharedCredentialsFilename() { return HomeJoin("credentials"); }
std::string SharedConfigFilename() { return HomeJoin("config"); }

Error SharedConfigLoadError(std::string_view filename, const Error& err) {
  return errors::New(std::string(kSharedConfigLoadError), fmt::format("failed to load config file, {}", filename), err);
}
Error SharedConfigProfileNotExistsError(std::string_view profile) {
  return errors::New(std::string(kSharedConfigProfileNotExistsError), fmt::format("failed to get profile, {}", profile));
}
Error SharedConfigAssumeRoleError(std::string_view roleZRN, std::string_view sourceProfile) {
  return errors::New(std::string(kSharedConfigAssumeRoleError),
                     fmt::format("failed to load assume role for {}, source profile {} has no shared credentials",
                                 roleZRN, sourceProfile));
}
Error CredentialRequiresZRNError(std::string_view type, std::string_view profile) {
  return errors::New(std::string(kCredentialRequiresZRNError),
                     fmt::format("credential type {} requires role_zrn, profile {}", type, profile));
}
// Built on the first call and never destroyed, so the reference stays valid even while other
// statics are torn down at exit.
const Error& ErrSharedConfigSourceCollision() {
  static const Error* e = new Error(errors::New(
      std::string(kSharedConfigErr),
      "only one credential type may be specified per profile: source profile, credential source, credential "
      "process, web identity token, or onesign"));
  return *e;
}
// Goes by the error code, not the message. The merge and the chain walk both depend on it to tell
// an absent profile from a real failure.
bool IsSharedConfigProfileNotExistsError(const Error& err) {
  return errors::Code(err) == kSharedConfigProfileNotExistsError;
}

// One sign-on key is enough here, even if the set is incomplete, while static keys count only when
// HasKeys holds. A role_zrn alone does not count.
bool sharedConfig::hasCredentials() const {
  return !SourceProfileName.empty() || !CredentialSource.empty() || !CredentialProcess.empty() ||
         !WebIdentityTokenFile.empty() || !OnesignAccountID.empty() || !OnesignRegion.empty() ||
         !OnesignRoleName.empty() || !OnesignStartURL.empty() || Creds.HasKeys();
}

Status sharedConfig::validateCredentialType() const {
  // Each non-empty field adds 1: source_profile with web_identity_token_file gives 2 and fails.
  // Static keys are not counted.
  int n = !SourceProfileName.empty() + !CredentialSource.empty() + !CredentialProcess.empty() +
          !WebIdentityTokenFile.empty();
  if (n > 1) return Fail(ErrSharedConfigSourceCollision());
  return Ok();
}

Status sharedConfig::validateOnesignConfiguration() const {
  if (OnesignAccountID.empty() && OnesignRegion.empty() && OnesignRoleName.empty() && OnesignStartURL.empty())
    return Ok();
  // Collects all missing keys so that one error names them together: with only the account ID and
  // region set, it reads "onesign_role_name, onesign_start_url".
  std::string missing;
  auto add = [&](const std::string& v, std::string_view key) {
    if (!v.empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += key;
  };
  add(OnesignAccountID, onesignAccountIDKey);
  add(OnesignRegion, onesignRegionKey);
  add(OnesignRoleName, onesignRoleNameKey);
  add(OnesignStartURL, onesignStartURL);
  if (missing.empty()) return Ok();
  return Fail(Error::Format("profile {} is configured to use Onesign but is missing required configuration: {}",
                            commons::Quote(Profile), missing));
}

Result<std::vector<sharedConfigFile>> loadSharedConfigIniFiles(const std::vector<std::string>& filenames) {
  std::vector<sharedConfigFile> files;
  for (const auto& name : filenames) {
    auto sections = ini::OpenFile(name);
    if (!sections) {
      // A skipped file is left out of the list, so the count of missing profiles is later compared
      // only with files that were really parsed. The result may be empty.
      if (errors::Code(sections.error()) == ini::kErrCodeUnableToReadFile) continue;
      return Fail(SharedConfigLoadError(name, sections.error()));
    }
    files.push_back({name, std::make_shared<const ini::Sections>(std::move(*sections))});
  }
  return files;
}

Result<sharedConfig> loadSharedConfig(std::string_view profile, const std::vector<std::string>& filenames,
                                      bool exOpts) {
  if (profile.empty()) profile = kDefaultProfile;
  auto files = loadSharedConfigIniFiles(filenames);
  if (!files) return Fail(files.error());
  // Local until the whole chain has loaded, so a caller gets either a complete record or an error,
  // not a partly merged one.
  sharedConfig cfg;
  if (auto st = setFromIniFiles(cfg, profile, *files, exOpts); !st) return Fail(st.error());
  return cfg;
}

}  // namespace fg::cloudsdk::sharedconfig
