/*
 * Drives RouteMessage from a publisher's encoded client context and payload to the work items
 * handed to a WorkPoster. The fixture builds a real route table from a small configuration, while
 * FakePoster stands in for the registry and the work pool and records what it is given. The tests
 * then read the posted items, the batch sizes and the captured log lines. Refusal lines go through
 * one RouteRefusalLog per test whose clock is now_, so counts of held-back lines carry over from
 * one publish to the next until a test moves now_ on.
 */
#include "routing/publish.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "support/malformed_subjects.h"
#include "support/peer_text.h"
#include "support/log_capture.h"

namespace fg::routing {
namespace {

using group::model::SubscriptionDefinition;
using logging::LogLevel;
using ipcwire::ClientContextBuilder;

const std::string kUserA = "zrn:zanth:lumo:us-east-1:150987654321:function:A:1";
const std::string kUserB = "zrn:zanth:lumo:us-east-1:150987654321:function:B:1";
// Not among the functions FakePoster knows at first; a test that needs all three "fan/x" routes to
// be served inserts it.
const std::string kMissing = "zrn:zanth:lumo:us-east-1:150987654321:function:Gone:1";
const std::string kShadow = "zrn:zanth:lumo:::function:FGShadowService";
const std::string kSync = "zrn:zanth:lumo:::function:FGShadowSyncManager";
const std::string kThing = "zrn:zanth:ivrel:us-east-1:150987654321:thing/lamp";
const std::string kWorker = "worker-7";

// The registry and work manager as publish routing sees them: a set of known functions and a
// pool with a number of free places.
class FakePoster : public WorkPoster {
 public:
  // The transparent comparison lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> known = {kUserA,  kUserB,         kShadow, kSync, std::string(kConnManagerZrn),
                                              std::string(kCloudSpoolerZrn)};
  // Goes down with each accepted batch and is never refilled by the fake; tests set it again
  // themselves.
  size_t freePlaces = 1024;
  std::optional<Error> otherFailure;  // every PutWork fails with it when set
  std::vector<RoutedWork> posted;
  // Holds the size of every PutWork call, refused ones included, which shows whether the routes
  // were offered together or one at a time.
  std::vector<size_t> batches;

  Status CheckTarget(std::string_view zrn) override {
    if (known.contains(zrn)) return Ok();
    return Fail(Error::Format("Function [{}] can not be found", zrn));
  }
  // A batch is taken whole or refused whole. Its size is noted before any check, and otherFailure
  // is looked at before the free places, so it also applies when the pool is full.
  Status PutWork(std::vector<RoutedWork> items) override {
    batches.push_back(items.size());
    if (otherFailure) return Fail(*otherFailure);
    if (items.size() > freePlaces) {
      // The second number is the places in use plus the batch: with 2 free places and 3 items,
      // 1024 - 2 + 3 = 1025.
      return Fail(Error::Format("Reach maximum work item limit {}, would have overflowed to {}", 1024,
                                1024 - freePlaces + items.size())
                      .Tagged(kWorkItemPoolFull));
    }
    freePlaces -= items.size();
    for (auto& i : items) posted.push_back(std::move(i));
    return Ok();
  }
};

// Each context carries an extra key, so the exact comparisons of routed contexts also show that
// unknown keys are dropped. An empty policy leaves the policy key out altogether.
std::string context(const std::string& source, const std::string& subject, const std::string& policy = "") {
  ClientContextBuilder b;
  b.WithSource(source).WithSubject(subject).WithKeyValue("extra", "not passed on");
  if (!policy.empty()) b.WithQueueFullPolicy(policy);
  return b.Build().Encode().value();
}

// The fallback text makes a context that cannot be decoded fail the comparison visibly.
std::string decodedContext(const RoutedWork& w) { return commons::Base64Decode(w.ClientContext).value_or("<bad>"); }

Payload payload(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Checks the length first, so that index 14, the version digit, exists. The loop then refuses both
// a missing dash and one in the wrong place. The cast is needed because isxdigit is undefined for
// negative char values.
bool isUuidV4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

class PublishTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    // The columns are id, source, subject and target. A publish from "cloud" on "fan/x" matches
    // routes 5, 6 and 7, and only route 6 leads to a function the poster does not know. A target
    // "cloud" is served by the cloud spooler, a thing by the connection manager, and the two bare
    // shadow names by the ZRNs given first.
    auto cfg = std::make_shared<RouterConfig>(RouterConfig{kShadow, kSync, {
        {"1", kUserA, "to/cloud", "cloud"},
        {"2", kUserA, "to/b", kUserB},
        {"3", kUserA, "to/device", kThing},
        {"4", kUserA, "to/shadow", "FGShadowService"},
        {"5", "cloud", "fan/#", kUserB},
        {"6", "cloud", "fan/+", kMissing},
        {"7", "cloud", "fan/x", "FGShadowSyncManager"},
        {"8", kThing, "lamp/state", kUserA},
        {"9", kUserA, "bad/#", kThing},
    }});
    auto table = NewIPCRouteTable(&logging::GetLogger("runtime"), cfg);
    ASSERT_TRUE(table.has_value()) << table.error().Message();
    table_ = std::move(*table);
    // Drops what building the table may have logged, so the tests see only the lines of their
    // publishes.
    log_->appender().Clear();
  }

  Status publish(const std::string& publisher, const std::string& ctx, Payload body = payload("hello")) {
    return RouteMessage(*table_, poster_, kWorker, publisher, ctx, std::move(body), &refusals_);
  }

  // The refusal lines' clock: a test moves it on by whole intervals.
  static constexpr std::chrono::seconds kInterval{10};
  RouteRefusalLog::Clock::time_point now_ = RouteRefusalLog::Clock::time_point{} + std::chrono::hours(1);

  fg::testing::LogCapture* log_ = nullptr;
  std::unique_ptr<RouteTable> table_;
  FakePoster poster_;
  // The function reads now_ through the fixture at each call, so a change to now_ takes effect at
  // once.
  RouteRefusalLog refusals_{kInterval, [this] { return now_; }};
};

TEST_F(PublishTest, EachRouteBecomesAnEventItemForTheFunctionServingItsTarget) {
  struct Case {
    std::string publisher;
    std::string source;
    std::string subject;
    std::string wantFunction;
    std::string wantContext;
  };
  const Case cases[] = {
      // System functions learn the source; user functions get the subject only.
      {kUserA, kUserA, "to/cloud", std::string(kCloudSpoolerZrn),
       R"({"custom":{"source":")" + kUserA + R"(","subject":"to/cloud"}})"},
      {kUserA, kUserA, "to/b", kUserB, R"({"custom":{"subject":"to/b"}})"},
      {kUserA, kUserA, "to/device", std::string(kConnManagerZrn),
       R"({"custom":{"deviceId":"client/lamp","source":")" + kUserA + R"(","subject":"to/device"}})"},
      {kUserA, kUserA, "to/shadow", kShadow, R"({"custom":{"source":")" + kUserA + R"(","subject":"to/shadow"}})"},
      // A system function publishes under any source.
      {std::string(kConnManagerZrn), kThing, "lamp/state", kUserA, R"({"custom":{"subject":"lamp/state"}})"},
  };
  for (const auto& c : cases) {
    poster_.posted.clear();
    // A row with kThing as its source describes a message from a device, which calls itself
    // "client/lamp" in the context. The route entered under the thing's ZRN has to match it, and
    // the item's Invoker keeps the client form.
    const std::string ctx = c.source == kThing ? context("client/lamp", c.subject) : context(c.source, c.subject);
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(publish(c.publisher, ctx)) << c.subject;
    ASSERT_EQ(poster_.posted.size(), 1u) << c.subject;
    const RoutedWork& w = poster_.posted[0];
    EXPECT_EQ(w.FuncZrn, c.wantFunction);
    EXPECT_EQ(decodedContext(w), c.wantContext);
    EXPECT_EQ(w.SourceId, kWorker);
    EXPECT_EQ(w.Invoker, c.source == kThing ? "client/lamp" : c.source);
    EXPECT_EQ(*w.Input, "hello");
    EXPECT_TRUE(isUuidV4(w.InvocationId)) << w.InvocationId;
    EXPECT_GE(w.CreatedTime, before);
  }
}

TEST_F(PublishTest, ManyRoutesShareThePayloadAndSkipUnknownTargets) {
  Payload body = payload("shared bytes");
  // Published as the cloud spooler because a user function may not name "cloud" as its source.
  ASSERT_TRUE(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x"), body));
  // Route order: "#" first, then the exact and "+" nodes; the unknown function is left out.
  ASSERT_EQ(poster_.posted.size(), 2u);
  EXPECT_EQ(poster_.posted[0].FuncZrn, kUserB);
  EXPECT_EQ(poster_.posted[1].FuncZrn, kSync);
  // The pointers are compared, not the text: all items must refer to the publisher's one buffer.
  EXPECT_EQ(poster_.posted[0].Input.get(), body.get());
  EXPECT_EQ(poster_.posted[1].Input.get(), body.get());
  EXPECT_NE(poster_.posted[0].InvocationId, poster_.posted[1].InvocationId);

  EXPECT_EQ(log_->appender().Messages(LogLevel::Error),
            (std::vector<std::string>{"Failed to get function configurations.\t{\"function\": \"" + kMissing +
                                      "\", \"errorString\": \"Function [" + kMissing +
                                      "] can not be found\", \"suppressed\": 0}"}));
  // Every route is named among the destinations, the skipped one too.
  EXPECT_TRUE(log_->Contains("\"destinations\": \"" + kUserB + ", " + kSync + ", " + kMissing + "\""))
      << ::testing::PrintToString(log_->Messages());
}

// One publish reaching plain functions, system functions and several devices (one of them twice):
// each item carries exactly the context its route alone would be given.
TEST_F(PublishTest, MixedRoutesOfOnePublishEachGetTheirOwnContext) {
  const std::string kFan = "zrn:zanth:ivrel:us-east-1:150987654321:thing/fan";
  // All eight subscriptions match "mix/t": three name it exactly, three use "#" and two use "+".
  // Both things and kUserB occur twice under different patterns, and each occurrence gets an item
  // of its own.
  auto cfg = std::make_shared<RouterConfig>(RouterConfig{kShadow, kSync, {
      {"1", kUserA, "mix/t", kUserB},
      {"2", kUserA, "mix/t", kThing},
      {"3", kUserA, "mix/#", "cloud"},
      {"4", kUserA, "mix/+", kThing},
      {"5", kUserA, "mix/#", kUserB},
      {"6", kUserA, "mix/t", kFan},
      {"7", kUserA, "mix/+", "FGShadowService"},
      {"8", kUserA, "mix/#", kFan},
  }});
  auto table = NewIPCRouteTable(&logging::GetLogger("runtime"), cfg);
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  auto routes = (*table)->GetRoute(kUserA, "mix/t");
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 8u);
  ASSERT_TRUE(RouteMessage(**table, poster_, kWorker, kUserA, context(kUserA, "mix/t"), payload("m")));
  ASSERT_EQ(poster_.posted.size(), routes->size());
  // Pairing items with routes by index works because the poster knows every target here; a skipped
  // route would shift the items after it.
  for (size_t i = 0; i < routes->size(); ++i) {
    const Route& r = *(*routes)[i];
    const RoutedWork& w = poster_.posted[i];
    // The expected context is built from this route alone. The encoded strings are compared, so a
    // key left over from a neighbouring route or a changed key order would show.
    ClientContextBuilder b;
    b.WithSubject("mix/t");
    if (r.TargetType == ZrnTypeDevice) b.WithTargetDevice(r.Target);
    if (IsSystemLumo(w.FuncZrn)) b.WithSource(kUserA);
    EXPECT_EQ(w.ClientContext, b.Build().Encode().value()) << r.Target;
  }
}

TEST_F(PublishTest, AllOrErrorPostsEverythingOrNothing) {
  // With this function known, "fan/x" gives three items, one more than the two free places.
  poster_.known.insert(kMissing);
  poster_.freePlaces = 2;
  auto refused = publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x", "AllOrError"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kWorkItemPoolFull));
  EXPECT_EQ(refused.error().Message(), "Reach maximum work item limit 1024, would have overflowed to 1025");
  EXPECT_TRUE(poster_.posted.empty());
  // One batch of three shows that the items were offered together, so the pool could refuse them
  // as a whole.
  EXPECT_EQ(poster_.batches, std::vector<size_t>{3});
  ASSERT_EQ(log_->appender().Messages(LogLevel::Error).size(), 1u);
  EXPECT_TRUE(log_->appender().Messages(LogLevel::Error)[0].starts_with(
      "runtime execution error: Failed to put route work.\t{\"subject\": \"fan/x\", \"src\": \"cloud\""));

  // A batch that exactly fills the pool is accepted. The batch list was not cleared, so it now
  // holds both tries.
  poster_.freePlaces = 3;
  ASSERT_TRUE(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x", "AllOrError")));
  EXPECT_EQ(poster_.posted.size(), 3u);
  EXPECT_EQ(poster_.batches, (std::vector<size_t>{3, 3}));
}

TEST_F(PublishTest, BestEffortPostsWhatFitsInRouteOrder) {
  poster_.known.insert(kMissing);
  // Only the exact spelling AllOrError selects all or nothing; another case or a trailing blank
  // falls back to best effort.
  for (const std::string policy : {"", "allorerror", "AllOrError "}) {
    now_ += kInterval;  // each policy's refusals are said afresh
    poster_.posted.clear();
    poster_.batches.clear();
    // The "#" route to kUserB is offered first and takes the only place. The two later items are
    // refused one by one, each with a warning, and the publish still succeeds.
    poster_.freePlaces = 1;
    log_->appender().Clear();
    ASSERT_TRUE(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x", policy))) << policy;
    ASSERT_EQ(poster_.posted.size(), 1u);
    EXPECT_EQ(poster_.posted[0].FuncZrn, kUserB);
    EXPECT_EQ(poster_.batches, (std::vector<size_t>{1, 1, 1}));
    auto warnings = log_->appender().Messages(LogLevel::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("runtime execution error: Failed to put route work.\t")) << warnings[0];
    // The posted item, and not the refused ones, is logged as routed.
    EXPECT_EQ(log_->appender().Messages(LogLevel::Debug).back(),
              "Routed message.\t{\"subject\": \"fan/x\", \"src\": \"cloud\", \"destinations\": \"" + kUserB + ", " +
                  kSync + ", " + kMissing + "\"}");
  }

  // Any other failure of the work manager is an ERROR record, and the publish still succeeds.
  now_ += kInterval;
  log_->appender().Clear();
  // This error lacks the kWorkItemPoolFull tag, which is what moves the three lines from WARN to
  // ERROR.
  poster_.otherFailure = Error("queue gone");
  ASSERT_TRUE(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x")));
  EXPECT_EQ(log_->appender().Messages(LogLevel::Error).size(), 3u);
  EXPECT_TRUE(log_->appender().Messages(LogLevel::Warn).empty());
}

// A publisher can repeat a refused publish at will: the line about each target's refused work is
// said once per interval, and the next one says how many were held back meanwhile.
TEST_F(PublishTest, RefusedRouteWorkIsSaidOncePerIntervalPerTargetWithTheCountHeldBack) {
  poster_.known.insert(kMissing);
  // With no place free, a single item would overflow to 1025 and a batch of three to 1027, which
  // is why the two expected texts differ.
  poster_.freePlaces = 0;
  const std::string destinations = kUserB + ", " + kSync + ", " + kMissing;
  const auto line = [&](const std::string& dst, int suppressed) {
    return "runtime execution error: Failed to put route work.\t{\"subject\": \"fan/x\", \"src\": \"cloud\", "
           "\"destinations\": \"" +
           destinations + "\", \"dst\": \"" + dst +
           "\", \"errorString\": \"Reach maximum work item limit 1024, would have overflowed to 1025\", "
           "\"suppressed\": " +
           std::to_string(suppressed) + "}";
  };
  // Has no "dst" field, because one refusal covers all the destinations together.
  const auto allOrError = [&](int suppressed) {
    return "runtime execution error: Failed to put route work.\t{\"subject\": \"fan/x\", \"src\": \"cloud\", "
           "\"destinations\": \"" +
           destinations +
           "\", \"errorString\": \"Reach maximum work item limit 1024, would have overflowed to 1027\", "
           "\"suppressed\": " +
           std::to_string(suppressed) + "}";
  };
  struct Case {
    std::string name;
    std::string policy;
    int publishes;
    std::chrono::seconds later;  // before the publishes
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  // Of the first five publishes one is said per target and four are held back; three more at 9 s
  // raise that to 7, which the line at 10 s reports. The first all-or-nothing refusal is said at
  // once although no time has passed, so it is counted apart from the per-target lines. Its other
  // three publishes give the 3 in the last row.
  const Case cases[] = {
      {"first refusals", "", 5, {}, {line(kUserB, 0), line(kSync, 0), line(kMissing, 0)}, {}},
      {"within the interval", "", 3, kInterval - std::chrono::seconds(1), {}, {}},
      {"the next interval", "", 1, std::chrono::seconds(1), {line(kUserB, 7), line(kSync, 7), line(kMissing, 7)}, {}},
      {"all or nothing, by its destinations", "AllOrError", 4, {}, {}, {allOrError(0)}},
      {"all or nothing, the next interval", "AllOrError", 1, kInterval, {}, {allOrError(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->appender().Clear();
    now_ += c.later;
    for (int i = 0; i < c.publishes; ++i) {
      // Best effort succeeds even when every item is refused; all or nothing returns the refusal
      // to the publisher.
      EXPECT_EQ(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x", c.policy)).has_value(),
                c.policy.empty());
    }
    EXPECT_EQ(log_->appender().Messages(LogLevel::Warn), c.warnings);
    EXPECT_EQ(log_->appender().Messages(LogLevel::Error), c.errors);
  }
  EXPECT_TRUE(poster_.posted.empty());
}

// A route to a function the registry does not know is the deployment's fault, but any publisher
// can send on it at will: its line is said once per interval, the next with the count held back.
TEST_F(PublishTest, ARouteToAnUnknownFunctionIsSaidOncePerIntervalWithTheCountHeldBack) {
  const std::string line = "Failed to get function configurations.\t{\"function\": \"" + kMissing +
                           "\", \"errorString\": \"Function [" + kMissing + "] can not be found\", \"suppressed\": ";
  // Each publish posts two items, so the 1024 places are used up after 512 publishes. The later
  // refusals are warnings and leave both the result and the ERROR lines unchanged. The clock
  // stands still throughout, so one line is said and 2999 are held back.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x")));
  EXPECT_EQ(log_->appender().Messages(LogLevel::Error), std::vector<std::string>{line + "0}"});
  log_->appender().Clear();
  now_ += kInterval;
  ASSERT_TRUE(publish(std::string(kCloudSpoolerZrn), context("cloud", "fan/x")));
  EXPECT_EQ(log_->appender().Messages(LogLevel::Error), std::vector<std::string>{line + "2999}"});
}

TEST_F(PublishTest, PayloadLimit) {
  // The limit itself is allowed. One byte more is refused, and the count of posted items stays at
  // 1.
  ASSERT_TRUE(publish(kUserA, context(kUserA, "to/b"), payload(std::string(kMaxPayloadBytes, 'x'))));
  EXPECT_EQ(poster_.posted.size(), 1u);
  auto refused = publish(kUserA, context(kUserA, "to/b"), payload(std::string(kMaxPayloadBytes + 1, 'x')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "Invalid request error: : The message size exceeded the max allowed size of 131072 bytes.");
  EXPECT_EQ(poster_.posted.size(), 1u);
}

// The payload is taken from the publisher only once every check before it and its bound have
// passed: a publish that is refused never has its payload copied.
TEST_F(PublishTest, ThePayloadIsTakenOnlyOnceThePublishPassesItsChecksAndBound) {
  struct Case {
    const char* name;
    std::string ctx;
    uint64_t size;
    bool taken;
  };
  const Case cases[] = {
      {"at the bound", context(kUserA, "to/b"), kMaxPayloadBytes, true},
      {"one byte past the bound", context(kUserA, "to/b"), kMaxPayloadBytes + 1, false},
      {"30 MiB", context(kUserA, "to/b"), uint64_t{30} << 20, false},
      {"an unreadable context", "not base64!", 10, false},
      {"another's source", context(kUserB, "to/b"), 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int takes = 0;
    // This form takes the size as a number and a function that delivers the payload. The function
    // here returns one byte whatever the size, so the bound is judged by the stated size, before
    // any bytes are fetched.
    const Status st = RouteMessage(*table_, poster_, kWorker, kUserA, c.ctx, c.size, [&] {
      ++takes;
      return payload("p");
    }, &refusals_);
    EXPECT_EQ(st.has_value(), c.taken);
    EXPECT_EQ(takes, c.taken ? 1 : 0);
  }
}

// A subject that came as text that is not UTF-8 keeps its mark in the context routed to a device
// (with the device's id added), so the device gateway refuses it as it refuses a direct send.
TEST_F(PublishTest, ASubjectThatCameAsTextThatIsNotUtf8StaysMarkedInTheRoutedContext) {
  for (const auto& form : fg::testing::MalformedSubjects()) {
    SCOPED_TRACE(form.name);
    std::string json = form.json;
    // The search starts after the first character, so it finds the brace of the inner object and
    // puts the source there beside the subject.
    json.insert(json.find('{', 1) + 1, "\"source\":\"" + kUserA + "\",");
    // Parsing the same text directly gives the subject value that the routed context must still
    // carry.
    auto sent = ipcwire::ParseClientContext(commons::Base64Encode(json));
    ASSERT_TRUE(sent);
    poster_.posted.clear();
    ASSERT_TRUE(publish(kUserA, commons::Base64Encode(json)));
    ASSERT_EQ(poster_.posted.size(), 1u);
    EXPECT_EQ(poster_.posted[0].FuncZrn, kConnManagerZrn);
    auto routed = ipcwire::ParseClientContext(poster_.posted[0].ClientContext);
    ASSERT_TRUE(routed) << routed.error().Message();
    EXPECT_FALSE(routed->WellFormed(ipcwire::kSubjectKey));
    EXPECT_EQ(routed->Get(ipcwire::kSubjectKey), sent->Get(ipcwire::kSubjectKey));
    EXPECT_EQ(routed->Get(ipcwire::kDeviceIdKey), "client/lamp");
  }
  // A well-formed subject stays unmarked.
  poster_.posted.clear();
  // These two bytes are valid UTF-8 for one character, so a subject outside ASCII is not marked
  // merely for that. It takes the same "bad/#" route to the thing.
  ASSERT_TRUE(publish(kUserA, context(kUserA, "bad/\xc3\xa9")));
  ASSERT_EQ(poster_.posted.size(), 1u);
  auto routed = ipcwire::ParseClientContext(poster_.posted[0].ClientContext);
  ASSERT_TRUE(routed);
  EXPECT_TRUE(routed->WellFormed(ipcwire::kSubjectKey));
}

TEST_F(PublishTest, RefusesBadRequestsBeforeRouting) {
  const std::string big(kMaxPayloadBytes + 1, 'x');
  struct Case {
    std::string name;
    std::string publisher;
    std::string ctx;
    std::string body;
    std::string want;  // the whole text, or a prefix ending in "..."
    bool sourceRefused;
  };
  // Where a row carries the oversized body but expects another error, it fixes the order of the
  // checks: both the subject and the source are judged before the size.
  const Case cases[] = {
      {"empty context", kUserA, "", "", "Invalid request error: : Failed to unmarshal client context, error: ...", false},
      {"not base64", kUserA, "e30", "", "Invalid request error: : Failed to decode client context: e30, error: ...",
       false},
      {"no custom", kUserA, commons::Base64Encode("{}"), "",
       "Invalid request error: : Invalid ClientContext. Source is required.", false},
      {"empty source", kUserA, context("", "to/b"), "",
       "Invalid request error: : Invalid ClientContext. Source is required.", false},
      {"no subject", kUserA, ClientContextBuilder().WithSource(kUserA).Build().Encode().value(), "",
       "Invalid request error: : Invalid ClientContext. Subject is required.", false},
      // The subject is checked before the payload size.
      {"bad subject and big payload", kUserA, context(kUserA, "a/b/c/d/e/f/g/h/i"), big,
       "Invalid request error: : The message subject contains more than 7 slashes.", false},
      // A user function publishes only under its own ZRN; refused before the payload size.
      {"user as cloud", kUserA, context("cloud", "fan/x"), big, "", true},
      {"user as another", kUserA, context(kUserB, "to/b"), "", "", true},
      {"user as unversioned self", kUserA, context("zrn:zanth:lumo:us-east-1:150987654321:function:A", "x"), "", "",
       true},
      {"router itself", std::string(kRouterZrn), context("cloud", "fan/x"), "", "", true},
  };
  for (const auto& c : cases) {
    auto got = publish(c.publisher, c.ctx, payload(c.body));
    ASSERT_FALSE(got.has_value()) << c.name;
    // Checked in both directions, so an ordinary bad request must not carry the source-refused
    // kind either.
    EXPECT_EQ(got.error().Is(kPublishSourceRefused), c.sourceRefused) << c.name;
    if (c.sourceRefused) {
      // For a refused source only the publisher's ZRN is required in the text, so the wording may
      // change without breaking these rows.
      EXPECT_NE(got.error().Message().find(c.publisher), std::string::npos) << got.error().Message();
    } else if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // Neither list is cleared in the loop, so this covers all rows: no refused request got as far as
  // PutWork.
  EXPECT_TRUE(poster_.posted.empty());
  EXPECT_TRUE(poster_.batches.empty());
}

// A source is the publisher's own text: a forged one is refused, shown escaped and cut.
TEST_F(PublishTest, AForgedSourceReachesTheRefusalEscapedAndCut) {
  // Combines a terminal escape sequence, line breaks and 22000 further characters. The bracket is
  // no hex digit, so the escape before it is the single byte 0x1b.
  const std::string forged = "\x1b[2J\r\nFORGED line\n" + std::string(22000, 's');
  auto got = publish(kUserA, context(forged, "to/b"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kPublishSourceRefused));
  EXPECT_EQ(fg::testing::ErrorTextFault(got.error(), 2048, forged), "");
  EXPECT_TRUE(poster_.posted.empty());
}

TEST_F(PublishTest, MessagesWithoutRoutesSucceed) {
  // A source without subscriptions: dropped.
  ASSERT_TRUE(publish(kUserB, context(kUserB, "anything")));
  EXPECT_TRUE(log_->Contains("Failed to get routes. Discarding message.\t{\"src\": \"" + kUserB + "\""));

  // A source with subscriptions, none matching: all-or-nothing logs empty destinations,
  // best effort logs nothing routed; the pool is not asked.
  log_->appender().Clear();
  ASSERT_TRUE(publish(kUserA, context(kUserA, "no/match", "AllOrError")));
  EXPECT_TRUE(log_->Contains("Routed message.\t{\"subject\": \"no/match\", \"src\": \"" + kUserA +
                             "\", \"destinations\": \"\"}"));
  log_->appender().Clear();
  ASSERT_TRUE(publish(kUserA, context(kUserA, "no/match")));
  EXPECT_FALSE(log_->Contains("Routed message."));
  EXPECT_FALSE(log_->Contains("Failed to get routes."));
  // Nothing clears the batch list in this test, so it covers all three publishes, the
  // all-or-nothing one included: an empty set of items is not offered to the pool.
  EXPECT_TRUE(poster_.batches.empty());
}

// The whole ZRN has to match, letter case and version included: the secret manager counts with its
// ":1" and not without it. The router's own ZRN is not among them, in line with its publish as
// "cloud" being refused above.
TEST(SystemLumos, AreTheSevenFixedZrns) {
  EXPECT_TRUE(IsSystemLumo(kConnManagerZrn));
  EXPECT_TRUE(IsSystemLumo(kCloudSpoolerZrn));
  EXPECT_TRUE(IsSystemLumo("zrn:zanth:lumo:::function:FGSecretManager:1"));
  EXPECT_FALSE(IsSystemLumo("zrn:zanth:lumo:::function:FGSecretManager"));
  EXPECT_FALSE(IsSystemLumo("zrn:zanth:lumo:::function:fgconnmanager"));
  EXPECT_FALSE(IsSystemLumo(kRouterZrn));
}

}  // namespace
}  // namespace fg::routing
