// The log client against the stand-in log service, reached by the name the endpoint resolver
// builds through a hosts file of its own, with credentials from the real token exchange: the
// round trips and typed errors, a repeated batch, the batch limits, the fault matrix under the
// retry rules, expired credentials, connection reuse, signing again after five minutes; and every
// request the service received checked by the independent signing reference.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloudclients/tokenexchange/client.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/logs/client.h"
#include "cloudsdk/logs/errors.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/signer/signer.h"
#include "cloudsdk/tokenexchange/provider.h"
#include "commons/clock.h"
#include "fakes/cloud.h"
#include "support/core_client.h"
#include "httpclient/httpclient.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/ports.h"
#include "support/signatures.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::logs {
namespace {

using namespace std::chrono_literals;
using commons::Duration;
using Json = nlohmann::json;

constexpr int kMaxRetries = 3;

class LogsAgainstStandIn : public ::testing::Test {
 protected:
  // The stand-in and the client both run in a child whose /etc/hosts names the stand-in's hosts,
  // as the core's does: the client reaches the log service by the name the endpoint resolver
  // builds for the demo region, with no endpoint of its own, and the checks see the service's
  // state. The child prints its failures and fails the test here.
  void ByName(const std::function<void()>& checks) {
    testing::TempDir dir("logs-hosts");
    const std::string hosts = dir / "hosts";
    testing::WriteFile(hosts, "");
    const std::string r = testing::InChildWithHosts(
        hosts,
        [&] {
          start(hosts);
          if (!HasFatalFailure()) checks();
          if (cloud) verifySignatures();
          // The child ends through _exit: what it made (the stand-in's folder and peers) goes here.
          creds.reset();
          provider.reset();
          http.reset();
          cloud.reset();
          return HasFailure() ? std::string("a check failed in the child (above)") : std::string();
        },
        120);
    EXPECT_EQ(r, "");
  }

  void start(const std::string& hosts) {
    cloud = std::make_unique<fakes::StandInCloud>();
    testing::WriteFile(hosts, cloud->HostsFile());
    http = testing::CoreHttpClient(*cloud);
    provider = tokenexchange::NewCredbrokerProvider(
        cloudclients::tokenexchange::NewCredswapClient(cloud->HttpEndpoint(), testing::CoreHttpClient(*cloud)),
        &clock);
    creds = credentials::NewCredentials(provider);
  }

  // Every request the service received carries a signature the reference computes alike.
  void verifySignatures() {
    const auto secret = cloud->CoreCredentials("").SecretAccessKey;
    std::vector<testing::SignedRequest> signed_;
    for (const auto& r : cloud->Logs().Received())
      signed_.push_back({r.method, r.query.empty() ? r.path : r.path + "?" + r.query, r.headers, r.body, secret});
    testing::ExpectSignaturesVerify(signed_);
  }

  std::unique_ptr<Skylogs> Client(std::shared_ptr<const httpclient::HttpClient> over = nullptr,
                                  std::string endpoint = {}) {
    config::Config cfg = defaults::Config();
    cfg.WithHTTPClient(over ? over : http).WithRegion(fakes::kDemoRegion).WithCredentials(creds).WithClock(&clock);
    cfg.WithMaxRetries(kMaxRetries).WithSleepDelay([this](Duration d) {
      std::lock_guard lock(mu);
      delays.push_back(d);
    });
    request::Handlers handlers = defaults::Handlers();
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    auto resolved = endpoints::DefaultResolver().EndpointFor(kEndpointsID, fakes::kDemoRegion);
    EXPECT_TRUE(resolved);
    if (endpoint.empty() && resolved) endpoint = resolved->URL;
    return Skylogs::NewClient(std::move(cfg), std::move(handlers), "zanth", endpoint, fakes::kDemoRegion, "logs",
                              signer::SignRequestHandler());
  }

  // A group "g" with a stream "s".
  void MakeStream(Skylogs& c) {
    ASSERT_FALSE(c.CreateLogGroup(CreateLogGroupInput().SetLogGroupName("g")).Err);
    ASSERT_FALSE(c.CreateLogStream(CreateLogStreamInput().SetLogGroupName("g").SetLogStreamName("s")).Err);
  }

  static PutLogEventsInput Put(const std::string& message, std::optional<std::string> token) {
    PutLogEventsInput in;
    in.SetLogGroupName("g").SetLogStreamName("s").SetLogEvents({InputLogEvent().SetMessage(message).SetTimestamp(1)});
    if (token) in.SetSequenceToken(*token);
    return in;
  }

  static std::vector<std::optional<LogStream>> Streams(const DescribeLogStreamsOutput& out) {
    return out.LogStreams.value_or(std::vector<std::optional<LogStream>>{});
  }

  std::vector<Duration> Delays() {
    std::lock_guard lock(mu);
    return delays;
  }

  std::unique_ptr<fakes::StandInCloud> cloud;
  commons::FakeClock clock;
  std::shared_ptr<const httpclient::HttpClient> http;
  std::shared_ptr<tokenexchange::credbrokerProvider> provider;
  std::shared_ptr<credentials::Credentials> creds;
  std::mutex mu;
  std::vector<Duration> delays;
};

TEST_F(LogsAgainstStandIn, RoundTripsAndTypedErrors) {
  ByName([&] {
    auto c = Client();
    MakeStream(*c);
    EXPECT_EQ(cloud->TokenExchange().Calls(), 1u);

    auto again = c->CreateLogGroup(CreateLogGroupInput().SetLogGroupName("g"));
    ASSERT_TRUE(again.Err);
    EXPECT_TRUE(ErrorShape<ResourceAlreadyExistsException>(*again.Err)) << again.Err->Message();
    EXPECT_EQ(errors::StatusCode(*again.Err), 400);

    auto described = c->DescribeLogStreams(DescribeLogStreamsInput().SetLogGroupName("g"));
    ASSERT_FALSE(described.Err) << described.Err->Message();
    ASSERT_EQ(Streams(*described.Output).size(), 1u);
    EXPECT_EQ(Streams(*described.Output)[0]->LogStreamName.value_or(""), "s");
    EXPECT_FALSE(Streams(*described.Output)[0]->UploadSequenceToken);

    auto first = c->PutLogEvents(Put("one", std::nullopt));
    ASSERT_FALSE(first.Err) << first.Err->Message();
    const std::string token = first.Output->NextSequenceToken.value_or("");
    ASSERT_FALSE(token.empty());

    // A stale token: the typed error carries the one expected.
    auto stale = c->PutLogEvents(Put("two", "0"));
    ASSERT_TRUE(stale.Err);
    auto shape = ErrorShape<InvalidSequenceTokenException>(*stale.Err);
    ASSERT_TRUE(shape) << stale.Err->Message();
    EXPECT_EQ(shape->ExpectedSequenceToken.value_or(""), token);

    auto second = c->PutLogEvents(Put("two", shape->ExpectedSequenceToken));
    ASSERT_FALSE(second.Err) << second.Err->Message();
    described = c->DescribeLogStreams(DescribeLogStreamsInput().SetLogGroupName("g").SetLogStreamNamePrefix("s"));
    ASSERT_FALSE(described.Err);
    ASSERT_EQ(Streams(*described.Output).size(), 1u);
    EXPECT_EQ(Streams(*described.Output)[0]->UploadSequenceToken, second.Output->NextSequenceToken);
    EXPECT_EQ(cloud->Logs().Messages("g", "s"), (std::vector<std::string>{"one", "two"}));

    // Throttling is retried up to the limit, then ends as its code.
    for (int i = 0; i <= kMaxRetries; ++i) cloud->Logs().Replies().Push(fakes::LogFault::Throttled());
    const auto before = cloud->Logs().Received().size();
    auto throttled = c->DescribeLogStreams(DescribeLogStreamsInput().SetLogGroupName("g"));
    ASSERT_TRUE(throttled.Err);
    EXPECT_EQ(errors::Code(*throttled.Err), "ThrottlingException");
    EXPECT_EQ(cloud->Logs().Received().size() - before, static_cast<std::size_t>(kMaxRetries + 1));
    EXPECT_EQ(Delays().size(), static_cast<std::size_t>(kMaxRetries));
  });
}

// The batch just accepted, sent again with the token it came with, is already taken: the typed
// error names the token for the next batch, and nothing is stored twice.
// Streams listed page by page from a copy of the caller's input: the token of each reply goes
// into the next request, a reply repeating the token it was asked with ends the walk.
TEST_F(LogsAgainstStandIn, DescribeLogStreamsPagesUntilTheTokenRepeats) {
  ByName([&] {
    auto c = Client();
    ASSERT_FALSE(c->CreateLogGroup(CreateLogGroupInput().SetLogGroupName("g")).Err);
    for (const char* s : {"s0", "s1", "s2", "s3", "s4", "s5"}) {
      ASSERT_FALSE(c->CreateLogStream(CreateLogStreamInput().SetLogGroupName("g").SetLogStreamName(s)).Err);
    }
    auto requests = [&] {
      std::vector<Json> sent;
      for (const auto& r : cloud->Logs().Received()) {
        for (const auto& [n, v] : r.headers) {
          if (fakes::IsHeader(n, "X-Zth-Target") && v == "Logs_20140328.DescribeLogStreams") sent.push_back(Json::parse(r.body));
        }
      }
      return sent;
    };
    DescribeLogStreamsInput in;
    in.SetLogGroupName("g").SetLimit(2);
    const auto before = in.String();

    // Every page in turn.
    std::vector<std::string> names;
    ASSERT_TRUE(c->DescribeLogStreamsPages(in, [&](const DescribeLogStreamsOutput& page, bool) {
      for (const auto& s : Streams(page)) names.push_back(s->LogStreamName.value_or(""));
      return true;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5"}));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].contains("nextToken"));
    EXPECT_EQ(sent[1].value("nextToken", ""), "s2");
    EXPECT_EQ(sent[2].value("nextToken", ""), "s4");

    // The second reply names the page it answered again.
    cloud->Logs().Replies().Push(fakes::ScriptedReply::Own());
    cloud->Logs().Replies().Push(fakes::ScriptedReply::OwnBent([](fakes::HttpsReply& r) {
      Json body = Json::parse(r.body);
      body["nextToken"] = "s2";
      r.body = body.dump();
    }));
    names.clear();
    std::vector<bool> last;
    ASSERT_TRUE(c->DescribeLogStreamsPages(in, [&](const DescribeLogStreamsOutput& page, bool isLast) {
      for (const auto& s : Streams(page)) names.push_back(s->LogStreamName.value_or(""));
      last.push_back(isLast);
      return true;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    EXPECT_EQ(last, (std::vector<bool>{false, true}));
    EXPECT_EQ(requests().size(), 5u);
    EXPECT_EQ(in.String(), before);
    EXPECT_FALSE(in.NextToken);
  });
}

// The older page forms on a prepared request, over the same listing: the walk, the callback
// stopping it, the last-page flag, a failure and a stop asked mid-way, a repeated token, the page
// cap; each form's notice written once in the process, and only through a logger.
TEST_F(LogsAgainstStandIn, TheOlderPageFormsOnARequest) {
  struct Lines final : config::Logger {
    std::vector<std::string> lines;
    void Log(const std::vector<std::string>& values) override {
      for (const auto& v : values) lines.push_back(v);
    }
  };
  ByName([&] {
    auto c = Client();
    ASSERT_FALSE(c->CreateLogGroup(CreateLogGroupInput().SetLogGroupName("g")).Err);
    for (const char* s : {"s0", "s1", "s2", "s3", "s4", "s5"}) {
      ASSERT_FALSE(c->CreateLogStream(CreateLogStreamInput().SetLogGroupName("g").SetLogStreamName(s)).Err);
    }
    auto describes = [&] {
      std::size_t n = 0;
      for (const auto& r : cloud->Logs().Received()) {
        for (const auto& [h, v] : r.headers)
          n += fakes::IsHeader(h, "X-Zth-Target") && v == "Logs_20140328.DescribeLogStreams";
      }
      return n;
    };
    auto names = [](const void* page) {
      std::vector<std::string> out;
      for (const auto& s : Streams(*static_cast<const DescribeLogStreamsOutput*>(page)))
        out.push_back(s->LogStreamName.value_or(""));
      return out;
    };
    auto lines = std::make_shared<Lines>();
    DescribeLogStreamsInput in;
    in.SetLogGroupName("g").SetLimit(2);
    auto prepared = [&](std::shared_ptr<config::Logger> logger) {
      auto p = c->DescribeLogStreamsRequest(std::make_shared<DescribeLogStreamsInput>(in));
      p.Request->Config.Logger = std::move(logger);
      return p;
    };

    // Without a logger nothing is written, and the notices wait for a call that has one.
    {
      auto first = prepared(nullptr);
      ASSERT_TRUE(first.Request->Send());
      EXPECT_TRUE(pagination::HasNextPage(*first.Request));
      auto second = pagination::NextPage(*first.Request);
      ASSERT_TRUE(second);
      EXPECT_FALSE(static_cast<const DescribeLogStreamsInput*>(first.Input.get())->NextToken);
      EXPECT_EQ(static_cast<const DescribeLogStreamsInput*>(second->Input.get())->NextToken, "s2");
      ASSERT_TRUE(second->Request->Send());
      EXPECT_EQ(names(second->Output.get()), (std::vector<std::string>{"s2", "s3"}));
      EXPECT_EQ(names(first.Output.get()), (std::vector<std::string>{"s0", "s1"}));
      auto third = pagination::NextPage(*second->Request);
      ASSERT_TRUE(third);
      ASSERT_TRUE(third->Request->Send());
      EXPECT_FALSE(pagination::HasNextPage(*third->Request));
      EXPECT_FALSE(pagination::NextPage(*third->Request));
      EXPECT_TRUE(lines->lines.empty());
    }

    const auto failure = fakes::LogFault::Error("ResourceNotFoundException", "The specified log group does not exist.");
    struct Case {
      const char* name;
      std::vector<fakes::ScriptedReply> replies;
      int stopAfter;  // the callback returns false on this page (1-based); 0: never
      int cancelAfter;  // the context is stopped in the callback of this page; 0: never
      int maxPages;
      std::vector<std::string> streams;
      std::vector<bool> last;
      std::string code;  // the walk's error text starts with it; empty: no error
      std::size_t sent;
    } cases[] = {
        {"every page", {}, 0, 0, 100, {"s0", "s1", "s2", "s3", "s4", "s5"}, {false, false, true}, "", 3},
        {"the callback stops", {}, 2, 0, 100, {"s0", "s1", "s2", "s3"}, {false, false}, "", 2},
        {"a failure mid-way", {fakes::ScriptedReply::Own(), failure}, 0, 0, 100, {"s0", "s1"}, {false},
         "ResourceNotFoundException", 2},
        {"a stop asked mid-way", {}, 0, 1, 100, {"s0", "s1"}, {false}, "RequestCanceled", 1},
        {"a repeated token",
         {fakes::ScriptedReply::Own(), fakes::ScriptedReply::OwnBent([](fakes::HttpsReply& r) {
            Json body = Json::parse(r.body);
            body["nextToken"] = "s2";
            r.body = body.dump();
          })},
         0, 0, 100, {"s0", "s1", "s2", "s3"}, {false, true}, "", 2},
        {"the page cap", {}, 0, 0, 2, {"s0", "s1", "s2", "s3"}, {false, false}, std::string(pagination::kPageLimitCode),
         2},
    };
    for (auto& tc : cases) {
      for (auto& r : tc.replies) cloud->Logs().Replies().Push(std::move(r));
      const auto before = describes();
      auto first = prepared(lines);
      std::stop_source stop;
      first.Request->SetContext(stop.get_token());
      std::vector<std::string> streams;
      std::vector<bool> last;
      auto st = pagination::EachPage(
          *first.Request,
          [&](const void* page, bool isLast) {
            for (auto& n : names(page)) streams.push_back(n);
            last.push_back(isLast);
            if (static_cast<int>(last.size()) == tc.cancelAfter) stop.request_stop();
            return static_cast<int>(last.size()) != tc.stopAfter;
          },
          tc.maxPages);
      EXPECT_EQ(streams, tc.streams) << tc.name;
      EXPECT_EQ(last, tc.last) << tc.name;
      const std::string text = st ? std::string() : st.error().Message();
      EXPECT_EQ(text.substr(0, tc.code.size()), tc.code) << tc.name << ": " << text;
      EXPECT_EQ(text.empty(), tc.code.empty()) << tc.name << ": " << text;
      EXPECT_EQ(describes() - before, tc.sent) << tc.name;
      EXPECT_FALSE(static_cast<const DescribeLogStreamsInput*>(first.Input.get())->NextToken) << tc.name;
    }
    EXPECT_EQ(lines->lines,
              (std::vector<std::string>{
                  "Request.EachPage deprecated. Use Pagination type for configurable pagination of API operations",
                  "Request.HasNextPage deprecated. Use Pagination type for configurable pagination of API operations",
                  "Request.NextPage deprecated. Use Pagination type for configurable pagination of API operations"}));
  });
}

TEST_F(LogsAgainstStandIn, RepeatedBatchIsAlreadyAccepted) {
  fg::testing::TempDir streams;
  ByName([&] {
    cloud->Logs().WriteStreamsTo(streams.path());
    auto c = Client();
    MakeStream(*c);
    auto first = c->PutLogEvents(Put("one", std::nullopt));
    ASSERT_FALSE(first.Err) << first.Err->Message();
    auto second = c->PutLogEvents(Put("two", first.Output->NextSequenceToken));
    ASSERT_FALSE(second.Err) << second.Err->Message();
    const std::string next = second.Output->NextSequenceToken.value_or("");

    auto again = c->PutLogEvents(Put("two", first.Output->NextSequenceToken));
    ASSERT_TRUE(again.Err);
    auto shape = ErrorShape<DataAlreadyAcceptedException>(*again.Err);
    ASSERT_TRUE(shape) << again.Err->Message();
    EXPECT_EQ(shape->ExpectedSequenceToken.value_or(""), next);
    EXPECT_EQ(errors::StatusCode(*again.Err), 400);

    // Another batch with the stale token is a wrong token, not a repeat.
    auto other = c->PutLogEvents(Put("three", first.Output->NextSequenceToken));
    ASSERT_TRUE(other.Err);
    EXPECT_TRUE(ErrorShape<InvalidSequenceTokenException>(*other.Err)) << other.Err->Message();
    EXPECT_EQ(cloud->Logs().Messages("g", "s"), (std::vector<std::string>{"one", "two"}));
    // The stream's file holds what was stored, once.
    EXPECT_EQ(fg::testing::ReadFile(streams / "g/s.log"), "onetwo");
  });
}

// The service's limits on one batch, each at the limit (taken) and just past it (refused as an
// invalid parameter, nothing stored). Sizes count each message's bytes plus 26.
TEST_F(LogsAgainstStandIn, BatchLimits) {
  ByName([&] {
    auto c = Client();
    MakeStream(*c);
    // n events of the given size, each step milliseconds after the one before.
    auto events = [](std::size_t n, std::size_t bytes, int step = 1) {
      std::vector<std::optional<InputLogEvent>> out;
      for (std::size_t i = 0; i < n; ++i)
        out.push_back(InputLogEvent()
                          .SetMessage(std::string(bytes, 'a' + static_cast<char>(i % 26)))
                          .SetTimestamp(1000 + step * static_cast<int64_t>(i)));
      return out;
    };
    const std::size_t kFullEvent = 262144 - 26;
    struct Case {
      const char* name;
      std::vector<std::optional<InputLogEvent>> events;
      bool taken;
    } cases[] = {
        {"1 MiB in four events of 256 KiB", events(4, kFullEvent), true},
        {"an event one byte over 256 KiB", events(1, kFullEvent + 1), false},
        {"five events over 1 MiB", events(5, 209700), false},
        {"10,000 events", events(10000, 1), true},
        {"10,001 events", events(10001, 1), false},
        {"events of one time", events(3, 2, 0), true},
        {"events out of order", events(3, 2, -1), false},
    };
    std::optional<std::string> token;
    std::size_t stored = 0;
    for (auto& k : cases) {
      SCOPED_TRACE(k.name);
      const std::size_t n = k.events.size();
      PutLogEventsInput in;
      in.SetLogGroupName("g").SetLogStreamName("s").SetLogEvents(std::move(k.events));
      if (token) in.SetSequenceToken(*token);
      auto out = c->PutLogEvents(in);
      if (k.taken) {
        ASSERT_FALSE(out.Err) << out.Err->Message();
        token = out.Output->NextSequenceToken;
        stored += n;
      } else {
        ASSERT_TRUE(out.Err);
        EXPECT_TRUE(ErrorShape<InvalidParameterException>(*out.Err)) << out.Err->Message();
        EXPECT_EQ(errors::StatusCode(*out.Err), 400);
      }
      EXPECT_EQ(cloud->Logs().Messages("g", "s").size(), stored);
    }
  });
}

// Each fault once, then the service's own answer: the call succeeds on its one retry. (A kept-alive
// connection closed before any byte of the reply is dialled again by the HTTP library itself, so
// that case reaches the retry rules only as a reset mid-reply does.)
TEST_F(LogsAgainstStandIn, FaultMatrixIsRetried) {
  ByName([&] {
    auto quick = http->WithTimeout(1s);  // for the hang
    auto c = Client(quick);
    MakeStream(*c);
    const auto streams = R"({"logStreams":[{"logStreamName":"s","storedBytes":0}]})";
    struct Case {
      const char* name;
      fakes::HttpsReply fault;
      Duration minDelay;
    } cases[] = {
        {"hang until the time-out", {.status = 200, .body = "{}", .delay = 60s}, 0s},
        {"reset mid-reply", {.status = 200, .body = streams, .headers = {{"X-Zthn-Requestid", "r1"}}, .dropAfter = 10}, 0s},
        {"500", {.status = 500, .body = "{}"}, 0s},
        {"503", {.status = 503, .body = "{}"}, 0s},
        {"429 with Retry-After", {.status = 429, .body = "{}", .headers = {{"Retry-After", "2"}}}, 2s},
        {"throttling", fakes::LogFault::Throttled(), 0s},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      cloud->Logs().Replies().Push(k.fault);
      const auto before = Delays().size();
      auto p = c->DescribeLogStreamsRequest(std::make_shared<DescribeLogStreamsInput>(DescribeLogStreamsInput().SetLogGroupName("g")));
      auto st = p.Request->Send();
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(p.Request->RetryCount, 1);
      ASSERT_EQ(Streams(*p.Output).size(), 1u);
      ASSERT_EQ(Delays().size(), before + 1);
      EXPECT_GE(Delays().back(), k.minDelay);
    }
  });
}

TEST_F(LogsAgainstStandIn, RefusedConnectionIsRetriedToTheLimit) {
  ByName([&] {
    auto c = Client(nullptr, fmt::format("https://127.0.0.1:{}", testing::FreePort()));
    auto p = c->DescribeLogStreamsRequest(std::make_shared<DescribeLogStreamsInput>(DescribeLogStreamsInput().SetLogGroupName("g")));
    auto st = p.Request->Send();
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::Code(st.error()), "RequestError");
    EXPECT_EQ(p.Request->RetryCount, kMaxRetries);
    EXPECT_EQ(Delays().size(), static_cast<std::size_t>(kMaxRetries));
  });
}

TEST_F(LogsAgainstStandIn, ExpiredTokenMakesASecondExchangeCall) {
  ByName([&] {
    auto c = Client();
    MakeStream(*c);
    ASSERT_EQ(cloud->TokenExchange().Calls(), 1u);
    cloud->Logs().Replies().Push(fakes::LogFault::ExpiredToken());
    auto out = c->DescribeLogStreams(DescribeLogStreamsInput().SetLogGroupName("g"));
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(cloud->TokenExchange().Calls(), 2u);
  });
}

TEST_F(LogsAgainstStandIn, HundredCallsOverOneHandshake) {
  ByName([&] {
    ASSERT_TRUE(creds->Get());  // the exchange's own connection first
    const auto before = cloud->LogsHttps().Handshakes();
    auto c = Client();
    MakeStream(*c);
    std::optional<std::string> token;
    for (int i = 0; i < 100; ++i) {
      auto out = c->PutLogEvents(Put(fmt::format("event {}", i), token));
      ASSERT_FALSE(out.Err) << i << ": " << out.Err->Message();
      token = out.Output->NextSequenceToken;
    }
    EXPECT_EQ(cloud->Logs().Messages("g", "s").size(), 100u);
    EXPECT_EQ(cloud->LogsHttps().Handshakes() - before, 1u);
  });
}

TEST_F(LogsAgainstStandIn, ARequestOlderThanFiveMinutesIsSignedAgainWithANewDate) {
  ByName([&] {
    auto c = Client();
    MakeStream(*c);
    auto p = c->DescribeLogStreamsRequest(std::make_shared<DescribeLogStreamsInput>(DescribeLogStreamsInput().SetLogGroupName("g")));
    const std::string made = signer::FormatTime(clock.WallNow());
    clock.Advance(6min);
    const std::string now = signer::FormatTime(clock.WallNow());
    ASSERT_NE(made, now);
    ASSERT_TRUE(p.Request->Send());
    const auto got = cloud->Logs().Received();
    EXPECT_EQ(fakes::HeaderValue(fakes::HttpsRequest{.headers = got.back().headers}, "X-Zth-Date"), now);
  });
}

}  // namespace
}  // namespace fg::cloudsdk::logs
