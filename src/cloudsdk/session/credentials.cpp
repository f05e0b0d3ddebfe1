/*
 * Picks the source of a session's credentials and hands it back inside a credential cache.
 * resolveCredentials ranks the places to look, and resolveCredsFromProfile does the work for a
 * profile: it follows source profiles inward by recursion, makes a provider for the innermost
 * source, then wraps one role assumption around it for each profile with a role on the way out.
 * Clients that a provider needs are made from copies of the caller's Config, so what one step
 * changes (region, credentials) does not show in another. Bad settings come back as errors at once
 * instead of leading to the next source.
 */
#include "cloudsdk/session/credentials_internal.h"

#include <chrono>
#include <cstdlib>

#include "cloudsdk/credentials/signon/provider.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/processcreds/provider.h"
#include "cloudsdk/rolecredentials/providers.h"
#include "cloudsdk/signer/signer.h"

namespace fg::cloudsdk::session {
namespace {

// A member of the fallback chain that says why its source gave nothing; always expired, so the
// chain asks again.
class credProviderError final : public credentials::Provider {
 public:
  explicit credProviderError(Error err) : err_(std::move(err)) {}
  Result<credentials::Value> Retrieve() override { return Fail(err_); }
  bool IsExpired() override { return true; }

 private:
  Error err_;
};

// The four error accessors from here on build their value on first use and leave it allocated for
// the life of the process, so the reference returned stays valid even while other statics are
// being destroyed.
const Error& ErrWebIdentityRoleNotSet() {
  static const Error* e = new Error(errors::New("WebIdentityErr", "role ZRN is not set"));
  return *e;
}
const Error& ErrWebIdentityTokenFileNotSet() {
  static const Error* e = new Error(errors::New("WebIdentityErr", "token file path is not set"));
  return *e;
}
const Error& ErrSharedConfigCrellisContainerEnvVarEmpty() {
  static const Error* e = new Error(errors::New(
      "SharedConfigErr",
      "CrellisContainer was specified as the credential_source, but 'ZANTH_CONTAINER_CREDENTIALS_RELATIVE_URI' was "
      "not set"));
  return *e;
}
const Error& ErrSharedConfigInvalidCredSource() {
  static const Error* e = new Error(errors::New(
      "SharedConfigErr", "credential source values must be CrellisContainer, KomputeInstanceMetadata, or Environment"));
  return *e;
}

// The token and sign-on clients are made from a bare session over cfg; they copy what they need
// when made, so the session need not outlive this call.
Session providerSession(config::Config cfg, const request::Handlers& handlers) {
  // The handler lists are copied, so the bare session has lists of its own; the Config was already
  // passed by value and is moved in.
  return sessionBuilder::minimal(std::make_shared<config::Config>(std::move(cfg)), handlers.Copy());
}

Result<std::shared_ptr<credentials::Credentials>> assumeWebIdentity(const config::Config& cfg,
                                                                    const request::Handlers& handlers,
                                                                    const std::string& tokenFile,
                                                                    const std::string& role,
                                                                    const std::string& roleSessionName) {
  if (tokenFile.empty()) return Fail(ErrWebIdentityTokenFileNotSet());
  // A token file without a role is an error, not a reason to try another source:
  // resolveCredentials and resolveCredsFromProfile both return this result directly.
  if (role.empty()) return Fail(ErrWebIdentityRoleNotSet());
  Session s = providerSession(cfg.Copy(), handlers);
  return rolecredentials::NewWebIdentityCredentials(s, signer::SignRequestHandler(), role, roleSessionName,
                                                    tokenFile);
}

// cfg already carries the source credentials the role is assumed with.
Result<std::shared_ptr<credentials::Credentials>> credsFromAssumeRole(config::Config cfg,
                                                                      const request::Handlers& handlers,
                                                                      const sharedconfig::sharedConfig& p,
                                                                      const Options& opts) {
  // Checked while the session is made, so a missing code source shows here and not at the first
  // retrieval, when a request is waiting to be signed.
  if (!p.MFASerial.empty() && !opts.AssumeRoleTokenProvider)
    return Fail(errors::New("AssumeRoleTokenProviderNotSetError",
                            "assume role with MFA enabled, but AssumeRoleTokenProvider session option not set."));
  // A profile's duration counts only from 16 whole minutes on; below that the provider's default
  // stands unless the options name one.
  commons::Duration duration{0};
  // The cast drops seconds: 959 s becomes 15 minutes, fails the test and leaves duration at zero,
  // while 960 s becomes 16 and is used in full. A duration in the options skips this test and is
  // taken as it is, however short.
  if (opts.AssumeRoleDuration == commons::Duration{0} && p.AssumeRoleDuration &&
      std::chrono::duration_cast<std::chrono::minutes>(*p.AssumeRoleDuration).count() > 15) {
    duration = *p.AssumeRoleDuration;
  } else if (opts.AssumeRoleDuration != commons::Duration{0}) {
    duration = opts.AssumeRoleDuration;
  }
  rolecredentials::AssumeRoleOption setOptions = [sessionName = p.RoleSessionName, duration,
                                                  externalID = p.ExternalID, serial = p.MFASerial,
                                                  tokens = opts.AssumeRoleTokenProvider](
                                                     rolecredentials::AssumeRoleProvider& r) {
    // May be empty; the provider then generates a name at its first retrieval.
    r.RoleSessionName = sessionName;
    // The provider already holds DefaultRoleDuration when this option runs, so a zero must not be
    // written over it.
    if (duration != commons::Duration{0}) r.Duration = duration;
    if (!externalID.empty()) r.ExternalID = externalID;
    if (!serial.empty()) {
      r.SerialNumber = serial;
      // Not empty here: the check at the top has refused a serial number without a token provider.
      r.TokenProvider = tokens;
    }
  };
  Session s = providerSession(std::move(cfg), handlers);
  return rolecredentials::NewCredentials(s, signer::SignRequestHandler(), p.RoleZRN, {setOptions});
}

Result<std::shared_ptr<credentials::Credentials>> resolveOnesignCredentials(const config::Config& cfg,
                                                                            const sharedconfig::sharedConfig& p,
                                                                            const request::Handlers& handlers) {
  // The caller comes here as soon as one of the four sign-on settings is present, so a partly
  // filled set has to be judged before a client is made from it.
  if (auto st = p.validateOnesignConfiguration(); !st) return Fail(st.error());
  config::Config onesignCfg = cfg.Copy();
  // The sign-on region may differ from the session's. It is set on a copy, so a role assumed on
  // top of these credentials still uses the region in cfg.
  onesignCfg.Region = p.OnesignRegion;
  Session s = providerSession(std::move(onesignCfg), handlers);
  return credentials::signon::NewCredentials(s, p.OnesignAccountID, p.OnesignRoleName, p.OnesignStartURL);
}

Result<std::shared_ptr<credentials::Credentials>> resolveCredsFromSource(const config::Config& cfg,
                                                                         const envconfig::envConfig& env,
                                                                         const sharedconfig::sharedConfig& p,
                                                                         const request::Handlers& handlers) {
  // The names are compared exactly, including case; any other spelling ends in the error at the
  // bottom.
  if (p.CredentialSource == "KomputeInstanceMetadata")
    return credentials::NewCredentials(defaults::RemoteCredProvider(cfg.Copy(), handlers));
  if (p.CredentialSource == "Environment") return credentials::NewStaticCredentialsFromCreds(env.Creds);
  if (p.CredentialSource == "CrellisContainer") {
    const char* rel = std::getenv("ZANTH_CONTAINER_CREDENTIALS_RELATIVE_URI");
    // The provider comes from the same call as for KomputeInstanceMetadata, so this check is what
    // ties the choice to the container. An unset variable and an empty one count alike.
    if (!rel || !*rel) return Fail(ErrSharedConfigCrellisContainerEnvVarEmpty());
    return credentials::NewCredentials(defaults::RemoteCredProvider(cfg.Copy(), handlers));
  }
  return Fail(ErrSharedConfigInvalidCredSource());
}

Result<std::shared_ptr<credentials::Credentials>> resolveCredsFromProfile(const config::Config& cfg,
                                                                          const envconfig::envConfig& env,
                                                                          const sharedconfig::sharedConfig& p,
                                                                          const request::Handlers& handlers,
                                                                          const Options& opts) {
  // Starts as a success holding a null pointer; each branch below either replaces it or returns.
  Result<std::shared_ptr<credentials::Credentials>> creds = nullptr;
  if (p.SourceProfile) {
    // Example: A has a role and source B, B has a role and source C, C has keys. The calls reach C
    // first and give its static keys, B's role is assumed with those, and A's role with B's
    // credentials. The recursion ends where SourceProfile is null, so the chain must have no
    // cycle. A source profile also wins over keys in the same profile, and the same opts apply at
    // every level.
    creds = resolveCredsFromProfile(cfg, env, *p.SourceProfile, handlers, opts);
  } else if (p.Creds.HasKeys()) {
    creds = credentials::NewStaticCredentialsFromCreds(p.Creds);
  } else if (!p.CredentialSource.empty()) {
    creds = resolveCredsFromSource(cfg, env, p, handlers);
  } else if (!p.WebIdentityTokenFile.empty()) {
    // Returns instead of setting creds: this provider already assumes p.RoleZRN, and falling
    // through would assume the same role a second time with its result.
    return assumeWebIdentity(cfg, handlers, p.WebIdentityTokenFile, p.RoleZRN, p.RoleSessionName);
  } else if (!p.OnesignAccountID.empty() || !p.OnesignRegion.empty() || !p.OnesignRoleName.empty() ||
             !p.OnesignStartURL.empty()) {
    creds = resolveOnesignCredentials(cfg, p, handlers);
  } else if (!p.CredentialProcess.empty()) {
    creds = processcreds::NewCredentials(p.CredentialProcess);
  } else {
    // The last resort when the profile names no source. The first two members only record why the
    // environment and the profile gave nothing, so credentials can come from the remote provider
    // alone.
    creds = credentials::NewCredentials(std::make_shared<credentials::ChainProvider>(
        std::vector<std::shared_ptr<credentials::Provider>>{
            std::make_shared<credProviderError>(
                errors::New("EnvAccessKeyNotFound", "failed to find credentials in the environment.")),
            std::make_shared<credProviderError>(
                errors::New("SharedCredsLoad", fmt::format("failed to load profile, {}.", env.Profile))),
            defaults::RemoteCredProvider(cfg.Copy(), handlers),
        },
        config::BoolValue(cfg.CredentialsChainVerboseErrors)));
  }
  // A failure at an inner level ends the whole chain here; no role is tried without its source.
  if (!creds) return creds;
  if (p.RoleZRN.empty()) return creds;
  config::Config roleCfg = cfg.Copy();
  // The call that assumes the role is signed with the source credentials, so they go into a copy
  // of the Config made for that one client.
  roleCfg.Credentials = std::move(*creds);
  return credsFromAssumeRole(std::move(roleCfg), handlers, p, opts);
}

}  // namespace

Result<std::shared_ptr<credentials::Credentials>> resolveCredentials(const config::Config& cfg,
                                                                    const envconfig::envConfig& env,
                                                                    const sharedconfig::sharedConfig& shared,
                                                                    const request::Handlers& handlers,
                                                                    const Options& opts) {
  // A profile named in the options goes ahead of keys in the environment. One named by the
  // environment alone does not: it is reached through the last line, when the environment has
  // neither keys nor a token file.
  if (!opts.Profile.empty()) return resolveCredsFromProfile(cfg, env, shared, handlers, opts);
  if (env.Creds.HasKeys()) return credentials::NewStaticCredentialsFromCreds(env.Creds);
  if (!env.WebIdentityTokenFilePath.empty())
    return assumeWebIdentity(cfg, handlers, env.WebIdentityTokenFilePath, env.RoleZRN, env.RoleSessionName);
  return resolveCredsFromProfile(cfg, env, shared, handlers, opts);
}

}  // namespace fg::cloudsdk::session
