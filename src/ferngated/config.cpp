/*
 * Reads the launcher's settings from JSON text and turns the proxy part of them into environment
 * entries. Load decodes the file through constant field tables, where an outer table refers to the
 * inner record declared above it, then fills in defaults and refuses relative directories. Later
 * GetProxyEnvVariables takes the decoded proxy settings, has getURL build one URL with
 * credentials, and writes each variable in two spellings. The functions share no mutable state.
 */
#include "ferngated/config.h"

#include <cctype>

#include "commons/file.h"
#include "commons/json_record.h"
#include "commons/url.h"
#include "process/environment.h"
#include "proxy/proxy.h"

namespace fg::ferngated {
namespace {

using commons::Field;
using commons::JsonField;
using commons::JsonRecord;

constexpr JsonField kProxyFields[] = {
    Field<&Proxy::Url>("url"),
    Field<&Proxy::Username>("username"),
    Field<&Proxy::Password>("password"),
};
constexpr JsonRecord<Proxy> kProxy{kProxyFields};

constexpr JsonField kNetworkProxyFields[] = {
    Field<&NetworkProxyConfig::NoProxyAddresses>("noProxyAddresses"),
    Field<&NetworkProxyConfig::proxy>("proxy", kProxy),
};
constexpr JsonRecord<NetworkProxyConfig> kNetworkProxy{kNetworkProxyFields, "cannot read {type} into {path}"};

constexpr JsonField kCoreThingFields[] = {Field<&CoreThingConfig::NetworkProxyCfg>("networkProxy", kNetworkProxy)};
constexpr JsonRecord<CoreThingConfig> kCoreThing{kCoreThingFields};

constexpr JsonField kRuntimeFields[] = {Field<&Runtime::PostStartHealthCheckTimeout>("postStartHealthCheckTimeout")};
constexpr JsonRecord<Runtime> kRuntime{kRuntimeFields};

constexpr JsonField kConfigFields[] = {
    Field<&ConfigData::WriteDirectory>("writeDirectory"),
    Field<&ConfigData::PidFileDirectory>("pidFileDirectory"),
    Field<&ConfigData::runtime>("runtime", kRuntime),
    Field<&ConfigData::CoreThing>("coreThing", kCoreThing),
};
constexpr JsonRecord<ConfigData> kConfig{kConfigFields, "cannot read {type} as the configuration object"};

Result<ConfigData> decode(std::string_view text) { return commons::ParseJson(text, kConfig); }

// User information as RFC 3986 allows it: unreserved characters and sub-delimiters stay, the rest
// (":" and "@" among them, so the separators stay unambiguous) is percent-encoded.
std::string escapeUserinfo(std::string_view s) {
  // Escaping works byte by byte: the password "p@s:1" comes out as "p%40s%3A1".
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=";
  std::string out;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Without the cast a byte from 0x80 up could be formatted as a negative number; as unsigned,
      // the bytes C3 A9 give "%C3%A9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Puts the parsed parts back together. Only the user information is escaped here; path, query and
// fragment are appended as the Url holds them, and an empty query or fragment loses its separator
// too.
std::string urlText(const commons::Url& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser) {
    out += escapeUserinfo(u.user);
    // The flag decides, not the text, so a present but empty password still yields "user:@".
    if (u.hasPassword) out += ":" + escapeUserinfo(u.password);
    out += "@";
  }
  out += u.HostPort();
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

Result<std::string> getURL(const NetworkProxyConfig& cfg) {
  // The parser's error names the URL with its password masked. A URL without a scheme is read
  // as the daemon reads the proxy variables: as an HTTP proxy.
  auto u = commons::ParseUrl(proxy::WithDefaultScheme(cfg.proxy.Url));
  if (!u) return Failf("could not parse url: {}", u.error().Message());
  if (!u->hasUser && !cfg.proxy.Username.empty()) {
    u->hasUser = true;
    u->user = cfg.proxy.Username;
    u->hasPassword = true;
    u->password = cfg.proxy.Password;
  }
  return urlText(*u);
}

Result<std::vector<std::string>> GetProxyEnvVariables(const std::optional<NetworkProxyConfig>& cfg) {
  // startDaemon takes an empty list as the sign to pass on process::EnvironmentOf() instead.
  if (!cfg) return std::vector<std::string>{};
  const std::string noProxy = process::WithLoopbackNoProxy(cfg->NoProxyAddresses);
  auto url = getURL(*cfg);
  if (!url) return Failf("invalid proxy URL provided: {}", url.error().Message());
  std::vector<std::string> env;
  // The pairs only view noProxy and *url, so both must outlive the loop.
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"no_proxy", noProxy}, {"all_proxy", *url}, {"http_proxy", *url}, {"https_proxy", *url}};
  for (auto [name, value] : vars) {
    std::string upper(name);
    // std::toupper is undefined for negative char values, hence the cast; "_" passes through
    // unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back(process::EnvEntry(name, value));
    env.push_back(process::EnvEntry(upper, value));
  }
  return env;
}

Result<ConfigData> Load(const std::string& path, const std::string& defaultWriteDir) {
  auto text = commons::ReadFile(path);
  if (!text) return Failf("Couldn't find {}.", path);
  auto cfg = decode(*text);
  if (!cfg) return Failf("Failed to parse {}. err: {}", path, cfg.error().Message());
  // The default goes in before the check below, so defaultWriteDir must be absolute as well.
  if (cfg->WriteDirectory.empty()) cfg->WriteDirectory = defaultWriteDir;
  if (!cfg->WriteDirectory.starts_with('/')) {
    return Failf("The path of write directory specified '{}' is not absolute.", cfg->WriteDirectory);
  }
  if (cfg->PidFileDirectory.empty()) cfg->PidFileDirectory = std::string(kDefaultPidFileDirectory);
  if (!cfg->PidFileDirectory.starts_with('/')) {
    return Failf("the path of pid file directory specified '{}' is not absolute", cfg->PidFileDirectory);
  }
  // Only an absent value is replaced; a configured 0 stays 0. processAction dereferences this
  // optional unchecked and relies on it being set here.
  if (!cfg->runtime.PostStartHealthCheckTimeout) {
    cfg->runtime.PostStartHealthCheckTimeout = kDefaultPostStartHealthCheckTimeoutMs;
  }
  return cfg;
}

}  // namespace fg::ferngated
