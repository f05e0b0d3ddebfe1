/*
 * Builds sessions and derives client configurations from them. NewSession folds its Configs into
 * Options, NewSessionWithOptions loads the environment and lets the options override it, and
 * sessionBuilder::newSession layers defaults, the caller's Config, the environment and the shared
 * profile before it adds TLS settings, handlers and monitoring. The order counts: region and
 * endpoint resolver are settled before credentials are resolved, because the credential providers
 * copy the Config at that moment. Afterwards ClientConfig and ClientConfigNoResolveEndpoint each
 * work on a copy of the session, so overrides for one client leave the session as it was.
 */
#include "cloudsdk/session/session.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <utility>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/envconfig/envconfig.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/monitoring/monitoring.h"
#include "cloudsdk/session/credentials_internal.h"
#include "cloudsdk/sharedconfig/sharedconfig.h"
#include "commons/file.h"
#include "httpclient/httpclient.h"

namespace fg::cloudsdk::session {

using envconfig::envConfig;
using sharedconfig::sharedConfig;

// Accepts ASCII letters, digits and inner hyphens: "us-east-1" passes, while "-east", "east-",
// "a.b" and "a/b" do not. That keeps a region from adding a dot, slash or port to a host name.
// Empty is false here, so a caller that allows a missing region must test for it first.
bool ValidRegionIdentifier(std::string_view r) {
  if (r.empty()) return false;
  // Written as explicit ranges so that the result depends neither on the locale nor on the sign of
  // char.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(r.front()) || !alnum(r.back())) return false;
  for (char c : r)
    if (!alnum(c) && c != '-') return false;
  return true;
}

namespace {

// Gives the library's resolver the shared_ptr type that Config holds. The deleter does nothing
// because the object is not owned here and must not be freed when the last pointer goes.
std::shared_ptr<const endpoints::Resolver> BuiltInResolver() {
  static const std::shared_ptr<const endpoints::Resolver> r(&endpoints::DefaultResolver(),
                                                            [](const endpoints::Resolver*) {});
  return r;
}

// Answers the instance-metadata service from the override endpoint, or asks the resolver with the
// endpoint mode; every other service goes to the resolver unchanged.
std::shared_ptr<const endpoints::Resolver> wrapKomputeIMDSEndpoint(std::shared_ptr<const endpoints::Resolver> resolver,
                                                                   std::string endpoint,
                                                                   endpoints::KomputeIMDSEndpointModeState mode) {
  // The wrapper calls the resolver it replaces, so one supplied by the caller keeps answering for
  // the other services. It is captured by value and lives as long as the wrapper.
  if (!resolver) resolver = BuiltInResolver();
  return std::make_shared<endpoints::ResolverFunc>(
      [resolver, endpoint = std::move(endpoint), mode](std::string_view service, std::string_view region,
                                                        const endpoints::Options& opts) -> Result<endpoints::ResolvedEndpoint> {
        if (service == "komputemetadata") {
          if (!endpoint.empty()) {
            // The override is used as given, without adding a scheme, and the mode is ignored. The
            // signing name has to be filled in by hand because no resolver is asked.
            endpoints::ResolvedEndpoint e;
            e.URL = endpoint;
            e.SigningName = "komputemetadata";
            e.SigningRegion = std::string(region);
            return e;
          }
          // The endpoint was empty, so a mode is set: mergeConfigSrcs installs this wrapper only
          // when it has one or the other. The options are copied because the caller's are const.
          endpoints::Options o = opts;
          o.KomputeMetadataEndpointMode = mode;
          return resolver->EndpointFor(service, region, o);
        }
        return resolver->EndpointFor(service, region, opts);
      });
}

// The number of PEM certificates in the bundle that parse.
int CountPemCertificates(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying, so pem must stay unchanged
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // Blocks of other types are skipped, and reading stops at the first certificate that does not
  // parse: good, broken, good counts as 1. That is enough for the caller, which only tells zero
  // from more. Each X509 returned is owned here and freed at once.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// A CA bundle of every public root is a few hundred KiB; a certificate or key file far less.
constexpr std::size_t kMaxTLSFileBytes = 2 << 20;

// Reads the file named into the option unless the option is already set: a regular file only
// (a FIFO or device in its place would block or never end), of at most kMaxTLSFileBytes.
Status loadTLSFile(std::optional<std::string>& option, const std::string& filename, std::string_view name,
                   std::string_view code) {
  // Contents the caller put in the options win over a file name, and that file is then not even
  // opened. No name and no contents is a success that leaves the option unset.
  if (filename.empty() || option) return Ok();
  auto bytes = commons::ReadRegularFile(filename, kMaxTLSFileBytes);
  if (!bytes) return Fail(errors::New(std::string(code), fmt::format("failed to open {} file", name), bytes.error()));
  // The bytes stay in Options, which newSession later moves into the session.
  option = std::move(*bytes);
  return Ok();
}

// Installs the CA bundle and the client certificate in an HTTP client made for the session; the
// caller's client stays as it was.
Status setTLSOptions(Options& opts, config::Config& cfg, const envConfig& env, const sharedConfig& shared) {
  // The environment's bundle goes ahead of the profile's. The client certificate and key have no
  // profile setting here: they come from the options or the environment.
  std::string caBundleFile = env.CustomCABundle;
  if (caBundleFile.empty()) caBundleFile = shared.CustomCABundle;
  if (auto st = loadTLSFile(opts.CustomCABundle, caBundleFile, "custom CA bundle PEM", kErrCodeLoadCustomCABundle); !st)
    return st;
  if (auto st = loadTLSFile(opts.ClientTLSCert, env.ClientTLSCert, "custom client TLS cert", kErrCodeLoadClientTLSCert); !st)
    return st;
  if (auto st = loadTLSFile(opts.ClientTLSKey, env.ClientTLSKey, "custom client TLS key", kErrCodeLoadClientTLSCert); !st)
    return st;

  // Compared after loading, so a certificate from the options may pair with a key read from a
  // file.
  const bool haveCert = opts.ClientTLSCert.has_value(), haveKey = opts.ClientTLSKey.has_value();
  if (haveCert != haveKey)
    return Fail(errors::New(std::string(kErrCodeLoadClientTLSCert),
                            fmt::format("client TLS cert({}) and key({}) must both be provided", haveCert, haveKey)));
  // With no TLS setting at all, the HTTP client already in cfg stays in use.
  if (!opts.CustomCABundle && !haveCert) return Ok();

  httpclient::TlsOptions tls;
  if (opts.CustomCABundle) {
    if (CountPemCertificates(*opts.CustomCABundle) == 0)
      return Fail(errors::New(std::string(kErrCodeLoadCustomCABundle), "failed to load custom CA bundle PEM file"));
    tls.caPem = *opts.CustomCABundle;
  }
  if (haveCert) {
    auto key = httpclient::PemPrivateKey(*opts.ClientTLSKey);
    if (!key)
      return Fail(errors::New(std::string(kErrCodeLoadClientTLSCert), "unable to load x509 key pair from client cert",
                              key.error()));
    tls.certPem = *opts.ClientTLSCert;
    tls.key = std::move(*key);
  }
  auto made = httpclient::NewTlsConfig(tls);
  if (!made) {
    // With both a bundle and a client certificate the failure is put down to the certificate,
    // since the bundle has by then yielded at least one that parses.
    if (haveCert)
      return Fail(errors::New(std::string(kErrCodeLoadClientTLSCert), "unable to load x509 key pair from client cert",
                              made.error()));
    return Fail(errors::New(std::string(kErrCodeLoadCustomCABundle), "failed to load custom CA bundle PEM file",
                            made.error()));
  }
  // The timeout is the one thing carried over from the earlier client; its other settings do not
  // reach the new one. Without an earlier client it is zero.
  const auto timeout = cfg.HTTPClient ? cfg.HTTPClient->Timeout() : std::chrono::nanoseconds(0);
  cfg.HTTPClient = httpclient::GenerateHttpClient(std::move(*made), timeout);
  return Ok();
}

// The other fields are filled only together with Enabled; a default-made value means monitoring is
// off.
struct csmSettings {
  bool Enabled = false;
  std::string Host, Port, ClientID;
};

Result<csmSettings> loadCSMConfig(const envConfig& env, const std::vector<std::string>& files) {
  // A value in the environment settles the matter either way: an explicit false switches
  // monitoring off even when the profile enables it.
  if (env.CSMEnabled) {
    if (!*env.CSMEnabled) return csmSettings{};
    return csmSettings{true, env.CSMHost, env.CSMPort, env.CSMClientID};
  }
  auto shared = sharedconfig::loadSharedConfig("zanth_csm", files, false);
  if (!shared) {
    // A missing profile just means monitoring was not configured. Other load errors go up to
    // newSession, which logs them and carries on.
    if (sharedconfig::IsSharedConfigProfileNotExistsError(shared.error())) return csmSettings{};
    return Fail(shared.error());
  }
  if (shared->CSMEnabled && *shared->CSMEnabled)
    return csmSettings{true, shared->CSMHost, shared->CSMPort, shared->CSMClientID};
  return csmSettings{};
}

Status enableCSM(request::Handlers& handlers, const csmSettings& cfg, const std::shared_ptr<config::Logger>& logger) {
  if (logger) config::LogLine(*logger, "Enabling CSM");
  auto r = monitoring::Start(cfg.ClientID, monitoring::AddressWithDefaults(cfg.Host, cfg.Port));
  if (!r) return Fail(r.error());
  (*r)->InjectHandlers(handlers);
  return Ok();
}

// Picks the first value that is set, in order of precedence; {0, 0, 2, 1} gives 2. It works only
// for types whose zero value means unset, and returns that zero when no value is set.
template <class T>
T FirstNonZero(std::initializer_list<T> values) {
  for (T v : values)
    if (v != T{}) return v;
  return T{};
}

// Settles each field the caller left, from the environment and then the shared profile.
Status mergeConfigSrcs(config::Config& cfg, const config::Config& userCfg, const envConfig& env,
                       const sharedConfig& shared, const request::Handlers& handlers, const Options& opts) {
  // cfg already holds the caller's Config over the defaults, so a region there is kept. The
  // profile's region counts only when shared config is enabled.
  if (config::StringValue(cfg.Region).empty()) {
    if (!env.Region.empty()) {
      cfg.Region = env.Region;
    } else if (env.EnableSharedConfig && !shared.Region.empty()) {
      cfg.Region = shared.Region;
    }
  }

  // Tests whether a value is present, not whether it is true, so an explicit false from a higher
  // source stops the search.
  if (!cfg.EnableEndpointDiscovery) {
    if (env.EnableEndpointDiscovery) {
      cfg.EnableEndpointDiscovery = *env.EnableEndpointDiscovery;
    } else if (env.EnableSharedConfig && shared.EnableEndpointDiscovery) {
      cfg.EnableEndpointDiscovery = *shared.EnableEndpointDiscovery;
    }
  }

  // Starts from userCfg, not cfg, so that a value from the defaults cannot hide the environment's
  // or the profile's. Legacy closes the list and holds when nobody chose.
  cfg.TokenvendRegionalEndpoint =
      FirstNonZero<int>({userCfg.TokenvendRegionalEndpoint, static_cast<int>(env.TokenvendRegionalEndpoint),
                         static_cast<int>(shared.TokenvendRegionalEndpoint),
                         static_cast<int>(endpoints::TokenvendRegionalEndpoint::Legacy)});
  cfg.StorixMidmarchRegionalEndpoint =
      FirstNonZero<int>({userCfg.StorixMidmarchRegionalEndpoint, static_cast<int>(env.StorixUsEast1RegionalEndpoint),
                         static_cast<int>(shared.StorixUsEast1RegionalEndpoint),
                         static_cast<int>(endpoints::StorixUsEast1RegionalEndpoint::Legacy)});

  // Endpoint and mode are looked up separately, so one may come from the options and the other
  // from the profile; if both are found, the endpoint decides inside the wrapper.
  std::string imdsEndpoint = opts.KomputeIMDSEndpoint;
  if (imdsEndpoint.empty()) imdsEndpoint = env.KomputeIMDSEndpoint;
  if (imdsEndpoint.empty()) imdsEndpoint = shared.KomputeIMDSEndpoint;
  auto imdsMode = FirstNonZero<endpoints::KomputeIMDSEndpointModeState>(
      {opts.KomputeIMDSEndpointMode, env.KomputeIMDSEndpointMode, shared.KomputeIMDSEndpointMode});
  if (!imdsEndpoint.empty() || imdsMode != endpoints::KomputeIMDSEndpointModeState::Unset)
    cfg.EndpointResolver = wrapKomputeIMDSEndpoint(cfg.EndpointResolver, imdsEndpoint, imdsMode);

  // The caller's credentials stand; the daemon always gives its own.
  if (cfg.Credentials == config::AnonymousCredentials() && !userCfg.Credentials) {
    // Both tests above are needed: a caller who passes the anonymous credentials on purpose has
    // the same value in cfg as one who passed none, and only userCfg tells them apart. This step
    // comes after the region and resolver are settled because the providers copy cfg.
    auto creds = resolveCredentials(cfg, env, shared, handlers, opts);
    if (!creds) return Fail(creds.error());
    cfg.Credentials = std::move(*creds);
  }

  cfg.StorixUseZRNRegion = userCfg.StorixUseZRNRegion ? *userCfg.StorixUseZRNRegion : env.StorixUseZRNRegion;
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Session>> sessionBuilder::newSession(Options opts, const envConfig& env,
                                                            const std::vector<config::Config>& cfgs) {
  config::Config cfg = defaults::Config();
  cfg.EndpointResolver = BuiltInResolver();
  // Handlers in the options replace the default lists as a whole; the two are not merged.
  request::Handlers handlers = opts.Handlers.IsEmpty() ? defaults::Handlers() : opts.Handlers;

  // Kept apart from cfg because mergeConfigSrcs must tell what the caller set from what the
  // defaults supplied.
  config::Config userCfg;
  for (const auto& c : cfgs) userCfg.MergeIn(c);
  cfg.MergeIn(userCfg);

  std::vector<std::string> files;
  // A list from the caller replaces both default files, even when it is empty.
  if (opts.SharedConfigFiles) {
    files = *opts.SharedConfigFiles;
  } else {
    if (env.EnableSharedConfig) files.push_back(env.SharedConfigFile);
    files.push_back(env.SharedCredentialsFile);
  }
  // No name: no default file could be named (HOME unset or relative).
  std::erase_if(files, [](const std::string& f) { return f.empty(); });

  sharedConfig shared;
  if (auto loaded = sharedconfig::loadSharedConfig(env.Profile, files, env.EnableSharedConfig)) {
    shared = std::move(*loaded);
  } else {
    // Any load failure is forgiven when nobody named a profile or enabled shared config and
    // credentials are already at hand. Otherwise only a missing profile is forgiven, and the
    // session goes on with empty shared settings.
    const bool callerCreds =
        env.Profile.empty() && !env.EnableSharedConfig && (env.Creds.HasKeys() || userCfg.Credentials);
    if (!callerCreds && !sharedconfig::IsSharedConfigProfileNotExistsError(loaded.error()))
      return Fail(loaded.error());
    shared = sharedConfig{};
  }

  if (auto st = mergeConfigSrcs(cfg, userCfg, env, shared, handlers, opts); !st) return Fail(st.error());
  if (auto st = setTLSOptions(opts, cfg, env, shared); !st) return Fail(st.error());

  std::shared_ptr<Session> s(new Session());
  s->Config = std::make_shared<config::Config>(std::move(cfg));
  s->Handlers = std::move(handlers);
  s->options_ = std::move(opts);
  // Needs Config and Handlers in place, since it reads the one to change the other.
  s->initHandlers();

  auto csm = loadCSMConfig(env, files);
  if (!csm) {
    if (s->Config->Logger)
      config::LogLine(*s->Config->Logger, "ERROR: failed to load CSM configuration, " + csm.error().Message());
  } else if (csm->Enabled) {
    // Unlike a failed load, a failed start fails the session. The monitoring handlers go into the
    // session's own lists, so copies and clients made from it later carry them too.
    if (auto st = enableCSM(s->Handlers, *csm, s->Config->Logger); !st) return Fail(st.error());
  }
  return s;
}

// The lists are taken as given and initHandlers is not run here, but ClientConfig goes through
// Copy, which runs it. cfg must not be null, because Copy dereferences it.
Session sessionBuilder::minimal(std::shared_ptr<config::Config> cfg, request::Handlers handlers) {
  Session s;
  s.Config = std::move(cfg);
  s.Handlers = std::move(handlers);
  return s;
}

Result<std::shared_ptr<Session>> NewSession(const std::vector<config::Config>& cfgs) {
  Options opts;
  for (const auto& c : cfgs) opts.Config.MergeIn(c);
  return NewSessionWithOptions(std::move(opts));
}

Result<std::shared_ptr<Session>> NewSessionWithOptions(Options opts) {
  // Only an explicit enable selects the shared loader. The two state checks further down then
  // force the flag on or off; with any other state the environment's own choice stands.
  Result<envConfig> env = opts.SharedConfigState == SharedConfigEnable
                              ? envconfig::loadSharedEnvConfig()
                              : envconfig::loadEnvConfig();
  if (!env) {
    if (opts.SharedConfigState == SharedConfigEnable)
      return Fail(Error::WithCause("failed to load shared config, " + env.error().Message(), env.error()));
    return Fail(Error::WithCause("failed to load environment config, " + env.error().Message(), env.error()));
  }
  if (!opts.Profile.empty()) env->Profile = opts.Profile;
  if (opts.SharedConfigState == SharedConfigDisable) env->EnableSharedConfig = false;
  if (opts.SharedConfigState == SharedConfigEnable) env->EnableSharedConfig = true;
  // Copied out first: the order in which call arguments are initialised is not fixed, so reading
  // opts.Config in the same call that moves opts could find it emptied.
  config::Config cfg = opts.Config;
  return sessionBuilder::newSession(std::move(opts), *env, {cfg});
}

// Removing before adding leaves one validation handler however often a session is copied, and
// drops an inherited one when the Config now disables validation.
void Session::initHandlers() {
  Handlers.Validate.RemoveByName(corehandlers::kValidateParametersHandler);
  if (!config::BoolValue(Config->DisableParamValidation))
    Handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
}

// Later Configs are merged over earlier ones. The environment, the profile and the credentials are
// not resolved again: a copy keeps what the session settled on. initHandlers comes last because a
// merged Config may have changed DisableParamValidation.
Session Session::Copy(const std::vector<config::Config>& cfgs) const {
  Session s;
  s.Config = std::make_shared<config::Config>(Config->Copy());
  for (const auto& c : cfgs) s.Config->MergeIn(c);
  s.Handlers = Handlers.Copy();
  s.options_ = options_;
  s.initHandlers();
  return s;
}

namespace {

Result<endpoints::ResolvedEndpoint> resolveEndpoint(std::string_view service, const std::string& region,
                                                    const config::Config& cfg) {
  // A region goes into the endpoint's host name and the signing scope: refuse anything that
  // is not a region identifier before either is built from it.
  if (!region.empty() && !ValidRegionIdentifier(region)) return Fail("invalid region identifier format provided");
  endpoints::ResolvedEndpoint e;
  // An endpoint set in the Config bypasses the resolver, so the partition and signing name stay
  // empty and only the URL and signing region are filled. An empty region passes the check above
  // and is left to the resolver.
  if (const std::string ep = config::StringValue(cfg.Endpoint); !ep.empty()) {
    e.URL = endpoints::AddScheme(ep, config::BoolValue(cfg.DisableSSL));
    e.SigningRegion = region;
    return e;
  }
  endpoints::Options o;
  o.DisableSSL = config::BoolValue(cfg.DisableSSL);
  o.UseDualStack = config::BoolValue(cfg.UseDualStack);
  o.TokenvendRegionalEndpoint = static_cast<endpoints::TokenvendRegionalEndpoint>(cfg.TokenvendRegionalEndpoint);
  o.StorixUsEast1RegionalEndpoint =
      static_cast<endpoints::StorixUsEast1RegionalEndpoint>(cfg.StorixMidmarchRegionalEndpoint);
  o.ResolveUnknownService = true;
  // The Config of a bare session may hold no resolver, so the library's own stands in.
  const endpoints::Resolver& r = cfg.EndpointResolver ? *cfg.EndpointResolver : endpoints::DefaultResolver();
  return r.EndpointFor(service, region, o);
}

}  // namespace

client::Config Session::ClientConfig(std::string_view serviceName, const std::vector<config::Config>& cfgs) {
  // Works on a copy, so neither the overrides nor the error handler added below reach the session.
  Session s = Copy(cfgs);
  const std::string region = config::StringValue(s.Config->Region);
  client::Config out;
  auto resolved = resolveEndpoint(serviceName, region, *s.Config);
  if (!resolved) {
    // The client is made; its requests fail in validation unless an endpoint was set later.
    // First in the list, so the cause is reported rather than the missing endpoint it leaves.
    Error err = resolved.error();
    // The error is captured by value because the handler runs long after this call has returned.
    // It looks at the endpoint at request time, which lets one set on the client in the meantime
    // succeed.
    s.Handlers.Validate.PushFrontNamed({"__anonymous", [err](request::Request& r) {
                                          if (r.ClientInfo.Endpoint.empty()) r.Error = err;
                                        }});
  } else {
    out.PartitionID = resolved->PartitionID;
    out.Endpoint = resolved->URL;
    out.SigningRegion = resolved->SigningRegion;
    out.SigningName = resolved->SigningName;
    out.SigningNameDerived = resolved->SigningNameDerived;
  }
  out.Config = s.Config;
  out.Handlers = std::move(s.Handlers);
  return out;
}

// For clients that find their endpoint themselves: no resolver is asked. Without an endpoint in
// the Config, both Endpoint and SigningRegion stay empty, and no handler is added to report it.
client::Config Session::ClientConfigNoResolveEndpoint(const std::vector<config::Config>& cfgs) const {
  Session s = Copy(cfgs);
  const std::string region = config::StringValue(s.Config->Region);
  client::Config out;
  if (const std::string ep = config::StringValue(s.Config->Endpoint); !ep.empty()) {
    out.Endpoint = endpoints::AddScheme(ep, config::BoolValue(s.Config->DisableSSL));
    out.SigningRegion = region;
  }
  out.Config = s.Config;
  out.Handlers = std::move(s.Handlers);
  return out;
}

}  // namespace fg::cloudsdk::session
