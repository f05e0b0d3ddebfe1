#pragma once
// The credentials proxy's entry, the Sysparts mode "credbroker": pipe logging, its two
// environment variables (ZANTH_FG_HTTP_ENDPOINT, the cloud's HTTPS host, and FG_HTTP_TIMEOUT,
// whole seconds; FATAL and status 1 when the first is empty or the second is not a decimal
// unsigned 32-bit number), the device certificate's TLS configuration over the daemon's key
// server, then the work loop until SIGTERM.
namespace fg::components::credentialsproxy {

void Main();

}  // namespace fg::components::credentialsproxy
