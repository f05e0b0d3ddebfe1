#include "ferngated/config.h"

#include <cctype>

#include "commons/file.h"
#include "commons/json.h"
#include "commons/url.h"
#include "process/environment.h"
#include "proxy/proxy.h"

namespace fg::ferngated {
namespace {


Status decodeProxy(const commons::JsonValue& v, NetworkProxyConfig& out) {
  auto noProxy = v.GetString("noProxyAddresses");
  if (!noProxy) return Fail(noProxy.error());
  out.NoProxyAddresses = *noProxy;
  const commons::JsonValue p = v.Get("proxy");
  auto url = p.GetString("url");
  if (!url) return Fail(url.error());
  auto user = p.GetString("username");
  if (!user) return Fail(user.error());
  auto pass = p.GetString("password");
  if (!pass) return Fail(pass.error());
  out.proxy = Proxy{*url, *user, *pass};
  return Ok();
}

Result<ConfigData> decode(std::string_view text) {
  auto doc = commons::json::Parse(text);
  if (!doc) return Fail(doc.error());
  const commons::JsonValue& root = *doc;
  if (auto s = root.Check(); !s) return Fail(s.error());
  if (!root.IsObject() && !root.IsNull()) {
    return Failf("cannot read {} as the configuration object", root.TypeName());
  }
  ConfigData cfg;
  auto write = root.GetString("writeDirectory");
  if (!write) return Fail(write.error());
  cfg.WriteDirectory = *write;
  auto pid = root.GetString("pidFileDirectory");
  if (!pid) return Fail(pid.error());
  cfg.PidFileDirectory = *pid;
  auto timeout = root.Get("runtime").GetOptional<int64_t>("postStartHealthCheckTimeout");
  if (!timeout) return Fail(timeout.error());
  cfg.runtime.PostStartHealthCheckTimeout = *timeout;
  const commons::JsonValue proxy = root.Get("coreThing").Get("networkProxy");
  if (auto s = proxy.Check(); !s) return Fail(s.error());
  if (!proxy.IsNullOrAbsent()) {
    if (!proxy.IsObject()) {
      return Failf("cannot read {} into coreThing.networkProxy", proxy.TypeName());
    }
    NetworkProxyConfig np;
    if (auto s = decodeProxy(proxy, np); !s) return Fail(s.error());
    cfg.CoreThing.NetworkProxyCfg = std::move(np);
  }
  return cfg;
}

// User information as RFC 3986 allows it: unreserved characters and sub-delimiters stay, the rest
// (":" and "@" among them, so the separators stay unambiguous) is percent-encoded.
std::string escapeUserinfo(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=";
  std::string out;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string urlText(const commons::Url& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser) {
    out += escapeUserinfo(u.user);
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
  if (!cfg) return std::vector<std::string>{};
  const std::string noProxy =
      cfg->NoProxyAddresses.empty() ? std::string("localhost") : "localhost," + cfg->NoProxyAddresses;
  auto url = getURL(*cfg);
  if (!url) return Failf("invalid proxy URL provided: {}", url.error().Message());
  std::vector<std::string> env;
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"no_proxy", noProxy}, {"all_proxy", *url}, {"http_proxy", *url}, {"https_proxy", *url}};
  for (auto [name, value] : vars) {
    std::string upper(name);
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
  if (cfg->WriteDirectory.empty()) cfg->WriteDirectory = defaultWriteDir;
  if (!cfg->WriteDirectory.starts_with('/')) {
    return Failf("The path of write directory specified '{}' is not absolute.", cfg->WriteDirectory);
  }
  if (cfg->PidFileDirectory.empty()) cfg->PidFileDirectory = std::string(kDefaultPidFileDirectory);
  if (!cfg->PidFileDirectory.starts_with('/')) {
    return Failf("the path of pid file directory specified '{}' is not absolute", cfg->PidFileDirectory);
  }
  if (!cfg->runtime.PostStartHealthCheckTimeout) {
    cfg->runtime.PostStartHealthCheckTimeout = kDefaultPostStartHealthCheckTimeoutMs;
  }
  return cfg;
}

}  // namespace fg::ferngated
