/*
 * Checks how the built-in system functions become function definitions. Tests get a path set for
 * an isolation mode from getSystemLumoPaths, hand it with a record to createSystemlumoDefinition,
 * and compare the environment, executable and other settings that come out. The process
 * environment is a further input, because all_proxy is copied from it, so the tests whose outcome
 * depends on that variable set or remove it through EnvVar first. Results carry either a value or
 * an error, which is why they are asserted before they are dereferenced.
 */
#include "group/config/system_definitions.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group/config/fixture.h"

namespace fg::group::config {
namespace {

using system::FindSystemLumo;
using system::kSecretManagerZrn;
using system::SystemLumo;
using system::SystemLumos;
using systest::EnvVar;
using systest::SysTest;
using Vars = std::map<std::string, std::string>;

TEST_F(SysTest, PathSetsByIsolationMode) {
  auto host = getSystemLumoPaths(model::kNoContainer, lib());
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->FGCGroupComponentConfigPath("Lumos.json"), "/proc/self/cwd/group/Lumos.json");
  // The argument leaves no trace in the expected path, neither this dotted name nor the x used for
  // the container below. The system functions share one executable and are told apart by its
  // -runAs argument.
  EXPECT_EQ(host->SystemLumoExecutablePath("zrn.zanth.lumo...function.FGShadowService"),
            core() + "/lumo/Sysparts/sysparts");
  EXPECT_EQ(host->RuntimeDirectory(), core() + "/runtime");

  auto container = getSystemLumoPaths(model::kFerngateContainer, lib());
  ASSERT_TRUE(container) << container.error().Message();
  EXPECT_EQ(container->FGCGroupComponentConfigPath("Lumos.json"), "/state/group/Lumos.json");
  EXPECT_EQ(container->SystemLumoExecutablePath("x"), "/lumo/sysparts");

  // 0, which an unset integer field would hold, is refused like the other values and does not fall
  // back to a default mode.
  for (model::IsolationMode bad : {0, 3, -1}) {
    auto r = getSystemLumoPaths(bad, lib());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown isolation mode: " + std::to_string(bad));
  }
}

// The exact environment of each system function inside a container, without all_proxy in the
// daemon's environment.
TEST_F(SysTest, EnvironmentOfEverySystemFunction) {
  // The maps below are compared whole, so an all_proxy inherited from the machine running the test
  // would add an entry and fail three of the functions.
  EnvVar noProxy("all_proxy", std::nullopt);
  // Keyed by record name. nullopt means that the definition has no variables at all, which differs
  // from an empty map.
  const std::map<std::string, std::optional<Vars>> want = {
      {"connectionManager",
       Vars{{"ROUTER_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGRouter"},
            {"ZANTH_FG_MQTT_PORT", "8883"},
            {"FG_CLIENT_CERT_FINGERPRINTS", "/state/group/ClientCertFingerprints.json"},
            {"FG_SUBSCRIPTIONS", "/state/group/Subscriptions.json"},
            {"FGC_MQTT_SERVER_CRT", "/state/server/server.crt"},
            {"FGC_MQTT_SERVER_KEY", "/state/server/server.key"},
            {"DCM_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGDeviceCertificateManager"}}},
      {"cloudSpooler",
       Vars{{"FG_PERSISTENT_DB_FILE", "/state/spooler/spooler.db"},
            {"FG_SUBSCRIPTIONS", "/state/group/Subscriptions.json"},
            {"FG_SHADOW_SYNC", "/state/group/ShadowSync.json"}}},
      {"shadow",
       Vars{{"ROUTER_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGRouter"},
            {"FGC_SQLITE_DB_PATH", "/state/shadow/shadow.db"}}},
      {"shadowSync",
       Vars{{"SHADOW_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGShadowService"},
            {"FGC_SQLITE_DB_PATH", "/state/shadow/shadow.db"},
            {"FG_SHADOW_SYNC", "/state/group/ShadowSync.json"}}},
      {"credbroker", std::nullopt},
      {"deviceCertificateManager",
       Vars{{"CONN_MANAGER_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGConnManager"},
            {"FGC_MQTT_SERVER_CRT", "/state/server/server.crt"},
            {"FGC_MQTT_SERVER_KEY", "/state/server/server.key"}}},
      {"secretManager",
       Vars{{"FG_SECRETS_DB_FILE", "/state/secretkeep/secrets.db"},
            {"FG_LUMO_DEFINITIONS", "/state/group/Lumos.json"},
            {"FG_RESOURCE_REGISTRY", "/state/group/Resources.json"}}},
  };
  auto paths = getSystemLumoPaths(model::kFerngateContainer, lib());
  ASSERT_TRUE(paths);
  for (const auto& rec : SystemLumos()) {
    SCOPED_TRACE(rec.Name);
    auto d = createSystemlumoDefinition(&rec, *paths, 60);
    ASSERT_TRUE(d) << d.error().Message();
    // at() throws for a name without an entry, so a system function added to SystemLumos also
    // needs a row in the table above.
    EXPECT_EQ(d->GetEnvironment().Variables, want.at(rec.Name));
    EXPECT_EQ(d->FunctionZrn, rec.Zrn);
    EXPECT_EQ(d->ArtifactZrn, "");
    const auto& c = d->FunctionDeploymentConfiguration;
    EXPECT_EQ(c.Priority, 0);
    EXPECT_TRUE(c.Pinned);
    EXPECT_EQ(c.Executable, "/lumo/sysparts");
    EXPECT_EQ(c.ExecArgs, std::vector<std::string>{"-runAs=" + rec.Name});
    EXPECT_EQ(c.Runtime, "BYOR");
    EXPECT_EQ(c.Handler, "");
    // The 60 passed in above shows only here: credbroker gets 60 + 3 = 63, while the others stay
    // at 3 whatever is passed.
    EXPECT_EQ(c.Timeout, rec.Name == "credbroker" ? 63 : 3);
    EXPECT_EQ(c.MemorySize, 0);
    EXPECT_EQ(c.CodeSize, 0);
    EXPECT_EQ(c.EncodingType, "");
    EXPECT_EQ(c.LifeCycle, model::LifeCycleConfiguration{});
    EXPECT_FALSE(c.Environment.AccessSysfs);
    EXPECT_FALSE(c.Environment.ResourceAccessPolicies);
    EXPECT_EQ(c.Environment.Execution, model::FunctionExecutionConfig{});
  }
}

// all_proxy reaches exactly the spooler, the shadow sync and the certificate manager, an empty
// value included.
TEST_F(SysTest, AllProxyIsCopiedFromTheDaemonEnvironment) {
  auto paths = getSystemLumoPaths(model::kNoContainer, lib());
  ASSERT_TRUE(paths);
  // An empty string is still a set variable, unlike the nullopt used earlier, so it has to arrive
  // as an empty entry and not be dropped.
  for (const std::string value : {"http://proxy.example:3128", ""}) {
    // The paths were obtained before the variable is set, so the value cannot travel through them.
    EnvVar proxy("all_proxy", value);
    for (const auto& rec : SystemLumos()) {
      SCOPED_TRACE(rec.Name + " with all_proxy=" + value);
      auto d = createSystemlumoDefinition(&rec, *paths, 5);
      ASSERT_TRUE(d);
      const auto& vars = d->GetEnvironment().Variables;
      const bool wants = rec.Name == "cloudSpooler" || rec.Name == "shadowSync" ||
                         rec.Name == "deviceCertificateManager";
      if (wants) {
        ASSERT_TRUE(vars);
        EXPECT_EQ(vars->at("all_proxy"), value);
      } else {
        // Covers both shapes of absence: no map, as with credbroker, or a map without the key. The
        // first test also keeps the second from dereferencing an empty optional.
        EXPECT_TRUE(!vars || !vars->contains("all_proxy"));
      }
    }
  }
}

TEST_F(SysTest, HostPathsOfASystemFunction) {
  auto paths = getSystemLumoPaths(model::kNoContainer, lib());
  ASSERT_TRUE(paths);
  // Should the lookup yield a null pointer, the call returns an error, as the last test shows, and
  // the next assertion stops the test.
  auto d = createSystemlumoDefinition(FindSystemLumo(kSecretManagerZrn), *paths, 5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->FunctionDeploymentConfiguration.Executable, core() + "/lumo/Sysparts/sysparts");
  // On the host /proc/self/cwd takes the place of the container's /state, so
  // /state/group/Lumos.json becomes /proc/self/cwd/group/Lumos.json. The parentheses around Vars
  // keep the macro from splitting its argument at the commas.
  EXPECT_EQ(*d->GetEnvironment().Variables,
            (Vars{{"FG_SECRETS_DB_FILE", "/proc/self/cwd/secretkeep/secrets.db"},
                  {"FG_LUMO_DEFINITIONS", "/proc/self/cwd/group/Lumos.json"},
                  {"FG_RESOURCE_REGISTRY", "/proc/self/cwd/group/Resources.json"}}));
}

TEST_F(SysTest, DefinitionOfAnAbsentOrUnknownRecordFails) {
  auto paths = getSystemLumoPaths(model::kFerngateContainer, lib());
  ASSERT_TRUE(paths);
  auto nil = createSystemlumoDefinition(nullptr, *paths, 5);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "failed to create system lumo definition. Lumo is nil");
  // The record is filled in and its ZRN is shaped like the real ones, so the refusal can only come
  // from the ZRN not being a known one.
  SystemLumo other{"zrn:zanth:lumo:::function:FGElse", "else", "else"};
  auto unknown = createSystemlumoDefinition(&other, *paths, 5);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "failed to create system lumo definition: unrecognized system lumo ZRN: zrn:zanth:lumo:::function:FGElse");
}

}  // namespace
}  // namespace fg::group::config
