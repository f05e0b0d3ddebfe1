#include "ferngated/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "harness.h"
#include "proxy/proxy.h"

namespace fg::ferngated {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::WriteFile;

class ConfigLoad : public ::testing::Test {
 protected:
  Result<ConfigData> load(const std::string& json) {
    WriteFile(path_, json);
    return Load(path_, "/root/fgc");
  }
  const fg::testing::TempDir tmp_{"fg-launcher-cfg"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/config.json";
};

TEST_F(ConfigLoad, DefaultsForAbsentSettings) {
  for (const char* json : {"{}", R"({"writeDirectory":"","pidFileDirectory":null,"runtime":{"postStartHealthCheckTimeout":null}})"}) {
    auto cfg = load(json);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->WriteDirectory, "/root/fgc");
    EXPECT_EQ(cfg->PidFileDirectory, "/var/run");
    EXPECT_EQ(cfg->runtime.PostStartHealthCheckTimeout, 60000);
    EXPECT_FALSE(cfg->CoreThing.NetworkProxyCfg);
  }
}

TEST_F(ConfigLoad, ReadsItsFourSettingsAndIgnoresTheRest) {
  auto cfg = load(R"({
    "coreThing": {"thingZrn": "zrn:x", "networkProxy": {"noProxyAddresses": "a,b",
        "proxy": {"url": "http://p:1", "username": "u", "password": "pw"}}},
    "runtime": {"postStartHealthCheckTimeout": 0, "cgroup": {"useSystemd": "yes"}},
    "writeDirectory": "/data/fgc", "pidFileDirectory": "/run/fg", "crypto": {"caPath": "x"}})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->WriteDirectory, "/data/fgc");
  EXPECT_EQ(cfg->PidFileDirectory, "/run/fg");
  EXPECT_EQ(cfg->runtime.PostStartHealthCheckTimeout, 0);  // an explicit 0 stays
  ASSERT_TRUE(cfg->CoreThing.NetworkProxyCfg);
  EXPECT_EQ(cfg->CoreThing.NetworkProxyCfg->NoProxyAddresses, "a,b");
  EXPECT_EQ(cfg->CoreThing.NetworkProxyCfg->proxy.Url, "http://p:1");
  EXPECT_EQ(cfg->CoreThing.NetworkProxyCfg->proxy.Username, "u");
  EXPECT_EQ(cfg->CoreThing.NetworkProxyCfg->proxy.Password, "pw");
}

TEST_F(ConfigLoad, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"writeDirectory":"fgc","pidFileDirectory":"run"})", "The path of write directory specified 'fgc' is not absolute."},
      {R"({"pidFileDirectory":"run"})", "the path of pid file directory specified 'run' is not absolute"},
      {"{", "Failed to parse " + path_ + ". err: "},
      {R"({"writeDirectory":5})", "writeDirectory"},
      {R"({"runtime":{"postStartHealthCheckTimeout":1.5}})", "postStartHealthCheckTimeout"},
      {R"({"coreThing":{"networkProxy":"http://p"}})", "networkProxy"},
  };
  for (const auto& [json, message] : cases) {
    auto cfg = load(json);
    ASSERT_FALSE(cfg) << json;
    EXPECT_THAT(cfg.error().Message(), HasSubstr(message)) << json;
  }
  auto missing = Load(dir_ + "/none.json", "/root/fgc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Couldn't find " + dir_ + "/none.json.");
}

std::map<std::string, std::string> envMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    auto eq = e.find('=');
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

TEST(ProxyEnvironment, NoProxyConfiguredGivesNothing) {
  auto env = GetProxyEnvVariables(std::nullopt);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->empty());
}

TEST(ProxyEnvironment, EightVariablesWithTheProxyUrl) {
  struct Case {
    NetworkProxyConfig cfg;
    std::string noProxy, url;
  };
  // Loopback first, as every client matches it by its text: the local API is at 127.0.0.1.
  const std::string kLoopback = "localhost,127.0.0.1,::1";
  const Case cases[] = {
      // An empty password still counts: "u:" before the host.
      {{"", {"http://proxy.local:3128", "u", ""}}, kLoopback, "http://u:@proxy.local:3128"},
      {{"10.0.0.1,gw.local", {"http://proxy.local:3128", "", ""}}, "localhost,127.0.0.1,::1,10.0.0.1,gw.local",
       "http://proxy.local:3128"},
      // Credentials in the URL win over the settings.
      {{"", {"http://a:b@proxy.local:3128", "u", "p"}}, kLoopback, "http://a:b@proxy.local:3128"},
      // A password without a user name is ignored.
      {{"", {"https://proxy.local", "", "p"}}, kLoopback, "https://proxy.local"},
      // A list naming some loopback hosts itself gets the others.
      {{"::1,gw.local, localhost", {"http://proxy.local:3128", "", ""}}, "127.0.0.1,::1,gw.local, localhost",
       "http://proxy.local:3128"},
      // Reserved characters of the credentials are escaped.
      {{"", {"http://[::1]:8080/path", "d@m:n", "p/w?#% x"}}, kLoopback, "http://d%40m%3An:p%2Fw%3F%23%25%20x@[::1]:8080/path"},
  };
  for (const auto& c : cases) {
    auto env = GetProxyEnvVariables(c.cfg);
    ASSERT_TRUE(env) << env.error().Message();
    EXPECT_EQ(env->size(), 8u);
    const std::map<std::string, std::string> want = {
        {"no_proxy", c.noProxy}, {"NO_PROXY", c.noProxy}, {"all_proxy", c.url},   {"ALL_PROXY", c.url},
        {"http_proxy", c.url},   {"HTTP_PROXY", c.url},   {"https_proxy", c.url}, {"HTTPS_PROXY", c.url}};
    EXPECT_EQ(envMap(*env), want);
  }
}

TEST(ProxyEnvironment, UnparsableUrlNamesItWithThePasswordMasked) {
  NetworkProxyConfig cfg{"", {"http://op:topsecret@proxy.local:port", "", ""}};
  auto env = GetProxyEnvVariables(cfg);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Message(),
            "invalid proxy URL provided: could not parse url: URL \"http://xxxxx@proxy.local:port\": Port number was not a decimal number between 0 and 65535");
  EXPECT_EQ(env.error().Message().find("topsecret"), std::string::npos);
  auto badNoScheme = GetProxyEnvVariables(NetworkProxyConfig{"", {"op:topsecret@proxy.local:port", "", ""}});
  ASSERT_FALSE(badNoScheme);
  EXPECT_EQ(badNoScheme.error().Message(),
            "invalid proxy URL provided: could not parse url: URL \"http://xxxxx@proxy.local:port\": Port number was not a decimal number between 0 and 65535");
}

// A URL without a scheme is an HTTP proxy, for the launcher as for the daemon reading the
// variables: the launcher hands on what the daemon would have made of the text itself.
TEST(ProxyEnvironment, UrlWithoutASchemeIsReadAsTheDaemonReadsIt) {
  struct Case {
    NetworkProxyConfig cfg;
    std::string url;       // what the launcher hands on
    std::string inEnv;     // the same proxy as a user would put it in the variable, no scheme
  };
  const Case cases[] = {
      {{"", {"proxy.local:3128", "", ""}}, "http://proxy.local:3128", "proxy.local:3128"},
      {{"", {"proxy.local:3128", "u", "p@ss"}}, "http://u:p%40ss@proxy.local:3128", "u:p%40ss@proxy.local:3128"},
      {{"", {"a:b@10.0.0.1:3128", "u", "p"}}, "http://a:b@10.0.0.1:3128", "a:b@10.0.0.1:3128"},
      {{"", {"[fd00::1]:3128", "", ""}}, "http://[fd00::1]:3128", "[fd00::1]:3128"},
  };
  // The daemon's reading of a proxy variable: scheme, credentials and address.
  auto daemonReads = [](const std::string& value) -> std::string {
    ::setenv("HTTPS_PROXY", value.c_str(), 1);
    auto p = proxy::ProxyForRequest("https", "cloud.example", "443");
    ::unsetenv("HTTPS_PROXY");
    if (!p || !*p) return "refused";
    const commons::Url& u = **p;
    return u.scheme + " " + u.user + ":" + u.password + " " + u.HostPort();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.proxy.Url);
    auto env = GetProxyEnvVariables(c.cfg);
    ASSERT_TRUE(env) << env.error().Message();
    const auto vars = envMap(*env);
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      EXPECT_EQ(vars.at(name), c.url) << name;
    EXPECT_EQ(daemonReads(vars.at("HTTPS_PROXY")), daemonReads(c.inEnv));
    EXPECT_NE(daemonReads(c.inEnv), "refused");
  }
}

}  // namespace
}  // namespace fg::ferngated
