// A daemon started with proxy settings whose passwords hold what breaks a URL (a "/", "?", "#",
// "@", "%", control bytes), against the stand-in cloud, with the system functions that read them
// running: every component tries the cloud through its proxy and says why it cannot, and no file
// the daemon and its components write holds a piece of any password.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"
#include "support/scoped_env.h"
#include "support/secret_urls.h"

namespace fg::e2e {
namespace {

class ProxyPasswordE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    broker = &cloud.StartBroker();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
  }
  void TearDown() override {
    if (HasFailure() && daemon) std::cout << "--- daemon stderr:\n" << daemon->Stderr() << inst.FatalLogLines();
  }

  std::string systemLog(const std::string& name) const { return inst.write + "/var/log/system/" + name; }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  Installation inst;
  std::string launcher;
  std::optional<Daemon> daemon;
};

TEST_F(ProxyPasswordE2E, NoFileTheDaemonWritesHoldsAProxyPassword) {
  // Each variable the system reads, with a password of its own; nobody listens at the proxy.
  const auto passwords = fg::testing::SecretPasswords();
  auto password = [&](const std::string& name) {
    for (const auto& p : passwords)
      if (p.name == name) return p.password;
    ADD_FAILURE() << "no password " << name;
    return std::string();
  };
  const std::string at = "@127.0.0.1:" + std::to_string(FreePort());
  struct Setting {
    std::string variable, before, password;
    std::string Value(const std::string& after) const { return before + password + after; }
  };
  const Setting settings[] = {
      {"HTTPS_PROXY", "http://puser:", password("a slash")},
      {"https_proxy", "puser:", password("a hash")},
      {"HTTP_PROXY", "http://puser:", password("a question mark")},
      {"http_proxy", "http://puser:", password("raw control bytes")},
      {"all_proxy", "http://auser:", password("digits, then a slash")},
      {"ALL_PROXY", "auser:", password("all of them")},
  };

  cloud.Shadow().Put("lamp", R"({"desired":{"color":"red"}})", 1);
  inst.shadowSync = {"lamp"};
  const std::string update = "$zanth/things/lamp/shadow/update";
  inst.Group({{.name = "caller", .program = kProbe, .args = {"idle", inst.results}}},
             {{FunctionZrn("caller"), update, "FGShadowService"},
              {"FGShadowService", update + "/accepted", "FGShadowSyncManager"}});
  {
    // The daemon takes the environment it is started with; this process's goes back after it.
    fg::testing::ScopedEnv env({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                                "NO_PROXY", "no_proxy"});
    for (const auto& setting : settings) env.Set(setting.variable, setting.Value(at));
    daemon.emplace();
    ASSERT_TRUE(daemon->Launch(
        launcher, inst,
        SystemFunctionsOffBut({"shadow", "cloudSpooler", "shadowSync", "connectionManager", "deviceCertificateManager"})));
  }
  ASSERT_EQ(daemon->WaitForStart(60s), Daemon::Start::Ready) << daemon->Stderr();
  // A local update the shadow sync takes to the cloud, through HTTPS_PROXY.
  auto caller = inst.WaitForProbe("caller");
  ASSERT_TRUE(caller);
  FunctionClient client(inst.port, caller->authorization, FunctionZrn("caller"));
  ASSERT_EQ(client.Publish(update, R"({"state":{"reported":{"temp":21}}})").status, 202);

  // Each reader of a proxy setting has said, with the setting masked, that it cannot use it: the
  // daemon's cloud connection and the spooler's (all_proxy), the shadow sync's calls (HTTPS_PROXY).
  struct Said {
    std::string file, text;
  } said[] = {
      {inst.RuntimeLog(), "The proxy cannot be used"},
      {systemLog("FGCloudSpooler.log"), "The proxy cannot be used"},
      {systemLog("FGShadowSyncManager.log"), "The proxy cannot be used"},
      {systemLog("FGShadowSyncManager.log"), "invalid proxy address \"http://xxxxx@"},
  };
  for (const auto& s : said) {
    EXPECT_TRUE(WaitFor([&] { return ReadFile(s.file).find(s.text) != std::string::npos; }, 120s))
        << s.file << " never said " << s.text << ":\n" << ReadFile(s.file).substr(0, 4000);
  }
  daemon->Terminate();
  ASSERT_TRUE(daemon->WaitForExit(60s).has_value());

  // No log the daemon, its components or its functions wrote shows a piece of any password. (The
  // group's state files hold all_proxy as the system functions' definitions pass it on.)
  std::vector<std::string> files = {inst.tmp + "/daemon.stderr"};
  for (const auto& e : fs::recursive_directory_iterator(inst.write + "/var/log"))
    if (e.is_regular_file()) files.push_back(e.path().string());
  int logs = 0;
  for (const auto& file : files) {
    const std::string text = ReadFile(file);
    logs += file.ends_with(".log") ? 1 : 0;
    for (const auto& setting : settings)
      EXPECT_EQ(fg::testing::PasswordFault(text, setting.password), "") << file << " (" << setting.variable << ")";
  }
  EXPECT_GE(logs, 4);
}

}  // namespace
}  // namespace fg::e2e
