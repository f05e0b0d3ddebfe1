// The cloud pusher against the stand-in log service over real HTTPS, reached by the region's
// host name through a hosts file of the test's own, signing with the token exchange's
// credentials: the first upload creates the group and stream, tokens chain, a stale token
// recovers, what the service cannot take now is kept and what it refuses is dropped, a burst and
// the size limit arrive whole, a day's records stay in the day's stream, a hanging service
// cannot hold a drain past its deadline nor one group's uploads hold up another's, an outage
// loses nothing within the backlog's bound, hostile replies end in results, and drops beyond the
// bound are counted and said without flooding.
// Every request the service received is checked against the independent signing reference.
#include "logupload/cloud/pusher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <ranges>
#include <thread>
#include <nlohmann/json.hpp>

#include "cloudsdk/errors/errors.h"
#include "commons/clock.h"
#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "group/model/model.h"
#include "logupload/processor/processor.h"
#include "logupload/sender/sender.h"
#include "support/child_program.h"
#include "support/core_client.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/signatures.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::logupload::cloud {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace logs = cloudsdk::logs;

constexpr const char* kGroupZrn = "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/group-1/versions/v-1";
constexpr const char* kThingZrn = "zrn:zanth:ivrel:eu-north-1:150987654321:thing/core1";
constexpr const char* kCloudGroup = "/zanth/ferngate/FerngateSystem/runtime";
constexpr int64_t kDayOneLast = 1797465599999;  // 2026-12-16 23:59:59.999 UTC
constexpr int64_t kDayTwoFirst = 1797465600000;  // 2026-12-17 00:00:00.000 UTC
const std::string kDayOne = "2026/12/16/150987654321/group-1/core1";
const std::string kDayTwo = "2026/12/17/150987654321/group-1/core1";

class PusherAgainstStandIn : public ::testing::Test {
 protected:
  void ByName(const std::function<void()>& checks) {
    testing::TempDir dir("logupload-hosts");
    const std::string hosts = dir / "hosts";
    testing::WriteFile(hosts, "");
    const std::string r = testing::InChildWithHosts(
        hosts,
        [&] {
          cloud = std::make_unique<fakes::StandInCloud>();
          testing::WriteFile(hosts, cloud->HostsFile());
          http = testing::CoreHttpClient(*cloud);
          if (!HasFatalFailure()) checks();
          pusher.reset();
          if (cloud) verifySignatures();
          // The child ends through _exit: what it made (the stand-in's folder and peers) goes here.
          http.reset();
          cloud.reset();
          return HasFailure() ? std::string("a check failed in the child (above)") : std::string();
        },
        150);
    EXPECT_EQ(r, "");
  }

  storage::NearlogConfig Config(bool fips = false) {
    auto group = std::make_shared<group::model::GroupConfig>();
    group->Zrn = kGroupZrn;
    group->Region = fakes::kDemoRegion;
    group->GroupDefinitions.LoggingConfig.Content = std::vector<group::model::LoggingConfigDefinition>{
        {.Type = "ZANTHSkylog", .Component = "FerngateSystem", .Level = logging::LogLevel::Info}};
    ExecutionConfig e;
    e.WriteDirectory = "/nonexistent";
    e.FgHTTPEndpoint = cloud->HttpEndpoint();
    e.GroupConfig = group;
    e.CoreThingZrn = kThingZrn;
    e.FIPSMode = fips;
    return storage::NewNearlogConfig(std::move(e));
  }

  // The SDK itself never retries here, so every send the pusher makes is one request.
  PusherOptions Options() {
    return {.makeClient = CoreLogClientMaker(http, 0),
            .utcNow = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now.load())); },
            .mergeInterval = 50ms,
            .sendInterval = 5ms,
            .retryBackoffMax = 50ms};
  }

  void Start(PusherOptions o, bool fips = false) {
    auto p = NewCloudPusher(Config(fips), std::move(o));
    ASSERT_TRUE(p) << p.error().Message();
    pusher = *p;
  }
  void Start() { Start(Options()); }

  // A request of the runtime's log group (or another) with one event per message, stamped from t
  // on.
  storage::Request Make(const std::vector<std::string>& messages, int64_t t = kDayOneLast,
                        const std::string& group = "FerngateSystem/runtime") {
    auto in = std::make_shared<logs::PutLogEventsInput>();
    std::vector<std::optional<logs::InputLogEvent>> events;
    for (const auto& m : messages) events.push_back(logs::InputLogEvent().SetMessage(m).SetTimestamp(t++));
    in->SetLogEvents(std::move(events)).SetLogGroupName(group);
    return {in, "req-" + std::to_string(++ids)};
  }

  storage::ResultQueue Queue(std::size_t n = 16) { return std::make_shared<commons::Chan<storage::LogResult>>(n); }

  // Logs one request and waits for how it ended.
  std::optional<storage::LogResult> Send(storage::Request r) {
    auto q = Queue();
    pusher->Log("FerngateSystem", std::move(r), q);
    return q->RecvFor(20s);
  }

  // The operations the service received, in order, from index from on.
  std::vector<std::string> Ops(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = cloud->Logs().Received();
    for (std::size_t i = from; i < all.size(); ++i) {
      for (const auto& [n, v] : all[i].headers) {
        if (fakes::IsHeader(n, "X-Zth-Target")) out.push_back(v.substr(std::string(fakes::kLogTargetPrefix).size()));
      }
    }
    return out;
  }
  std::size_t Count(const std::vector<std::string>& ops, const std::string& op) {
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
  }
  Json Body(std::size_t i) { return Json::parse(cloud->Logs().Received().at(i).body); }

  void verifySignatures() {
    const auto secret = cloud->CoreCredentials("").SecretAccessKey;
    std::vector<testing::SignedRequest> signed_;
    for (const auto& r : cloud->Logs().Received())
      signed_.push_back({r.method, r.query.empty() ? r.path : r.path + "?" + r.query, r.headers, r.body, secret});
    testing::ExpectSignaturesVerify(signed_);
  }

  std::unique_ptr<fakes::StandInCloud> cloud;
  std::shared_ptr<const httpclient::HttpClient> http;
  // The pusher's clock where a test moves time by hand; it outlives the pusher.
  commons::FakeClock steady;
  std::shared_ptr<CloudPusher> pusher;
  std::atomic<int64_t> now{kDayOneLast};
  int ids = 0;
};

TEST_F(PusherAgainstStandIn, CreatesTheStreamChainsTokensAndRecoversAStaleOne) {
  ByName([&] {
    Start();
    auto first = Send(Make({"one"}));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Err) << ErrorText(first->Err);
    EXPECT_EQ(first->Id, "req-1");
    EXPECT_EQ(Ops(), (std::vector<std::string>{"PutLogEvents", "CreateLogGroup", "CreateLogStream", "PutLogEvents"}));
    EXPECT_FALSE(Body(0).contains("sequenceToken"));
    EXPECT_FALSE(Body(3).contains("sequenceToken"));
    EXPECT_EQ(Body(3).at("logStreamName"), kDayOne);

    auto second = Send(Make({"two"}));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->Err) << ErrorText(second->Err);
    ASSERT_EQ(Ops(4), (std::vector<std::string>{"PutLogEvents"}));
    EXPECT_TRUE(Body(4).contains("sequenceToken"));

    // Another writer moves the stream on: the pusher's token is stale.
    auto other = CoreLogClientMaker(http, 0)(LogClientSettings{.config = Config().Config, .region = fakes::kDemoRegion});
    ASSERT_TRUE(other);
    auto described = (*other)->DescribeLogStreams(
        logs::DescribeLogStreamsInput().SetLogGroupName(kCloudGroup).SetLogStreamNamePrefix(kDayOne));
    ASSERT_FALSE(described.Err);
    logs::PutLogEventsInput aside;
    aside.SetLogGroupName(kCloudGroup).SetLogStreamName(kDayOne).SetLogEvents(
        {logs::InputLogEvent().SetMessage("aside").SetTimestamp(kDayOneLast)});
    aside.SequenceToken = (*described.Output->LogStreams)[0]->UploadSequenceToken;
    ASSERT_FALSE((*other)->PutLogEvents(aside).Err);

    const std::size_t before = cloud->Logs().Received().size();
    auto third = Send(Make({"three"}));
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->Err) << ErrorText(third->Err);
    EXPECT_EQ(Ops(before), (std::vector<std::string>{"PutLogEvents", "DescribeLogStreams", "PutLogEvents"}));
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne),
              (std::vector<std::string>{"one", "two", "aside", "three"}));
    EXPECT_TRUE(testing::WaitUntil([&] { return pusher->Stats().uploads == 3; }, 10s)) << pusher->Stats().uploads;
  });
}

// Faults the service answers with: the ones worth another send are sent again up to five sends
// in all, then the batch is dropped and counted; others end the batch at once. No log line of
// the pipeline carries the batch.
// In FIPS mode the client is made for the log service's FIPS endpoint of the group's region, at
// the start and on a reload, and every upload reaches that host and no other.
TEST_F(PusherAgainstStandIn, InFipsModeUploadsReachTheFipsEndpoint) {
  ByName([&] {
    auto endpoints = std::make_shared<std::vector<std::string>>();
    PusherOptions o = Options();
    o.makeClient = [endpoints, make = o.makeClient](const LogClientSettings& s) {
      endpoints->push_back(s.endpoint);
      return make(s);
    };
    Start(std::move(o), true);
    auto first = Send(Make({"one"}));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Err) << ErrorText(first->Err);
    ASSERT_TRUE(pusher->ReloadConfig(Config(true)));
    auto second = Send(Make({"two"}));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->Err) << ErrorText(second->Err);

    const std::string fips = "https://" + cloud->LogsFipsHost();
    EXPECT_EQ(fips, "https://logs-fips.eu-north-1.zanthcloud.com");
    EXPECT_EQ(*endpoints, (std::vector<std::string>{fips, fips}));
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne), (std::vector<std::string>{"one", "two"}));
    const auto received = cloud->Logs().Received();
    ASSERT_FALSE(received.empty());
    for (const auto& r : received) {
      std::string host;
      for (const auto& [n, v] : r.headers)
        if (fakes::IsHeader(n, "Host")) host = v;
      EXPECT_EQ(host, cloud->LogsFipsHost());
    }
  });
}

// Faults the service answers with: the ones that say it cannot take anything now (unavailable,
// throttled, a server fault) keep the batch, which is sent again until the service takes it, as
// often as that takes; the ones that refuse the batch end it at once. No log line of the
// pipeline carries the batch.
TEST_F(PusherAgainstStandIn, KeepsWhatTheServiceCannotTakeNowAndDropsWhatItRefuses) {
  ByName([&] {
    testing::LogCapture nearlog("nearlog");
    Start();
    ASSERT_TRUE(Send(Make({"opens the stream"})));
    struct Case {
      const char* code;
      int status;
      int faults;
      std::size_t sends;
      bool delivered;
      bool stored;
    } cases[] = {
        {"ServiceUnavailableException", 503, 4, 5, true, true},
        {"ServiceUnavailableException", 503, 7, 8, true, true},
        {"ThrottlingException", 400, 6, 7, true, true},
        {"InternalFailure", 500, 2, 3, true, true},
        {"AccessDeniedException", 400, 1, 1, false, false},
        // The service says it has the batch: it counts as sent and is not sent again.
        {"DataAlreadyAcceptedException", 400, 1, 1, true, false},
    };
    const std::string big(200000, 'b');
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{} x{}", k.code, k.faults));
      for (int i = 0; i < k.faults; ++i) cloud->Logs().Replies().Push(fakes::LogFault::Error(k.code, "scripted", k.status));
      const std::size_t before = cloud->Logs().Received().size();
      const uint64_t dropped = pusher->Stats().droppedRequests;
      const std::string marker = fmt::format("{}-{}", k.code, k.faults);
      auto r = Send(Make({marker, big}));
      ASSERT_TRUE(r);
      EXPECT_EQ(!r->Err, k.delivered) << ErrorText(r->Err);
      EXPECT_EQ(Count(Ops(before), "PutLogEvents"), k.sends);
      // The result is told before the count is taken.
      EXPECT_TRUE(testing::WaitUntil([&] { return pusher->Stats().droppedRequests - dropped == (k.delivered ? 0u : 1u); }, 10s));
      const auto stored = cloud->Logs().Messages(kCloudGroup, kDayOne);
      EXPECT_EQ(std::count(stored.begin(), stored.end(), marker), k.stored ? 1 : 0);
    }
    EXPECT_EQ(pusher->Dropped().requests, 1u);
    EXPECT_EQ(pusher->Dropped().events, 2u);

    // A refusal that comes again and again is said (its error runs over several lines) once in
    // the minute, not once a batch.
    cloud->Logs().Intercept([](const fakes::HttpsRequest& req) -> std::optional<fakes::HttpsReply> {
      if (req.body.find("refused ") == std::string::npos) return std::nullopt;
      return fakes::LogFault::Error("AccessDeniedException", "scripted again", 400);
    });
    for (int i = 0; i < 4; ++i) {
      auto r = Send(Make({fmt::format("refused {}", i)}));
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->Err);
    }
    std::size_t said = 0;
    for (const auto& m : nearlog.appender().Messages(logging::LogLevel::Warn)) said += m.find("AccessDeniedException") != std::string::npos;
    EXPECT_GE(said, 1u);
    EXPECT_LE(said, 2u) << "one line for the ended batch, one for the failed send";
    // The result is told before the count is taken.
    EXPECT_TRUE(testing::WaitUntil([&] { return pusher->Dropped().requests == 5u; }, 10s));
    for (const auto& line : nearlog.Lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
  });
}

// A burst of 10,000 one-record requests, and one request of exactly 1,048,576 counted bytes
// (four events at the service's per-event limit), all arrive, in order.
TEST_F(PusherAgainstStandIn, BurstAndTheSizeLimitArriveWhole) {
  ByName([&] {
    Start();
    auto q = Queue(10001);
    for (int i = 0; i < 10000; ++i) {
      pusher->Log("FerngateSystem", Make({fmt::format("burst {}", i)}, kDayOneLast - 20000 + i), q);
    }
    int ok = 0;
    for (int i = 0; i < 10000; ++i) {
      auto r = q->RecvFor(30s);
      ASSERT_TRUE(r) << "after " << i << " results";
      ok += r->Err ? 0 : 1;
    }
    EXPECT_EQ(ok, 10000);
    auto stored = cloud->Logs().Messages(kCloudGroup, kDayOne);
    ASSERT_EQ(stored.size(), 10000u);
    EXPECT_EQ(stored.front(), "burst 0");
    EXPECT_EQ(stored.back(), "burst 9999");
    EXPECT_EQ(pusher->Stats().droppedRequests, 0u);

    const std::string full(262144 - 26, 'f');
    auto r = Send(Make({full, full, full, full}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Err) << ErrorText(r->Err);
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne).size(), 10004u);
  });
}

// A message cut for the cloud fits the service's limit with the bytes it counts beside each
// message: one of 300 kB, one just past the limit with a character at the cut, and one at the
// limit itself are all taken, in one request.
TEST_F(PusherAgainstStandIn, ACutMessageIsTakenWithItsOverhead) {
  ByName([&] {
    Start();
    std::string straddling(processor::kMaxEventBytes, 'c');
    straddling.replace(processor::kMaxEventMessageBytes - processor::kTruncatedSuffix.size() - 1, 3, "\xE2\x82\xAC");
    storage::Request request =
        Make({std::string(300000, 'a'), straddling, std::string(processor::kMaxEventMessageBytes, 'b')});
    ASSERT_TRUE(processor::ValidateAndTruncate(*request.Input));
    auto r = Send(std::move(request));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Err) << ErrorText(r->Err);
    const auto stored = cloud->Logs().Messages(kCloudGroup, kDayOne);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[0].ends_with("a...<TRUNCATED>"));
    EXPECT_TRUE(stored[1].ends_with("c...<TRUNCATED>")) << "the character at the cut goes whole";
    EXPECT_EQ(stored[2].size(), processor::kMaxEventMessageBytes);
  });
}

// Records handed over at 23:59:59.999 and at 00:00:00.000 UTC, within one merge period, go to
// their own days' streams: the batch ends where the stream name changes.
TEST_F(PusherAgainstStandIn, EachDaysRecordsStayInTheDaysStream) {
  ByName([&] {
    PusherOptions o = Options();
    o.mergeInterval = 1h;  // only the drain sends
    Start(std::move(o));
    auto q = Queue();
    now = kDayOneLast;
    pusher->Log("FerngateSystem", Make({"last of the day"}, kDayOneLast), q);
    now = kDayTwoFirst;
    pusher->Log("FerngateSystem", Make({"first of the next"}, kDayTwoFirst), q);
    EXPECT_TRUE(pusher->Drain(std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne), (std::vector<std::string>{"last of the day"}));
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayTwo), (std::vector<std::string>{"first of the next"}));
    for (int i = 0; i < 2; ++i) {
      auto r = q->RecvFor(1s);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->Err) << ErrorText(r->Err);
    }
  });
}

// The service takes a request and never answers: the drain ends at its deadline and says what
// still waits; nothing is dropped, and once the hanging call gives up (the client's time-out)
// everything arrives, in order, with what came after the drain.
TEST_F(PusherAgainstStandIn, AHangingServiceCannotHoldADrainPastItsDeadline) {
  ByName([&] {
    http = testing::CoreHttpClient(*cloud, 2s);
    Start();
    ASSERT_TRUE(Send(Make({"opens the stream"})));
    cloud->Logs().Replies().Push(fakes::HttpsReply{.status = 200, .body = "{}", .delay = 120s});
    const std::size_t before = cloud->Logs().Received().size();
    auto q = Queue();
    pusher->Log("FerngateSystem", Make({"held"}), q);
    ASSERT_TRUE(testing::WaitUntil([&] { return cloud->Logs().Received().size() > before; }, 20s));
    pusher->Log("FerngateSystem", Make({"queued behind"}, kDayOneLast + 1), q);
    const auto start = std::chrono::steady_clock::now();
    const Status drained = pusher->Drain(start + 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(drained);
    EXPECT_NE(drained.error().Message().find("deadline"), std::string::npos);
    pusher->Log("FerngateSystem", Make({"after the drain"}, kDayOneLast + 2), q);
    for (int i = 0; i < 3; ++i) {
      auto r = q->RecvFor(20s);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->Err) << ErrorText(r->Err);
    }
    EXPECT_EQ(pusher->Stats().droppedRequests, 0u);
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne),
              (std::vector<std::string>{"opens the stream", "held", "queued behind", "after the drain"}));
  });
}

// One group's service calls hang (the reply never comes): another group's records still arrive
// meanwhile, and the hung group's arrive once its call gives up.
TEST_F(PusherAgainstStandIn, AHungGroupHoldsUpNoOtherGroup) {
  ByName([&] {
    http = testing::CoreHttpClient(*cloud, 5s);
    Start();
    const std::string other = "/zanth/ferngate/FerngateSystem/other";
    ASSERT_TRUE(Send(Make({"opens A"})));
    ASSERT_TRUE(Send(Make({"opens B"}, kDayOneLast, "FerngateSystem/other")));
    std::atomic<bool> hang{true};
    std::atomic<int> hung{0};
    cloud->Logs().Intercept([&](const fakes::HttpsRequest& r) -> std::optional<fakes::HttpsReply> {
      if (!hang || r.body.find(kCloudGroup) == std::string::npos) return std::nullopt;
      ++hung;
      return fakes::HttpsReply{.status = 200, .body = "{}", .delay = 120s};
    });
    auto a = Queue();
    pusher->Log("FerngateSystem", Make({"A waits"}), a);
    ASSERT_TRUE(testing::WaitUntil([&] { return hung.load() > 0; }, 10s));
    for (int i = 0; i < 3; ++i) {
      auto b = Send(Make({fmt::format("B {}", i)}, kDayOneLast + i, "FerngateSystem/other"));
      ASSERT_TRUE(b) << "group B waited for group A";
      EXPECT_FALSE(b->Err) << ErrorText(b->Err);
    }
    EXPECT_FALSE(a->TryRecv()) << "A's call was to hang";
    EXPECT_EQ(cloud->Logs().Messages(other, kDayOne), (std::vector<std::string>{"opens B", "B 0", "B 1", "B 2"}));
    hang = false;
    auto r = a->RecvFor(20s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Err) << ErrorText(r->Err);
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne), (std::vector<std::string>{"opens A", "A waits"}));
    EXPECT_LE(pusher->Stats().senders, 4u);
    cloud->Logs().Intercept(nullptr);
  });
}

// The service goes away (connections dropped without an answer, or every call refused as
// unavailable) while records keep coming; once it answers again every record of the outage
// arrives, in order, and nothing was dropped. The outage lasts a second here, standing for
// minutes: only the count of failed sends differs.
TEST_F(PusherAgainstStandIn, AfterAnOutageEveryRecordLoggedDuringItArrivesInOrder) {
  const struct {
    const char* name;
    fakes::HttpsReply away;
  } cases[] = {
      {"gone", fakes::HttpsReply{.closeWithoutAnswer = true}},
      {"unavailable", fakes::LogFault::Error("ServiceUnavailableException", "down", 503)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ByName([&] {
      testing::LogCapture nearlog("nearlog");
      Start();
      ASSERT_TRUE(Send(Make({"before"})));
      std::atomic<int> refused{0};
      cloud->Logs().Intercept([&](const fakes::HttpsRequest&) -> std::optional<fakes::HttpsReply> {
        ++refused;
        return k.away;
      });
      auto q = Queue(64);
      std::vector<std::string> want = {"before"};
      for (int i = 0; i < 40; ++i) {
        want.push_back(fmt::format("during {}", i));
        pusher->Log("FerngateSystem", Make({want.back()}, kDayOneLast - 1000 + i), q);
        std::this_thread::sleep_for(25ms);  // records come over the outage, not all at once
      }
      ASSERT_TRUE(testing::WaitUntil([&] { return refused.load() >= 5; }, 10s));
      EXPECT_FALSE(q->TryRecv()) << "nothing ends while the service is away";
      EXPECT_GT(pusher->Stats().backlogBytes, 0u);
      cloud->Logs().Intercept(nullptr);
      for (int i = 0; i < 40; ++i) {
        auto r = q->RecvFor(20s);
        ASSERT_TRUE(r) << "after " << i << " results";
        EXPECT_FALSE(r->Err) << ErrorText(r->Err);
      }
      EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne), want);
      EXPECT_EQ(pusher->Dropped().requests, 0u);
      // Said, not once per failed send.
      std::size_t said = 0;
      for (const auto& m : nearlog.Messages()) said += m.find("kept and sent once it does") != std::string::npos;
      EXPECT_GE(said, 1u);
      EXPECT_LE(said, 2u);
    });
  }
}

// The service finds streams by prefix: the token is taken only from the stream of exactly the
// batch's name.
TEST_F(PusherAgainstStandIn, TakesTheTokenOfTheStreamOfExactlyThatName) {
  ByName([&] {
    auto c = CoreLogClientMaker(http, 0)(LogClientSettings{.config = Config().Config, .region = fakes::kDemoRegion});
    ASSERT_TRUE(c);
    logs::SkylogsAPI& client = **c;
    for (const char* g : {"both", "longer-only"}) ASSERT_FALSE(client.CreateLogGroup(logs::CreateLogGroupInput().SetLogGroupName(g)).Err);
    auto stream = [&](const char* g, const char* s) {
      ASSERT_FALSE(client.CreateLogStream(logs::CreateLogStreamInput().SetLogGroupName(g).SetLogStreamName(s)).Err);
    };
    stream("both", "s/core1");
    stream("both", "s/core12");
    stream("longer-only", "s/core12");
    std::map<std::string, std::string> tokens;
    for (const char* g : {"both", "longer-only"}) {
      auto out = client.PutLogEvents(logs::PutLogEventsInput().SetLogGroupName(g).SetLogStreamName("s/core12").SetLogEvents(
          {logs::InputLogEvent().SetMessage("m").SetTimestamp(1)}));
      ASSERT_FALSE(out.Err);
      tokens[g] = out.Output->NextSequenceToken.value_or("");
    }
    struct Case {
      const char* group;
      const char* stream;
      bool found;
      std::optional<std::string> token;
    } cases[] = {
        {"both", "s/core1", true, std::nullopt},
        {"both", "s/core12", true, tokens["both"]},
        {"longer-only", "s/core1", false, std::nullopt},
        {"longer-only", "s/core12", true, tokens["longer-only"]},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{} {}", k.group, k.stream));
      logs::PutLogEventsInput batch;
      batch.SetLogGroupName(k.group).SetLogStreamName(k.stream);
      auto t = sender::GetSequenceToken(client, batch);
      ASSERT_EQ(t.has_value(), k.found) << (t ? "" : t.error().Message());
      if (t) {
        EXPECT_EQ(*t, k.token);
      } else {
        EXPECT_EQ(cloudsdk::errors::Code(t.error()), "NoNextSequenceTokenException");
      }
    }
  });
}

// Replies a hostile or broken service could give, to a put and to the token look-up after a
// refused token: each ends in a result, nothing else breaks, and the next request arrives.
TEST_F(PusherAgainstStandIn, HostileRepliesEndInResults) {
  ByName([&] {
    Start();
    ASSERT_TRUE(Send(Make({"opens the stream"})));
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
    const auto stale = fakes::LogFault::Error("InvalidSequenceTokenException", "scripted");
    struct Case {
      const char* name;
      std::vector<fakes::ScriptedReply> replies;
    } cases[] = {
        {"a cut JSON body", {fakes::HttpsReply{.body = R"({"nextSequenceTok)"}}},
        {"random bytes", {fakes::HttpsReply{.body = noise}}},
        {"a token of the wrong type", {fakes::HttpsReply{.body = R"({"nextSequenceToken":12})"}}},
        {"an array", {fakes::HttpsReply{.body = "[]"}}},
        {"2 MiB of body", {fakes::HttpsReply{.body = "{\"nextSequenceToken\":\"" + std::string(2 << 20, 'x') + "\"}"}}},
        {"an error without a type", {fakes::HttpsReply{.status = 400, .body = "{}"}}},
        {"a server error of noise", {fakes::HttpsReply{.status = 500, .body = noise}}},
        {"a dropped connection", {fakes::HttpsReply{.closeWithoutAnswer = true}}},
        {"streams with a null", {stale, fakes::HttpsReply{.body = R"({"logStreams":[null]})"}}},
        {"streams of the wrong type", {stale, fakes::HttpsReply{.body = R"({"logStreams":"x"})"}}},
        {"a stream name of the wrong type", {stale, fakes::HttpsReply{.body = R"({"logStreams":[{"logStreamName":5}]})"}}},
        {"no streams", {stale, fakes::HttpsReply{.body = R"({"logStreams":[]})"}}},
    };
    for (auto& k : cases) {
      SCOPED_TRACE(k.name);
      for (auto& r : k.replies) cloud->Logs().Replies().Push(r);
      auto r = Send(Make({k.name}));
      ASSERT_TRUE(r);
      cloud->Logs().Replies().Clear();
    }
    // Whatever the token became, the pusher finds its way back to the stream.
    auto last = Send(Make({"after the noise"}));
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->Err) << ErrorText(last->Err);
    EXPECT_EQ(cloud->Logs().Messages(kCloudGroup, kDayOne).back(), "after the noise");
  });
}

// Beyond the backlog's bound (its bytes, or its age) the oldest records go: they are counted,
// told to their requests and said once in the window, and the newest arrive once the service
// answers again.
TEST_F(PusherAgainstStandIn, BeyondTheBacklogsBoundTheOldestGoCountedAndSaidOnce) {
  struct Case {
    const char* name;
    int64_t bytes;
    std::chrono::milliseconds age;
  } cases[] = {
      {"bytes", 3 * (1000 + 26), 1h},
      {"age", int64_t{2} << 20, 300ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ByName([&] {
      testing::LogCapture nearlog("nearlog");
      PusherOptions o = Options();
      o.backlogBytes = k.bytes;
      o.backlogAge = k.age;
      o.mergeInterval = 1h;  // each request closes its batch: SendSoon below
      // The records' ages move only when the test moves them, and a send the service did not
      // take is tried again at once, whatever the clock says.
      o.clock = &steady;
      o.sendInterval = 0ms;
      o.retryBackoffMax = 0ms;
      Start(std::move(o));
      auto opened = Queue();
      pusher->Log("FerngateSystem", Make({"opens the stream"}), opened);
      pusher->SendSoon("FerngateSystem", "FerngateSystem/runtime");
      ASSERT_TRUE(opened->RecvFor(20s));
      cloud->Logs().Intercept([](const fakes::HttpsRequest&) -> std::optional<fakes::HttpsReply> {
        return fakes::HttpsReply{.closeWithoutAnswer = true};
      });
      auto q = Queue(64);
      std::vector<std::string> logged;  // the requests' ids, oldest first
      for (int i = 0; i < 10; ++i) {
        if (i > 0 && k.age < 1h) steady.Advance(k.age / 4);
        std::string m = fmt::format("{:02}", i);
        m.resize(1000, '.');
        auto r = Make({m}, kDayOneLast - 100 + i);
        logged.push_back(r.Id);
        pusher->Log("FerngateSystem", std::move(r), q);
        pusher->SendSoon("FerngateSystem", "FerngateSystem/runtime");
      }
      ASSERT_TRUE(testing::WaitUntil([&] { return pusher->Dropped().requests > 0; }, 10s));
      // An older upload still on its way when the service comes back would arrive after newer
      // records went for the bound: the service comes back once the records told so far are
      // the oldest, such an upload among them.
      std::map<std::string, bool> failedById;
      ASSERT_TRUE(testing::WaitUntil(
          [&] {
            while (auto r = q->TryRecv()) failedById[r->Id] = static_cast<bool>(r->Err);
            std::size_t oldest = 0;
            while (oldest < logged.size() && failedById.contains(logged[oldest])) ++oldest;
            return oldest > 0 && oldest == failedById.size();
          },
          10s));
      cloud->Logs().Intercept(nullptr);
      while (failedById.size() < logged.size()) {
        auto r = q->RecvFor(20s);
        ASSERT_TRUE(r) << "after " << failedById.size() << " results";
        failedById[r->Id] = static_cast<bool>(r->Err);
      }
      const int failed = static_cast<int>(std::ranges::count(failedById | std::views::values, true));
      const auto stored = cloud->Logs().Messages(kCloudGroup, kDayOne);
      ASSERT_EQ(stored.size(), 1u + 10 - failed);
      EXPECT_EQ(pusher->Dropped().requests, static_cast<uint64_t>(failed));
      EXPECT_EQ(pusher->Dropped().events, static_cast<uint64_t>(failed));
      // The newest are kept: what arrived is the end of what was logged, in order.
      for (std::size_t i = 1; i < stored.size(); ++i)
        EXPECT_TRUE(stored[i].starts_with(fmt::format("{:02}", 10 - static_cast<int>(stored.size()) + static_cast<int>(i))))
            << stored[i].substr(0, 2);
      std::size_t said = 0;
      for (const auto& m : nearlog.Messages()) said += m.find("dropped log events") != std::string::npos;
      EXPECT_EQ(said, 1u);
      for (const auto& line : nearlog.Lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    });
  }
}

}  // namespace
}  // namespace fg::logupload::cloud
