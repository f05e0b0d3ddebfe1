/*
 * Starts the credentials proxy: sets up pipe logging, reads the endpoint and the time-out from the
 * environment, builds the TLS configuration and the proxy over it, and hands the proxy to the work
 * loop. Logging comes first so that later failures can be reported through it. A failed step ends
 * the process through Fatal, so the loop is not entered without a working configuration.
 */
#include "components/credentialsproxy/entry.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "commons/parse_int.h"
#include "commons/url.h"
#include "components/credentialsproxy/handler.h"
#include "keyserver/tls.h"
#include "keyserver/remoteclient/client.h"
#include "logging/logging.h"
#include "logging/pipe_appender.h"
#include "componentruntime/runtime.h"
#include "componentruntime/env.h"

namespace fg::components::credentialsproxy {
namespace {

constexpr const char* kEndpointEnv = "ZANTH_FG_HTTP_ENDPOINT";
constexpr const char* kTimeoutEnv = "FG_HTTP_TIMEOUT";

struct Settings {
  std::string endpoint;
  std::chrono::seconds timeout{0};
};

Settings initialize() {
  (void)componentruntime::UsePipeLogging();
  auto& log = credentialsproxy::Logger();
  // Without MY_FUNCTION_ZRN the runtime's logger and this one differ; both must reach the daemon.
  if (&log != &logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(""))) {
    (void)log.AddAppender(logging::kPipeLogAppenderName, logging::NewPipeLogAppender());
  }
  Settings s;
  s.endpoint = componentruntime::EnvOrEmpty(kEndpointEnv);
  const std::string timeout = componentruntime::EnvOrEmpty(kTimeoutEnv);
  // Both values are logged before they are checked, so a start that fails below still shows what
  // it was given.
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kEndpointEnv, commons::ShownUrl(s.endpoint));
  log.Info("{}: {}", kTimeoutEnv, timeout);
  if (s.endpoint.empty()) log.Fatal("Environment variable needs to be set for the endpoint: {}", kEndpointEnv);
  // Base 10 within 32 bits: "30" gives 30 s, while "30s" or "4294967296" is fatal. "0" passes and
  // means no time-out.
  auto seconds = commons::ParseUint(timeout, 10, 32);
  if (!seconds) log.Fatal("Unable to parse http timeout: {}", seconds.error().Message());
  s.timeout = std::chrono::seconds(*seconds);
  return s;
}

}  // namespace

void Main() {
  const Settings settings = initialize();
  auto& log = credentialsproxy::Logger();
  auto loader = keyserver::remote::GetRemoteSecurityObjectLoader();
  auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
  // The dereference of tls below relies on Fatal not returning.
  if (!tls) log.Fatal("Fatal Error happened: {}", tls.error().Message());
  auto proxy = credentialsproxy::NewCredbrokerProxy(*tls, settings.endpoint, settings.timeout);
  if (!proxy) log.Fatal("Fatal Error happened: {}", proxy.error().Message());
  componentruntime::ServeWork(*proxy);
}

}  // namespace fg::components::credentialsproxy
