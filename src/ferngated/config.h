#pragma once
// The launcher's own reading of the configuration file: only the four settings it needs (where
// the write directory and the pid file are, how long to wait for the daemon, the network proxy);
// every other key belongs to the daemon and is ignored here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::ferngated {

inline constexpr int64_t kDefaultPostStartHealthCheckTimeoutMs = 60000;
inline constexpr std::string_view kDefaultPidFileDirectory = "/var/run";

struct Proxy {
  std::string Url;
  std::string Username;
  std::string Password;  // never printed
};

struct NetworkProxyConfig {
  std::string NoProxyAddresses;  // comma-separated, as the user wrote them
  Proxy proxy;
};

struct Runtime {
  std::optional<int64_t> PostStartHealthCheckTimeout;  // milliseconds
};

struct CoreThingConfig {
  std::optional<NetworkProxyConfig> NetworkProxyCfg;
};

struct ConfigData {
  std::string WriteDirectory;
  std::string PidFileDirectory;
  Runtime runtime;
  CoreThingConfig CoreThing;
};

// Reads the configuration file at path. An empty write directory becomes defaultWriteDir, an
// empty pid file directory "/var/run", an absent health-check timeout 60000 ms.
Result<ConfigData> Load(const std::string& path, const std::string& defaultWriteDir);

// The proxy URL with the configured credentials filled in when the URL carries none; a URL
// without a scheme names an HTTP proxy ("http://" is put in front). Error texts hold the URL
// with its password masked.
Result<std::string> getURL(const NetworkProxyConfig& cfg);

// The daemon's environment for a configured proxy: NO_PROXY (the loopback hosts, then
// noProxyAddresses), ALL_PROXY, HTTP_PROXY and HTTPS_PROXY, each in lower and upper case
// ("name=value"); empty when no proxy is configured.
Result<std::vector<std::string>> GetProxyEnvVariables(const std::optional<NetworkProxyConfig>& cfg);

}  // namespace fg::ferngated
