/*
 * Tests the parser that turns a route end's text into a kind and a name, and the three scanners
 * for client, thing and function ZRNs. ParseZrn is held to tables of accepted and refused texts,
 * including the exact error. The scanners are compared with oracles built from the defining
 * patterns, over a large set of texts that each differ from a valid-looking seed by at most one
 * byte. That set lies close to the border between match and no match, where a hand-written scanner
 * is likeliest to go wrong.
 */
#include "routing/zrn.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"

namespace fg::routing {
namespace {

constexpr std::string_view kShadow = "zrn:zanth:lumo:::function:FGShadowService";
constexpr std::string_view kSync = "zrn:zanth:lumo:::function:FGShadowSyncManager";

TEST(ParseZrn, NamesEachKindOfEnd) {
  struct Case {
    std::string text;
    RouteEnd want;
  };
  // Both the client and the thing form give a device named "client/" plus the id, so "thing/dev-1"
  // and "client/dev-1" compare equal as route ends.
  const Case cases[] = {
      {"cloud", {ZrnTypeCloud, "cloud"}},
      {"FGShadowService", {ZrnTypeShadow, std::string(kShadow)}},
      {"FGShadowSyncManager", {ZrnTypeShadowSync, std::string(kSync)}},
      {"zrn:zanth:ivrel:us-east-1:150987654321:client/dev-1", {ZrnTypeDevice, "client/dev-1"}},
      {"zrn:zanth:ivrel:us-east-1:150987654321:thing/dev-1", {ZrnTypeDevice, "client/dev-1"}},
      {"zrn:zanth-cn-gov:ivrel:r:1:thing/a_b:c", {ZrnTypeDevice, "client/a_b:c"}},
      // A function keeps its whole ZRN, qualifier included; region and account may be empty.
      {"zrn:zanth:lumo:us-east-1:150987654321:function:Fn:3", {ZrnTypeFunction, "zrn:zanth:lumo:us-east-1:150987654321:function:Fn:3"}},
      {"zrn:zanth:lumo:us-east-1:150987654321:function:Fn", {ZrnTypeFunction, "zrn:zanth:lumo:us-east-1:150987654321:function:Fn"}},
      {"zrn:zanth:lumo:::function:FGCloudSpooler:1", {ZrnTypeFunction, "zrn:zanth:lumo:::function:FGCloudSpooler:1"}},
      {"zrn:zanth:lumo:r:1:function:f:$LATEST", {ZrnTypeFunction, "zrn:zanth:lumo:r:1:function:f:$LATEST"}},
      // The shadow service written as its ZRN is a function end with the same name.
      {std::string(kShadow), {ZrnTypeFunction, std::string(kShadow)}},
  };
  for (const auto& c : cases) {
    // The two service ZRNs are passed in by the caller, and the short service names come back as
    // these full texts.
    auto got = ParseZrn(c.text, kShadow, kSync);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseZrn, RefusesOtherTexts) {
  // Matching covers the whole text: a leading "x", a trailing newline and a trailing NUL are all
  // refused. The last entry gives its length, 27 visible bytes plus the NUL, because the
  // constructor would otherwise stop before the NUL.
  const std::string cases[] = {
      "",
      "Cloud",
      "cloud ",
      "FGShadowService:1",
      "zrn:zanth:ivrel:us-east-1:150987654321:client/",          // no client id
      "zrn:zanth:ivrel::150987654321:client/d",                  // device ZRNs need a region
      "zrn:zanth:ivrel:r:12a:client/d",                          // and a numeric account
      "zrn:zanth:ivrel:r:1:client/d/e",
      "zrn:zanth:ivrel:r:1:device/d",
      "zrn:zanth-:lumo:::function:f",
      "zrn:zanth-CN:lumo:::function:f",
      "zrn:zanth:lumo:::function:",
      "zrn:zanth:lumo:::function:f:",
      "zrn:zanth:lumo:::function:f:1:2",
      "zrn:zanth:lumo:::function:f:1-2",
      "zrn:zanth:lumo:r_x::function:f",
      "xzrn:zanth:lumo:::function:f",
      "zrn:zanth:lumo:::function:f\n",
      std::string("zrn:zanth:lumo:::function:f\0", 28),
  };
  for (const auto& text : cases) {
    auto got = ParseZrn(text, kShadow, kSync);
    ASSERT_FALSE(got.has_value()) << text;
    // The message ends with the refused text unchanged, even when that text is empty or holds a
    // NUL.
    EXPECT_EQ(got.error().Message(), "The provided zrn is not in proper format. " + text);
  }
}

// Every single-byte change of a set of ZRNs, checked against the defining patterns.
std::set<std::string> zrnVariants() {
  const std::vector<std::string> seeds = {
      "zrn:zanth:ivrel:us-east-1:150987654321:client/dev-1",
      "zrn:zanth-us-gov:ivrel:r:1:thing/a_b:c",
      "zrn:zanth:lumo:us-east-1:150987654321:function:Fn-1_x:3",
      "zrn:zanth-cn:lumo:::function:FGRouter",
      "zrn:zanth:lumo:r:a1:function:f:$LATEST",
  };
  const std::string alphabet = std::string("aZ09-_:/$.+#\n ") + '\0' + '\xe9';
  // A set, because many edits coincide: replacing a byte with itself gives back the seed, and
  // deleting either of two equal neighbours gives the same text.
  std::set<std::string> out(seeds.begin(), seeds.end());
  for (const auto& s : seeds) {
    // The index runs one past the last byte so that insertion also covers the end of the text,
    // where deletion and replacement have nothing to act on. A seed of n bytes yields up to n
    // deletions, 16(n + 1) insertions and 16n replacements, so the 37-byte one gives at most 1237
    // texts.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size()) out.insert(s.substr(0, i) + s.substr(i + 1));
      for (char c : alphabet) {
        out.insert(s.substr(0, i) + c + s.substr(i));
        if (i < s.size()) out.insert(s.substr(0, i) + c + s.substr(i + 1));
      }
    }
  }
  return out;
}

TEST(ZrnScanners, AgreeWithTheDefiningPatterns) {
  testing::Oracle client(testing::kClientPattern), thing(testing::kThingPattern),
      function(testing::kFunctionPattern);
  ASSERT_TRUE(client.ok() && thing.ok() && function.ok()) << client.error() << thing.error() << function.error();
  int matched = 0;
  for (const std::string& text : zrnVariants()) {
    // Copies the view into an owned string so that it can be compared with the oracle's group,
    // keeping "no match" distinct from an empty match.
    auto opt = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(opt(MatchClientZrn(text)), client.Group(text, "clientId")) << text;
    EXPECT_EQ(opt(MatchThingZrn(text)), thing.Group(text, "thingId")) << text;
    EXPECT_EQ(opt(MatchFunctionZrn(text)), function.Group(text, "lumoName")) << text;
    matched += client.Matches(text) + thing.Matches(text) + function.Matches(text);
  }
  // The variants exercise both answers of every pattern.
  EXPECT_GT(matched, 100);
}

}  // namespace
}  // namespace fg::routing
