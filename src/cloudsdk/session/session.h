#pragma once
// The cloud SDK's session: the configured starting point of every service client. Making one
// merges the caller's configuration records over the SDK defaults, the process environment
// (cloudsdk/envconfig) and one profile of the shared files (cloudsdk/sharedconfig), fixes the
// handler lists every client starts from, installs a CA bundle or client certificate named by
// the environment or the profile, and switches client-side monitoring on where asked. A client
// gets its configuration through ClientConfig (the session is its ConfigProvider), e.g.
// logs::New(session).
//
// A CA bundle or client certificate goes into an HTTP client of the session's own, made for it:
// the caller's client, which other parts of the process may share, is never changed.
//
// The environment and the files are read only while NewSession runs. No lock: NewSession, Copy
// and ClientConfig run on the caller's thread; whoever owns a session must not store into its
// Config while another thread calls ClientConfig or Copy on it. Each client copies the Config
// record and handler lists when it is made, so a later change reaches only later clients.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/request/handlers.h"
#include "commons/error.h"

namespace fg::cloudsdk::session {

// Whether the shared config file is read (the credentials file always is).
enum SharedConfigStateKind : int {
  SharedConfigStateFromEnv = 0,  // ZANTH_SDK_LOAD_CONFIG decides
  SharedConfigDisable = 1,
  SharedConfigEnable = 2,
};

struct Options {
  // Merged over the defaults.
  config::Config Config;
  // When non-empty, replaces the environment's profile.
  std::string Profile;
  SharedConfigStateKind SharedConfigState = SharedConfigStateFromEnv;
  // When present (even empty), replaces the default file list.
  std::optional<std::vector<std::string>> SharedConfigFiles;
  // Source of multi-factor codes for assume-role.
  std::function<Result<std::string>()> AssumeRoleTokenProvider;
  // Assume-role duration; 0: not set.
  std::chrono::nanoseconds AssumeRoleDuration{0};
  // PEM texts: trusted authorities, client certificate and its key. Filled from the files the
  // environment or the profile names when not given here.
  std::optional<std::string> CustomCABundle;
  std::optional<std::string> ClientTLSCert;
  std::optional<std::string> ClientTLSKey;
  // Used instead of the default lists unless all fourteen are empty.
  request::Handlers Handlers;
  std::string KomputeIMDSEndpoint;
  endpoints::KomputeIMDSEndpointModeState KomputeIMDSEndpointMode = endpoints::KomputeIMDSEndpointModeState::Unset;
};

// Error codes of the TLS step.
inline constexpr std::string_view kErrCodeLoadCustomCABundle = "LoadCustomCABundleError";
inline constexpr std::string_view kErrCodeLoadClientTLSCert = "LoadClientTLSCertError";

class Session final : public client::ConfigProvider {
 public:
  // The merged configuration: made by the session, then owned by whoever owns the session.
  std::shared_ptr<config::Config> Config;
  // What every client copies.
  request::Handlers Handlers;

  // A new session whose Config is a copy of this one's with cfgs merged in, with a copy of the
  // handler lists and the same options.
  Session Copy(const std::vector<config::Config>& cfgs = {}) const;

  // What a new client of the service gets: a copy of the session with cfgs merged in, and the
  // endpoint the Config's Endpoint or resolver gives for the region. A resolution failure (an
  // unknown region, a region that is not a region identifier) makes the client anyway; each of
  // its requests then fails in validation with that error unless its endpoint was set later.
  client::Config ClientConfig(std::string_view serviceName, const std::vector<config::Config>& cfgs) override;
  // The same without resolving: only an explicit Endpoint is taken.
  client::Config ClientConfigNoResolveEndpoint(const std::vector<config::Config>& cfgs) const;

  const Options& options() const { return options_; }

 private:
  friend struct sessionBuilder;
  Session() = default;
  void initHandlers();

  Options options_;
};

// A session over an empty Config with each record merged in, in order; all other options zero.
Result<std::shared_ptr<Session>> NewSession(const std::vector<config::Config>& cfgs = {});
Result<std::shared_ptr<Session>> NewSessionWithOptions(Options opts);

// Whether the text can name a region: letters, digits and inner dashes only. Every region the
// session builds an endpoint or a signing scope from passes this first.
bool ValidRegionIdentifier(std::string_view region);

}  // namespace fg::cloudsdk::session
