/*
 * Builds routing tables from short subscription lists and checks what GetRoute gives back for a
 * source and a topic: which targets, in which order, and whether the source is known at all. Tests
 * of the default table go through build(), which wraps the list in a RouterConfig, while those of
 * the connection manager's table call its factory directly. A bad subscription either fails the
 * whole table or is skipped with a warning, and separate tests pin down which. The fixture
 * captures the same logger that the table writes to, so skipped entries and load messages can be
 * read back.
 */
#include "routing/route_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace fg::routing {
namespace {

using group::model::SubscriptionDefinition;
using logging::LogLevel;

constexpr char kLogger[] = "routing-table-test";
// In a subscription, the words FGShadowService and FGShadowSyncManager resolve to these two ZRNs,
// because the tests hand both to the table through RouterConfig.
const std::string kShadow = "zrn:zanth:lumo:::function:FGShadowService";
const std::string kSync = "zrn:zanth:lumo:::function:FGShadowSyncManager";
const std::string kFnA = "zrn:zanth:lumo:us-east-1:150987654321:function:A";
// Differs from kFnA only by its version qualifier, which shows whether ends are compared with the
// qualifier or without it.
const std::string kFnA1 = kFnA + ":1";
const std::string kFnB = "zrn:zanth:lumo:us-east-1:150987654321:function:B:2";
const std::string kClient = "zrn:zanth:ivrel:us-east-1:150987654321:client/d1";
// Shares the id d1 with kClient; both come out of the table as "client/d1".
const std::string kThing = "zrn:zanth:ivrel:us-east-1:150987654321:thing/d1";
const std::string kOtherThing = "zrn:zanth:ivrel:us-east-1:150987654321:thing/d2";

// Gives n slashes and therefore n + 1 levels: slashes(2) is "a/a/a".
std::string slashes(int n) {
  std::string s = "a";
  for (int i = 0; i < n; ++i) s += "/a";
  return s;
}

class RouteTableTest : public fg::testing::LoggingTest {
 protected:
  // The capture has to be in place before a test calls build(), since the table logs while it is
  // being built.
  void SetUp() override { capture_ = &CaptureLogger(kLogger); }

  // Takes the list by value, so a caller can build several tables from one vector. Without a
  // second argument the table uses RouteFilterRouter, which leaves out device-to-device routes.
  Result<std::unique_ptr<RouteTable>> build(std::vector<SubscriptionDefinition> subs,
                                            RouteFilter filter = RouteFilterRouter) {
    auto cfg = std::make_shared<RouterConfig>(RouterConfig{kShadow, kSync, std::move(subs)});
    return NewRouteTable(&logging::GetLogger(kLogger), cfg, std::move(filter));
  }

  // Not deleted by the fixture; null until SetUp has run.
  fg::testing::LogCapture* capture_ = nullptr;
};

// An unknown source and a known source without a match both become an empty vector here. Where the
// difference matters, the tests check has_value() on the result itself.
std::vector<std::string> targets(const std::optional<std::vector<RoutePtr>>& routes) {
  std::vector<std::string> out;
  if (routes) {
    for (const auto& r : *routes) out.push_back(r->Target);
  }
  return out;
}

TEST_F(RouteTableTest, BuildsRoutesWithTheirEndsNamedAndTyped) {
  auto table = build({
      {"1", "cloud", "shadow/update", "FGShadowService"},
      {"2", kThing, "t/1", kFnA},
      {"3", kClient, "t/1", "cloud"},
      {"4", kFnA, "x", kFnB},
      {"5", kFnA1, "x", kFnA},
      {"6", "FGShadowSyncManager", "$zanth/s/#", kClient},
  });
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // table that was built.
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  const RouteTable& t = **table;

  auto shadow = t.GetRoute("cloud", "shadow/update");
  ASSERT_TRUE(shadow.has_value());
  ASSERT_EQ(shadow->size(), 1u);
  // Compares the whole route: the target given as a word is stored as the full ZRN with its own
  // type, and the subject stays as written.
  EXPECT_EQ(*shadow->front(), (Route{"1", "cloud", ZrnTypeCloud, "shadow/update", kShadow, ZrnTypeShadow}));

  // A thing ZRN and a client ZRN with the same id are one source.
  EXPECT_EQ(targets(t.GetRoute("client/d1", "t/1")), (std::vector<std::string>{kFnA, "cloud"}));
  // Device sources are keyed by their short form, so a caller must look up "client/d1"; the full
  // ZRN from the subscription is not found.
  EXPECT_FALSE(t.GetRoute(kThing, "t/1").has_value());

  // With and without a version qualifier: two different ends.
  EXPECT_EQ(targets(t.GetRoute(kFnA, "x")), (std::vector<std::string>{kFnB}));
  EXPECT_EQ(targets(t.GetRoute(kFnA1, "x")), (std::vector<std::string>{kFnA}));

  // The final "#" takes all eight levels from a to h, and the "$" level matches because the filter
  // spells it out.
  auto fromSync = t.GetRoute(kSync, "$zanth/s/a/b/c/d/e/f/g/h");
  ASSERT_TRUE(fromSync.has_value());
  ASSERT_EQ(fromSync->size(), 1u);
  EXPECT_EQ(fromSync->front()->SourceType, ZrnTypeShadowSync);
  EXPECT_EQ(fromSync->front()->TargetType, ZrnTypeDevice);
  EXPECT_EQ(fromSync->front()->Target, "client/d1");

  // A known source with no matching subject: an empty list, and found.
  auto none = t.GetRoute(kFnA, "y");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(t.GetRoute("zrn:zanth:lumo:::function:Unknown", "x").has_value());
}

TEST_F(RouteTableTest, OrdersTheRoutesOfATopic) {
  const std::string t1 = kFnB, t2 = "cloud", t3 = kThing, t4 = "FGShadowService", t5 = "FGShadowSyncManager";
  auto table = build({{"1", kFnA, "a/b", t1}, {"2", kFnA, "#", t2}, {"3", kFnA, "a/+", t3},
                      {"4", kFnA, "a/#", t4}, {"5", kFnA, "+/b", t5}});
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  // Routes ending in "#" come first, from the root down: "#" gives cloud, then "a/#" gives the
  // shadow. The exact matches follow, with a literal level before "+": "a/b", "a/+", "+/b". The
  // order of the subscriptions plays no part between different subjects.
  EXPECT_EQ(targets((*table)->GetRoute(kFnA, "a/b")),
            (std::vector<std::string>{"cloud", kShadow, kFnB, "client/d1", kSync}));
  // "a/#" needs at least one level after "a/", and the other three filters have two levels, so
  // only "#" is left.
  EXPECT_EQ(targets((*table)->GetRoute(kFnA, "a")), (std::vector<std::string>{"cloud"}));
}

TEST_F(RouteTableTest, SystemTopicsMatchNoWildcardInTheFirstLevel) {
  auto table = build({{"1", "cloud", "#", kFnA}, {"2", "cloud", "+/x", kFnB}, {"3", "cloud", "$zanth/+", kSync},
                      {"4", "cloud", "$zanth/#", kShadow}, {"5", "cloud", "+/+", kThing}});
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  // "#", "+/x" and "+/+" would fit by shape but start with a wildcard, which a "$" topic does not
  // accept. Of the two that remain, the "#" route precedes the "+" route.
  EXPECT_EQ(targets((*table)->GetRoute("cloud", "$zanth/x")), (std::vector<std::string>{kShadow, kSync}));
  EXPECT_EQ(targets((*table)->GetRoute("cloud", "zanth/x")), (std::vector<std::string>{kFnA, kFnB, "client/d1"}));
  // A "$" matters only at the start of the topic, so "#" and "+/+" match here. "+/x" fails because
  // its second level is the literal x, not "$x".
  EXPECT_EQ(targets((*table)->GetRoute("cloud", "a/$x")), (std::vector<std::string>{kFnA, "client/d1"}));
}

TEST_F(RouteTableTest, LogsEachAddedSubscriptionAndTheLoadedTables) {
  ASSERT_TRUE(build({{"1", "cloud", "a/b", "FGShadowService"}, {"2", kThing, "t", kFnA}}).has_value());
  // Types are logged as numbers, here 2 for cloud, 3 for shadow, 1 for device and 0 for function,
  // so renumbering ZrnType changes these messages. The ends appear in resolved form, "client/d1"
  // rather than the thing ZRN.
  EXPECT_EQ(capture_->appender().Messages(LogLevel::Info),
            (std::vector<std::string>{
                "Subscription added to the system\t{\"source\": \"cloud\", \"sourceType\": 2, \"subject\": \"a/b\", "
                "\"target\": \"" + kShadow + "\", \"targetType\": 3}",
                "Subscription added to the system\t{\"source\": \"client/d1\", \"sourceType\": 1, \"subject\": \"t\", "
                "\"target\": \"" + kFnA + "\", \"targetType\": 0}",
            }));
  // One trie is dumped per source. client/d1 stands before cloud although cloud was added first,
  // so the dump does not follow the order of the list. The newlines inside it are escaped, hence
  // the double backslashes.
  EXPECT_EQ(capture_->appender().Messages(LogLevel::Debug),
            (std::vector<std::string>{
                "loading subscriptions\t{\"trie\": \"client/d1:\\nt=[name=t numChildren=0 subscriptions=[" + kFnA +
                "]]\\ncloud:\\na=[name=a numChildren=1 subscriptions=[]]\\n    b=[name=b numChildren=0 "
                "subscriptions=[" + kShadow + "]]\\n\"}"}));
}

// Failures that stop the whole table: an end that does not parse, or a subject that breaks the
// subject rules, wherever it stands in the list.
TEST_F(RouteTableTest, UnparsableEndsAndBadSubjectsFailTheWholeTable) {
  const SubscriptionDefinition good{"ok", kFnA, "a", kFnB};
  struct Case {
    SubscriptionDefinition sub;
    std::string want;
  };
  // The first case shows that the word "cloud" is case-sensitive: "Cloud" is treated as a ZRN and
  // fails to parse. The last two cases sit one past their limits, 8 slashes against 7 and 257
  // bytes against 256.
  const Case cases[] = {
      {{"1", "Cloud", "a", kFnA},
       "Invalid configuraion error: unable to parse source zrn. The provided zrn is not in proper format. Cloud"},
      {{"2", kFnA, "a", "function:B"},
       "Invalid configuraion error: unable to parse target zrn. The provided zrn is not in proper format. function:B"},
      // Parsing comes before the filter: a device-to-device route with a bad end still fails.
      {{"3", kThing, "a", "zrn:zanth:ivrel:r:1:thing/"},
       "Invalid configuraion error: unable to parse target zrn. The provided zrn is not in proper format. "
       "zrn:zanth:ivrel:r:1:thing/"},
      {{"4", kFnA, slashes(8), kFnB},
       "Invalid configuraion error: The message subject contains more than 7 slashes."},
      {{"5", kThing, std::string(257, 's'), "cloud"},
       "Invalid configuraion error: The message topic exceeded the max allowed size of 256 bytes."},
  };
  for (const auto& c : cases) {
    // The bad entry stands first in one run and between two good ones in the other, so neither an
    // earlier nor a later good subscription rescues the table.
    for (bool goodFirst : {false, true}) {
      std::vector<SubscriptionDefinition> subs;
      if (goodFirst) subs.push_back(good);
      subs.push_back(c.sub);
      subs.push_back(good);
      auto table = build(subs);
      ASSERT_FALSE(table.has_value()) << c.sub.Id;
      EXPECT_EQ(table.error().Message(), c.want);
    }
  }
}

// Subscriptions that are only skipped: the table is built with every other subscription.
TEST_F(RouteTableTest, RefusedFiltersAndDuplicatesSkipOnlyThatSubscription) {
  struct Case {
    std::vector<SubscriptionDefinition> subs;
    std::string source;
    std::string topic;
    std::vector<std::string> wantTargets;
    int wantWarnings;
    std::string wantError;  // errorString of the warning, when one is expected
  };
  // In each case the last subscription is a good one, and its target must still be found after the
  // skipped entries. Of two duplicates the first stays, and a different id does not make the
  // second one distinct.
  const Case cases[] = {
      {{{"1", kFnA, "", kFnB}, {"2", kFnA, "a", "cloud"}}, kFnA, "a", {"cloud"}, 1,
       "Length of subject needs to be greater than 0."},
      {{{"1", kFnA, "a#", kFnB}, {"2", kFnA, "a", "cloud"}}, kFnA, "a", {"cloud"}, 1,
       "The subscribe topic is in invalid format."},
      {{{"1", kFnA, "a/#/b", kFnB}, {"2", kFnA, "a/b", "cloud"}}, kFnA, "a/b", {"cloud"}, 1,
       "The subscribe topic is in invalid format."},
      // Same source, subject and target under another id.
      {{{"1", kFnA, "a", kFnB}, {"2", kFnA, "a", kFnB}, {"3", kFnA, "a", "cloud"}}, kFnA, "a", {kFnB, "cloud"}, 1,
       "Duplicate entry is not allowed"},
      // The shadow word and the shadow service's ZRN are one target.
      {{{"1", "cloud", "s", "FGShadowService"}, {"2", "cloud", "s", kShadow}}, "cloud", "s", {kShadow}, 1,
       "Duplicate entry is not allowed"},
      // Device to device is left out by the daemon's filter, silently, even with a bad subject.
      {{{"1", kThing, slashes(9), kOtherThing}, {"2", kThing, "a", kOtherThing}, {"3", kThing, "a", "cloud"}},
       "client/d1", "a", {"cloud"}, 0, ""},
  };
  for (const auto& c : cases) {
    // All cases share one capture, so warnings left from the previous case would be counted again
    // without this.
    capture_->appender().Clear();
    auto table = build(c.subs);
    ASSERT_TRUE(table.has_value()) << c.subs[0].Subject << ": " << table.error().Message();
    EXPECT_EQ(targets((*table)->GetRoute(c.source, c.topic)), c.wantTargets) << c.subs[0].Subject;
    auto warnings = capture_->appender().Messages(LogLevel::Warn);
    // Must stop the test on a mismatch, because warnings[0] is read below.
    ASSERT_EQ(static_cast<int>(warnings.size()), c.wantWarnings) << c.subs[0].Subject;
    if (c.wantWarnings) {
      // Only the start and the end of the message are compared; the fields of the subscription in
      // between vary from case to case.
      EXPECT_TRUE(warnings[0].starts_with("unable to add the new subscription\t{\"source\": ")) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with("\"errorString\": \"" + c.wantError + "\"}")) << warnings[0];
    }
  }
}

TEST_F(RouteTableTest, SubjectLimits) {
  struct Case {
    std::string subject;
    bool ok;
  };
  // "$zanth/" + slashes(8) holds nine slashes and still passes, so the limit of seven is not
  // applied to such a subject as it is to slashes(8).
  const Case cases[] = {
      {slashes(7), true},
      {slashes(8), false},
      {"$zanth/" + slashes(8), true},
      {std::string(256, 's'), true},
      {std::string(257, 's'), false},
  };
  for (const auto& c : cases) {
    // Both ends are functions, which the default filter keeps, so the subject does get checked. A
    // device-to-device pair would be dropped first and every case would succeed.
    EXPECT_EQ(build({{"1", kFnA, c.subject, kFnB}}).has_value(), c.ok) << c.subject;
  }
}

TEST_F(RouteTableTest, FiltersDecideWhichRoutesStay) {
  std::vector<SubscriptionDefinition> subs = {
      {"1", kThing, "a", kOtherThing}, {"2", kThing, "a", "cloud"}, {"3", kFnA, "a", kThing}};
  auto daemon = build(subs);
  ASSERT_TRUE(daemon.has_value());
  EXPECT_EQ(targets((*daemon)->GetRoute("client/d1", "a")), (std::vector<std::string>{"cloud"}));
  EXPECT_EQ(targets((*daemon)->GetRoute(kFnA, "a")), (std::vector<std::string>{"client/d1"}));

  // A table that keeps only routes from devices (the device gateway's kind of filter).
  auto devicesOnly = build(subs, [](ZrnType source, ZrnType) { return source != ZrnTypeDevice; });
  // A filter returns true to leave a route out, so this one drops the third subscription and keeps
  // the device-to-device route that the default filter removes.
  ASSERT_TRUE(devicesOnly.has_value());
  EXPECT_EQ(targets((*devicesOnly)->GetRoute("client/d1", "a")), (std::vector<std::string>{"client/d2", "cloud"}));
  // The only route from kFnA was left out, so the source itself is unknown, not known with an
  // empty list.
  EXPECT_FALSE((*devicesOnly)->GetRoute(kFnA, "a").has_value());
}

TEST_F(RouteTableTest, RefusesMissingParameters) {
  auto cfg = std::make_shared<RouterConfig>();
  EXPECT_EQ(NewIPCRouteTable(nullptr, cfg).error().Message(), "NewRouteTable Parameter cannot be nil");
  EXPECT_EQ(NewIPCRouteTable(&logging::GetLogger(kLogger), nullptr).error().Message(),
            "NewRouteTable Parameter cannot be nil");
  // A config without subscriptions is not a missing parameter: the table is built and simply knows
  // no source.
  auto empty = NewIPCRouteTable(&logging::GetLogger(kLogger), cfg);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE((*empty)->GetRoute("cloud", "a").has_value());
}

// The connection manager's table keeps only the routes that start at a device.
TEST_F(RouteTableTest, ConnectionManagerTableKeepsOnlyRoutesFromDevices) {
  // Built by hand because NewCMRouteTable takes no filter argument, unlike the factory behind
  // build().
  auto cfg = std::make_shared<RouterConfig>(RouterConfig{kShadow, kSync, {
      {"1", kThing, "t/1", kOtherThing},
      {"2", kThing, "t/1", kFnA},
      {"3", kFnA, "t/1", kThing},
      {"4", "cloud", "t/1", kThing},
      // Left out, so its subject is never checked.
      {"5", kFnA, slashes(8), kFnB},
  }});
  auto table = NewCMRouteTable(&logging::GetLogger(kLogger), cfg);
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  // Both routes have the same subject, so they keep the order of the list.
  EXPECT_EQ(targets((*table)->GetRoute("client/d1", "t/1")),
            (std::vector<std::string>{"client/d2", kFnA}));
  EXPECT_FALSE((*table)->GetRoute(kFnA, "t/1").has_value());
  EXPECT_FALSE((*table)->GetRoute("cloud", "t/1").has_value());

  // In these pairs the source alone decides: a device source is kept with either target, and a
  // device target does not save a route from another source.
  const struct {
    ZrnType source, target;
    bool leftOut;
  } filter[] = {{ZrnTypeDevice, ZrnTypeDevice, false}, {ZrnTypeDevice, ZrnTypeCloud, false},
                {ZrnTypeFunction, ZrnTypeDevice, true}, {ZrnTypeCloud, ZrnTypeDevice, true},
                {ZrnTypeShadow, ZrnTypeFunction, true}, {ZrnTypeShadowSync, ZrnTypeDevice, true}};
  for (const auto& f : filter) EXPECT_EQ(RouteFilterCM(f.source, f.target), f.leftOut);
}

TEST_F(RouteTableTest, ConnectionManagerTableFailsOnABadSubjectFromADeviceOrABadEnd) {
  // The first subject has the same 8 slashes as subscription 5 in the test above, but it starts at
  // a device, so it is kept, checked and refused. The second starts at a function and would be
  // left out, yet its target is parsed before the filter is asked.
  const struct {
    SubscriptionDefinition sub;
    std::string want;
  } cases[] = {
      {{"1", kThing, slashes(8), kFnA}, "Invalid configuraion error: The message subject contains more than 7 slashes."},
      {{"2", kFnA, "a", "function:B"},
       "Invalid configuraion error: unable to parse target zrn. The provided zrn is not in proper format. function:B"},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<RouterConfig>(RouterConfig{kShadow, kSync, {c.sub}});
    auto table = NewCMRouteTable(&logging::GetLogger(kLogger), cfg);
    ASSERT_FALSE(table.has_value()) << c.want;
    EXPECT_EQ(table.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace fg::routing
