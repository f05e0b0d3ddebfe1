#pragma once
// Package-private: the credentials of a session whose caller gave none.
#include <memory>
#include <vector>

#include "cloudsdk/config/config.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/envconfig/envconfig.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/session/session.h"
#include "cloudsdk/sharedconfig/sharedconfig.h"
#include "commons/error.h"

namespace fg::cloudsdk::session {

// Makes sessions: the full one of NewSession, and the bare one the token and sign-on clients of
// the credential providers are made from (a Config and handler lists only: no defaults,
// environment or TLS step).
struct sessionBuilder {
  static Result<std::shared_ptr<Session>> newSession(Options opts, const envconfig::envConfig& env,
                                                     const std::vector<config::Config>& cfgs);
  static Session minimal(std::shared_ptr<config::Config> cfg, request::Handlers handlers);
};

// Chosen by the options' profile, the environment's keys or web identity, else the profile's
// settings, else a chain ending with the remote providers. Providers are only made here: nothing
// is fetched until a request is signed.
Result<std::shared_ptr<credentials::Credentials>> resolveCredentials(const config::Config& cfg,
                                                                    const envconfig::envConfig& env,
                                                                    const sharedconfig::sharedConfig& shared,
                                                                    const request::Handlers& handlers,
                                                                    const Options& opts);

}  // namespace fg::cloudsdk::session
