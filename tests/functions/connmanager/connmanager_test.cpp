/*
 * Checks the loaders that turn JSON extracts into the fingerprints kept per thing and the
 * subscription list. The tests write their input into a temporary directory, pass its path to a
 * loader and check the value or the error that comes back. The logger is captured before a load,
 * because an entry that is skipped shows up in the log while the load itself succeeds.
 */
#include <string>

#include <gtest/gtest.h>

#include "functions/connmanager/config/config.h"
#include "functions/connmanager/connmanager.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::functions::connmanager {
namespace {

class LoadersTest : public testing::LoggingTest {
 protected:
  testing::TempDir dir{"fg-connmanager"};
};

TEST_F(LoadersTest, FingerprintsAreKeptPerThingInOrderAndEntriesThatNameNoThingAreSkipped) {
  auto& log = CaptureLogger(config::kDefaultLoggerName);
  const std::string path = dir / "ClientCertFingerprints.json";
  testing::WriteFile(path, R"({"Content":[
    {"Fingerprint":"aa","ThingZrn":"zrn:zanth:ivrel:eu-north-1:123456789012:thing/lamp"},
    {"Fingerprint":"bb","ThingZrn":"zrn:zanth:ivrel:eu-north-1:123456789012:client/lamp"},
    {"Fingerprint":"cc","ThingZrn":"zrn:zanth:ivrel:eu-north-1:123456789012:thing/lamp"},
    {"Fingerprint":"dd","ThingZrn":"zrn:zanth:ivrel:eu-north-1:123456789012:thing/sensor"}]})");
  // The "bb" entry names a client, not a thing, so it is dropped and logged without failing the
  // load. "aa" and "cc" share the thing lamp and keep their file order.
  auto fps = LoadClientFingerprints(path);
  ASSERT_TRUE(fps) << fps.error().Message();
  EXPECT_EQ(*fps, (mqtt::ClientCertFingerprints{{"lamp", {"aa", "cc"}}, {"sensor", {"dd"}}}));
  EXPECT_TRUE(log.Contains("Invalid configuration error: Invalid ThingZrn in group.json."));
  EXPECT_TRUE(log.Contains("thingZrn doesn't match a valid thing Zrn regex, thingZrn: "
                           "zrn:zanth:ivrel:eu-north-1:123456789012:client/lamp"));
}

TEST_F(LoadersTest, UnreadableOrMalformedExtractsFail) {
  CaptureLogger(config::kDefaultLoggerName);
  const std::string bad = dir / "bad.json";
  testing::WriteFile(bad, "{not json");
  // absent.json is never written, so both loaders meet a parse failure and a failed read.
  for (const std::string& path : {bad, dir / "absent.json"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(LoadClientFingerprints(path));
    EXPECT_FALSE(LoadSubscriptions(path));
  }
  auto fps = LoadClientFingerprints(bad);
  ASSERT_FALSE(fps);
  EXPECT_TRUE(fps.error().Message().starts_with("failed to deserialize raw CertFingerprintDefinition, value: "));
}

TEST_F(LoadersTest, SubscriptionsAreReadInOrder) {
  CaptureLogger(config::kDefaultLoggerName);
  const std::string path = dir / "Subscriptions.json";
  testing::WriteFile(path, R"({"Content":[{"Id":"1","Source":"cloud","Subject":"a/#","Target":"x"},
                                          {"Id":"2","Source":"y","Subject":"b","Target":"cloud"}]})");
  auto subs = LoadSubscriptions(path);
  ASSERT_TRUE(subs);
  // An ASSERT, since the indexing below needs both elements to exist.
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].Id, "1");
  EXPECT_EQ((*subs)[1].Subject, "b");
}

}  // namespace
}  // namespace fg::functions::connmanager
