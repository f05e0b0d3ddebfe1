/*
 * Checks how the two JSON extracts, client fingerprints and subscriptions, are loaded, and how the
 * component behaves when started in a broken environment. The loader tests write a small file into
 * the fixture's directory, call the loader in-process and inspect the returned value or error. The
 * last test instead runs the built program as a child process and judges it by exit status and
 * output. There both extracts are valid but empty, so each case brings in a single fault of its
 * own.
 */
#include <string>

#include <gtest/gtest.h>

#include "components/connmanager/logger.h"
#include "components/connmanager/connmanager.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::components::connmanager {
namespace {

class LoadersTest : public testing::LoggingTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so this member is constructed afresh
  // every time and tests can reuse file names.
  testing::TempDir dir{"fg-connmanager"};
};

TEST_F(LoadersTest, FingerprintsAreKeptPerThingInOrderAndEntriesThatNameNoThingAreSkipped) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  const std::string path = dir / "ClientCertFingerprints.json";
  // "aa" and "cc" belong to the same thing with another entry between them, which shows that later
  // fingerprints are appended to the list already there. The entry for "bb" differs from theirs
  // only in client/ where they have thing/, so that segment alone gets it skipped, and the load as
  // a whole still succeeds.
  testing::WriteFile(path, R"({"Content":[
    {"Fingerprint":"aa","ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/lamp"},
    {"Fingerprint":"bb","ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:client/lamp"},
    {"Fingerprint":"cc","ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/lamp"},
    {"Fingerprint":"dd","ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/sensor"}]})");
  auto fps = LoadClientFingerprints(path);
  ASSERT_TRUE(fps) << fps.error().Message();
  EXPECT_EQ(*fps, (components::connmanager::deviceserver::ClientCertFingerprints{{"lamp", {"aa", "cc"}}, {"sensor", {"dd"}}}));
  EXPECT_TRUE(log.Contains("Invalid configuration error: Invalid ThingZrn in group.json."));
  EXPECT_TRUE(log.Contains("thingZrn doesn't match a valid thing Zrn regex, thingZrn: "
                           "zrn:zanth:ivrel:eu-north-1:150987654321:client/lamp"));
}

TEST_F(LoadersTest, UnreadableOrMalformedExtractsFail) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  const std::string bad = dir / "bad.json";
  testing::WriteFile(bad, "{not json");
  for (const std::string& path : {bad, dir / "absent.json"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(LoadClientFingerprints(path));
    EXPECT_FALSE(LoadSubscriptions(path));
  }
  // The loop asks only for failure; the message is checked for the malformed file alone, and just
  // by its prefix, which leaves the wording after "value: " free.
  auto fps = LoadClientFingerprints(bad);
  ASSERT_FALSE(fps);
  EXPECT_TRUE(fps.error().Message().starts_with("failed to deserialize raw CertFingerprintDefinition, value: "));
}

TEST_F(LoadersTest, SubscriptionsAreReadInOrder) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  const std::string path = dir / "Subscriptions.json";
  testing::WriteFile(path, R"({"Content":[{"Id":"1","Source":"cloud","Subject":"a/#","Target":"x"},
                                          {"Id":"2","Source":"y","Subject":"b","Target":"cloud"}]})");
  auto subs = LoadSubscriptions(path);
  ASSERT_TRUE(subs);
  // Fatal on a mismatch, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].Id, "1");
  EXPECT_EQ((*subs)[1].Subject, "b");
}

// The component as the daemon starts it, with a broken environment: it ends with status 1 and
// its FATAL line (descriptor 5 of the level pipes) says why.
TEST_F(LoadersTest, TheComponentEndsAtOnceWhenItsEnvironmentCannotServe) {
  const std::string fps = dir / "ClientCertFingerprints.json";
  const std::string subs = dir / "Subscriptions.json";
  testing::WriteFile(fps, R"({"Content":[]})");
  testing::WriteFile(subs, R"({"Content":[]})");
  // The certificate and key paths name files that this test never writes; none of the expected
  // lines is about them.
  const std::vector<std::string> good = {"FGC_MQTT_SERVER_CRT=" + (dir / "server.crt"),
                                         "FGC_MQTT_SERVER_KEY=" + (dir / "server.key"),
                                         "ROUTER_FUNCTION_ZRN=zrn:zanth:lumo:::function:FGRouter",
                                         "FG_CLIENT_CERT_FINGERPRINTS=" + fps,
                                         "FG_SUBSCRIPTIONS=" + subs,
                                         "ZANTH_FG_MQTT_PORT=8883"};
  struct Case {
    const char* name;
    std::string replace;  // "NAME=value" for the variable of that name; "NAME" alone drops it
    std::string fatal;
  };
  // A variable that is set but empty counts as missing, like one left out. 88x3 begins with
  // digits, so a parser that stopped at the first bad character would accept it as 88; 65536 is
  // one above the largest TCP port.
  const Case cases[] = {
      {"no port", "ZANTH_FG_MQTT_PORT",
       "All environment variables need to be set: [FGC_MQTT_SERVER_CRT FGC_MQTT_SERVER_KEY "
       "ROUTER_FUNCTION_ZRN FG_CLIENT_CERT_FINGERPRINTS FG_SUBSCRIPTIONS ZANTH_FG_MQTT_PORT]"},
      {"an empty router", "ROUTER_FUNCTION_ZRN=", "All environment variables need to be set: ["},
      {"a port that is no number", "ZANTH_FG_MQTT_PORT=88x3", "Failed to parse MQTT port."},
      {"a port too large", "ZANTH_FG_MQTT_PORT=65536", "Failed to parse MQTT port."},
      {"no fingerprints file", "FG_CLIENT_CERT_FINGERPRINTS=" + (dir / "absent.json"),
       "Failed to load client fingerprints"},
      {"no subscriptions file", "FG_SUBSCRIPTIONS=" + (dir / "absent.json"), "Failed to load subscriptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an '=' find returns npos and substr keeps the whole string, so both forms yield the
    // bare name: "ROUTER_FUNCTION_ZRN=" gives "ROUTER_FUNCTION_ZRN".
    const std::string name = c.replace.substr(0, c.replace.find('='));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "MY_FUNCTION_ZRN=zrn:zanth:lumo:::function:FGConnManager"};
    for (const auto& v : good) {
      // The good value is left out before any replacement is added, so no name appears twice; the
      // '=' in the prefix keeps a longer name that starts the same from matching.
      if (!v.starts_with(name + "=")) env.push_back(v);
    }
    if (c.replace.find('=') != std::string::npos) env.push_back(c.replace);
    testing::ChildOptions options;
    options.environment = env;
    // The program's path is passed as $0, so the shell doesn't parse it as script text. exec
    // replaces the shell, which makes the awaited status the program's own. Descriptor 5 is joined
    // to standard output so that the FATAL line shows up in Output(), while 3, 4 and 6 are closed.
    testing::ChildProgram sysparts({"/bin/sh", "-c", "exec \"$0\" -runAs=connectionManager 5>&1 3>&- 4>&- 6>&-",
                                    std::string(FG_BIN_DIR) + "/Sysparts"},
                                   options);
    EXPECT_EQ(sysparts.Wait(std::chrono::seconds(20)), 1) << sysparts.Output();
    EXPECT_NE(sysparts.Output().find(c.fatal), std::string::npos) << sysparts.Output();
  }
}

}  // namespace
}  // namespace fg::components::connmanager
