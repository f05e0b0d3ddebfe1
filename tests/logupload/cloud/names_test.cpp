// The names the cloud pusher builds and the patterns that guard them.
#include "logupload/cloud/names.h"

#include <gtest/gtest.h>

namespace fg::logupload::cloud {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A bare name, one led by the component and one that already has the whole prefix, with or without
// its first slash, come to the same form, so no part of the prefix is doubled. A slash at the end
// is dropped.
TEST(NamesTest, LogGroupNames) {
  struct Case {
    const char* component;
    std::string name;
    // In the long case the prefix has 21 characters, so the full name would have 621; the cut to
    // 512 leaves 491 of the 600 x's.
    std::string want;
  } cases[] = {
      {"FerngateSystem", "FerngateSystem/runtime", "/zanth/ferngate/FerngateSystem/runtime"},
      {"FerngateSystem", "/zanth/ferngate/FerngateSystem/runtime", "/zanth/ferngate/FerngateSystem/runtime"},
      {"FerngateSystem", "zanth/ferngate/FerngateSystem/runtime", "/zanth/ferngate/FerngateSystem/runtime"},
      {"Lumo", "/Lumo/eu-north-1/150987654321/f", "/zanth/ferngate/Lumo/eu-north-1/150987654321/f"},
      {"Lumo", "Lumo/eu-north-1/150987654321/f/", "/zanth/ferngate/Lumo/eu-north-1/150987654321/f"},
      {"Lumo", "f", "/zanth/ferngate/Lumo/f"},
      {"Lumo", "Lumo/" + std::string(600, 'x'), ("/zanth/ferngate/Lumo/" + std::string(600, 'x')).substr(0, 512)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CalculateLogGroupName(k.component, k.name), k.want);
  }
}

TEST(NamesTest, StreamsRollOverAtUtcMidnight) {
  const auto before = system_clock::time_point(milliseconds(1797465599999));  // 2026-12-16 23:59:59.999
  // Exactly 20,804 days of 86,400,000 ms after the epoch, so one millisecond less still belongs to
  // the day before.
  const auto after = system_clock::time_point(milliseconds(1797465600000));   // 2026-12-17 00:00:00.000
  EXPECT_EQ(CalculateLogStreamName(before, "150987654321", "group-1", "core1"), "2026/12/16/150987654321/group-1/core1");
  EXPECT_EQ(CalculateLogStreamName(after, "150987654321", "group-1", "core1"), "2026/12/17/150987654321/group-1/core1");
  // The date, account and group take 32 characters with their slashes, so 632 are cut to 512.
  EXPECT_EQ(CalculateLogStreamName(after, "150987654321", "group-1", std::string(600, 'c')).size(), 512u);
}

TEST(NamesTest, IdentityOfTheGroupAndTheCore) {
  auto ids = ExtractAccountIdAndGroupId("zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/group-1/versions/v-1");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, "150987654321");
  EXPECT_EQ(ids->second, "group-1");
  // Each text after the empty one breaks one part of the good one: an account of 11 digits instead
  // of 12, a capital in the group, a slash within the group, and a newline after the end, which a
  // pattern must not overlook.
  for (const char* bad : {"", "zrn:zanth:ferngate:eu-north-1:12345678901:/ferngate/groups/group-1/versions/v-1",
                          "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/Group/versions/v-1",
                          "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/g/x/versions/v-1",
                          "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/group-1/versions/v-1\n"}) {
    EXPECT_FALSE(ExtractAccountIdAndGroupId(bad)) << bad;
  }
  EXPECT_EQ(LocateThingName("zrn:zanth:ivrel:eu-north-1:150987654321:thing/core_1-a").value_or(""), "core_1-a");
  // An empty name after the last slash is a failure, not a found name that happens to be empty.
  for (const char* bad : {"", "zrn:zanth:ivrel:eu-north-1:150987654321:thing/", "thing/a:b", "thing/a*b", "thing/a/../b"}) {
    EXPECT_FALSE(LocateThingName(bad)) << bad;
  }
}

// The patterns must match the whole text. The region becomes part of the service's host name, so
// accepting a good region with more text behind it would change the host that requests go to.
TEST(NamesTest, PatternsGuardRegionsAndNames) {
  struct Case {
    // The three checks share this signature, so one table can drive them all.
    bool (*check)(std::string_view);
    std::string text;
    bool ok;
  } cases[] = {
      {IsRegion, "eu-north-1", true},
      {IsRegion, "us-gov-west-1", true},
      {IsRegion, "", false},
      {IsRegion, "eu-north-1.evil.example/", false},
      {IsRegion, "EU-north-1", false},
      {IsRegion, "eu-north-12", false},
      {IsLogGroupName, "/zanth/ferngate/Lumo/f#1.x_y-z", true},
      {IsLogGroupName, "/zanth/ferngate/Lumo/f g", false},
      {IsLogGroupName, "", false},
      {IsLogGroupName, std::string(513, 'a'), false},
      {IsLogStreamName, "2026/12/16/150987654321/group-1/core1", true},
      {IsLogStreamName, "a:b", false},
      {IsLogStreamName, "a*b", false},
      {IsLogStreamName, "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(k.check(k.text), k.ok) << k.text;
}

}  // namespace
}  // namespace fg::logupload::cloud
