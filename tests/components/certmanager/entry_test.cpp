#include "components/certmanager/entry.h"

#include <gtest/gtest.h>

#include "support/child_program.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace fg::components::certmanager {
namespace {

TEST(HttpTimeout, IsAnUnsigned32BitNumberOfSeconds) {
  struct Case {
    std::string text;
    std::optional<std::chrono::seconds> want;
  };
  const Case cases[] = {
      {"30", std::chrono::seconds(30)}, {"0", std::chrono::seconds(0)}, {"4294967295", std::chrono::seconds(4294967295)},
      {"30s", std::nullopt},            {"", std::nullopt},            {"-1", std::nullopt},
      {"4294967296", std::nullopt},     {" 30", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseHttpTimeout(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

// The component as the daemon starts it, with a broken environment: it ends with status 1 and
// its FATAL line (descriptor 5 of the level pipes, here merged with its INFO lines) says why.
TEST(Component, EndsAtOnceWhenItsEnvironmentCannotServe) {
  testing::TempDir dir{"fg-dcm-env"};
  const std::string closedPort = std::to_string(testing::FreePort());
  const std::vector<std::string> good = {"FGC_MQTT_SERVER_CRT=" + (dir / "server.crt"),
                                         "FGC_MQTT_SERVER_KEY=" + (dir / "server.key"),
                                         "ZANTH_IVREL_HTTP_ENDPOINT=127.0.0.1:1",
                                         "ZANTH_IVREL_THING_NAME=core-1",
                                         "CONN_MANAGER_FUNCTION_ZRN=zrn:zanth:lumo:::function:FGConnManager",
                                         "FG_HTTP_TIMEOUT=30",
                                         "FG_DAEMON_PORT=" + closedPort,
                                         "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=Basic c2VjcmV0LXRva2Vu"};
  const std::string all =
      "Invalid configuration error: All environment variables need to be set: [FGC_MQTT_SERVER_CRT "
      "FGC_MQTT_SERVER_KEY ZANTH_IVREL_HTTP_ENDPOINT FG_HTTP_TIMEOUT ZANTH_IVREL_THING_NAME CONN_MANAGER_FUNCTION_ZRN]";
  struct Case {
    const char* name;
    std::vector<std::string> replace;  // "NAME=value" sets; "NAME" alone drops it
    std::vector<std::string> lines;    // in the output
  };
  const Case cases[] = {
      {"no thing name", {"ZANTH_IVREL_THING_NAME"}, {all}},
      {"no certificate path", {"FGC_MQTT_SERVER_CRT"}, {all}},
      {"an empty time-out", {"FG_HTTP_TIMEOUT="}, {all}},
      {"a time-out with a unit", {"FG_HTTP_TIMEOUT=30s"}, {"Invalid configuration error: Unable to parse HTTP timeout: "}},
      {"a time-out too large", {"FG_HTTP_TIMEOUT=4294967296"}, {"Invalid configuration error: Unable to parse HTTP timeout: "}},
      {"a thing name that could change a path", {"ZANTH_IVREL_THING_NAME=../x"},
       {"Couldn't create a certificate manager: invalid thing name"}},
      {"the key server unreachable, a long client id, a proxy with a password",
       {"ZANTH_IVREL_CLIENT_ID=" + std::string(125, 'c'), "all_proxy=http://user:pa55word@proxy.example:3128"},
       {"Cannot use invalid ZANTH_IVREL_CLIENT_ID '" + std::string(125, 'c') +
            "', so defaulting to ZANTH_IVREL_THING_NAME 'core-1'",
        "Using proxy [http://user:xxxxx@proxy.example:3128]", "Couldn't create a certificate manager: "}},
      {"a proxy no dialer serves",
       {"all_proxy=ftp://user:pa55word@proxy.example:21"},
       {"Using proxy [ftp://user:xxxxx@proxy.example:21]",
        "proxy URL in all_proxy cannot be used: proxy: unknown scheme: ftp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "MY_FUNCTION_ZRN=zrn:zanth:lumo:::function:FGDeviceCertificateManager"};
    for (const auto& v : good) {
      bool replaced = false;
      for (const auto& r : c.replace) replaced = replaced || v.starts_with(r.substr(0, r.find('=')) + "=");
      if (!replaced) env.push_back(v);
    }
    for (const auto& r : c.replace) {
      if (r.find('=') != std::string::npos) env.push_back(r);
    }
    testing::ChildOptions options;
    options.environment = env;
    testing::ChildProgram sysparts(
        {"/bin/sh", "-c", "exec \"$0\" -runAs=deviceCertificateManager 5>&1 3>&- 4>&- 6>&-",
         std::string(FG_BIN_DIR) + "/Sysparts"},
        options);
    EXPECT_EQ(sysparts.Wait(std::chrono::seconds(40)), 1) << sysparts.Output();
    for (const auto& line : c.lines) EXPECT_NE(sysparts.Output().find(line), std::string::npos) << sysparts.Output();
    EXPECT_EQ(sysparts.Output().find("pa55word"), std::string::npos);
    EXPECT_EQ(sysparts.Output().find("c2VjcmV0LXRva2Vu"), std::string::npos);
  }
}

}  // namespace
}  // namespace fg::components::certmanager
