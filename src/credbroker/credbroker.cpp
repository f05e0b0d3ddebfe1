/*
 * Starts the credentials broker function: it sets up logging, reads the endpoint and time-out from
 * the environment, builds a TLS configuration through the remote key loader, and serves work with
 * a proxy made from these. A failure at any checked step ends in a Fatal log call. The later lines
 * use the checked results directly, so they rely on Fatal not returning.
 */
#include "credbroker/credbroker.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "commons/parse_int.h"
#include "credbroker/credbrokerproxy/credbrokerproxy.h"
#include "keystead/common/tls.h"
#include "keystead/remote/client/client.h"
#include "logging/logging.h"
#include "logging/pipe_appender.h"
#include "lumo/runtime/runtime.h"
#include "lumo/util/env.h"

namespace fg::credbroker {
namespace {

constexpr const char* kEndpointEnv = "ZANTH_FG_HTTP_ENDPOINT";
constexpr const char* kTimeoutEnv = "FG_HTTP_TIMEOUT";

struct Settings {
  std::string endpoint;
  std::chrono::seconds timeout{0};
};

// Logging is connected first, so that the settings and any Fatal message below can reach the
// daemon.
Settings initialize() {
  (void)lumo::runtime::UsePipeLogging();
  auto& log = credbrokerproxy::Logger();
  // Without MY_FUNCTION_ZRN the runtime's logger and this one differ; both must reach the daemon.
  if (&log != &logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(""))) {
    (void)log.AddAppender(logging::kPipeLogAppenderName, logging::NewPipeLogAppender());
  }
  Settings s;
  s.endpoint = lumo::util::EnvOrEmpty(kEndpointEnv);
  const std::string timeout = lumo::util::EnvOrEmpty(kTimeoutEnv);
  // The raw texts are logged before they are checked, so a refused value can be seen in the log.
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kEndpointEnv, s.endpoint);
  log.Info("{}: {}", kTimeoutEnv, timeout);
  if (s.endpoint.empty()) log.Fatal("Environment variable needs to be set for the endpoint: {}", kEndpointEnv);
  // A whole number of seconds in base 10, limited to 32 bits: "30" becomes 30 s.
  auto seconds = commons::ParseUint(timeout, 10, 32);
  if (!seconds) log.Fatal("Unable to parse http timeout: {}", seconds.error().Message());
  s.timeout = std::chrono::seconds(*seconds);
  return s;
}

}  // namespace

void Main() {
  const Settings settings = initialize();
  auto& log = credbrokerproxy::Logger();
  auto loader = keystead::remote::GetRemoteSecurityObjectLoader();
  auto tls = keystead::GenerateIvrelHttpTLSConfig(*loader);
  if (!tls) log.Fatal("Fatal Error happened: {}", tls.error().Message());
  auto proxy = credbrokerproxy::NewCredbrokerProxy(*tls, settings.endpoint, settings.timeout);
  if (!proxy) log.Fatal("Fatal Error happened: {}", proxy.error().Message());
  lumo::runtime::ServeWork(*proxy);
}

}  // namespace fg::credbroker
