#pragma once
// The device certificate manager's entry, the Sysparts mode "deviceCertificateManager": pipe
// logging, the proxy of all_proxy (shown with its password masked), its settings
// (FGC_MQTT_SERVER_KEY, FGC_MQTT_SERVER_CRT, ZANTH_IVREL_HTTP_ENDPOINT, ZANTH_IVREL_THING_NAME,
// CONN_MANAGER_FUNCTION_ZRN and FG_HTTP_TIMEOUT, all required; ZANTH_IVREL_CLIENT_ID, only
// checked), the certificate manager over the daemon's key server, its three watchers, then the
// work loop until SIGTERM. Every start-up failure ends the process with a FATAL line and
// status 1.
#include <chrono>
#include <string>

#include "commons/error.h"

namespace fg::components::certmanager {

void Main();

// FG_HTTP_TIMEOUT: an unsigned decimal number of seconds of at most 32 bits (0: no limit).
Result<std::chrono::seconds> ParseHttpTimeout(const std::string& text);

}  // namespace fg::components::certmanager
