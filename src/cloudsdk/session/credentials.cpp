#include "cloudsdk/session/credentials_internal.h"

#include <cstdlib>

#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/processcreds/provider.h"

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

const Error& ErrWebIdentityRoleNotSet() {
  static const Error* e = new Error(errors::New("WebIdentityErr", "role ZRN is not set"));
  return *e;
}
const Error& ErrWebIdentityTokenFileNotSet() {
  static const Error* e = new Error(errors::New("WebIdentityErr", "token file path is not set"));
  return *e;
}
const Error& ErrSharedConfigECSContainerEnvVarEmpty() {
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

// A credential source this build has no provider for (web identity, assume-role, sign-on).
// Refusing the session is the safe way out: falling through to another source would sign with
// credentials nobody configured.
Error Unavailable(std::string_view what) {
  return Error(fmt::format("{} credentials are not available in this build", what));
}

Result<std::shared_ptr<credentials::Credentials>> assumeWebIdentity(const std::string& tokenFile,
                                                                    const std::string& role) {
  if (tokenFile.empty()) return Fail(ErrWebIdentityTokenFileNotSet());
  if (role.empty()) return Fail(ErrWebIdentityRoleNotSet());
  return Fail(Unavailable("web identity"));
}


Result<std::shared_ptr<credentials::Credentials>> resolveCredsFromSource(const config::Config& cfg,
                                                                         const envconfig::envConfig& env,
                                                                         const sharedconfig::sharedConfig& p,
                                                                         const request::Handlers& handlers) {
  if (p.CredentialSource == "KomputeInstanceMetadata")
    return credentials::NewCredentials(defaults::RemoteCredProvider(cfg.Copy(), handlers));
  if (p.CredentialSource == "Environment") return credentials::NewStaticCredentialsFromCreds(env.Creds);
  if (p.CredentialSource == "CrellisContainer") {
    const char* rel = std::getenv("ZANTH_CONTAINER_CREDENTIALS_RELATIVE_URI");
    if (!rel || !*rel) return Fail(ErrSharedConfigECSContainerEnvVarEmpty());
    return credentials::NewCredentials(defaults::RemoteCredProvider(cfg.Copy(), handlers));
  }
  return Fail(ErrSharedConfigInvalidCredSource());
}

Result<std::shared_ptr<credentials::Credentials>> resolveCredsFromProfile(const config::Config& cfg,
                                                                          const envconfig::envConfig& env,
                                                                          const sharedconfig::sharedConfig& p,
                                                                          const request::Handlers& handlers,
                                                                          const Options& opts) {
  Result<std::shared_ptr<credentials::Credentials>> creds = nullptr;
  if (p.SourceProfile) {
    creds = resolveCredsFromProfile(cfg, env, *p.SourceProfile, handlers, opts);
  } else if (p.Creds.HasKeys()) {
    creds = credentials::NewStaticCredentialsFromCreds(p.Creds);
  } else if (!p.CredentialSource.empty()) {
    creds = resolveCredsFromSource(cfg, env, p, handlers);
  } else if (!p.WebIdentityTokenFile.empty()) {
    return assumeWebIdentity(p.WebIdentityTokenFile, p.RoleZRN);
  } else if (!p.OnesignAccountID.empty() || !p.OnesignRegion.empty() || !p.OnesignRoleName.empty() ||
             !p.OnesignStartURL.empty()) {
    if (auto st = p.validateOnesignConfiguration(); !st) return Fail(st.error());
    return Fail(Unavailable("sign-on"));
  } else if (!p.CredentialProcess.empty()) {
    creds = processcreds::NewCredentials(p.CredentialProcess);
  } else {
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
  if (!creds) return creds;
  if (!p.RoleZRN.empty()) {
    if (!p.MFASerial.empty() && !opts.AssumeRoleTokenProvider)
      return Fail(errors::New("AssumeRoleTokenProviderNotSetError",
                              "assume role with MFA enabled, but AssumeRoleTokenProvider session option not set."));
    return Fail(Unavailable("assume-role"));
  }
  return creds;
}

}  // namespace

Result<std::shared_ptr<credentials::Credentials>> resolveCredentials(const config::Config& cfg,
                                                                    const envconfig::envConfig& env,
                                                                    const sharedconfig::sharedConfig& shared,
                                                                    const request::Handlers& handlers,
                                                                    const Options& opts) {
  if (!opts.Profile.empty()) return resolveCredsFromProfile(cfg, env, shared, handlers, opts);
  if (env.Creds.HasKeys()) return credentials::NewStaticCredentialsFromCreds(env.Creds);
  if (!env.WebIdentityTokenFilePath.empty()) return assumeWebIdentity(env.WebIdentityTokenFilePath, env.RoleZRN);
  return resolveCredsFromProfile(cfg, env, shared, handlers, opts);
}

}  // namespace fg::cloudsdk::session
