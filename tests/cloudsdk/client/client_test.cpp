/*
 * Checks the retry policy, the client constructor and the debug dumps without touching a network.
 * The retry tests take a hand-built failed request from Failed and ask the retryer directly for a
 * delay or a verdict, so no handler list runs. The constructor tests look at the client that New
 * returns. The dump tests run a whole Send through Exchange, whose send handler makes up the
 * reply, and then read what RecordingLogger kept. A test that needs another reply swaps that
 * handler by name before it calls Send.
 */
#include "cloudsdk/client/client.h"

#include <gtest/gtest.h>

#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::client {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class RecordingLogger final : public config::Logger {
 public:
  // Joins the values of one call into a single entry, so a test can count log calls by the size of
  // lines. The space goes in only once line is non-empty: "a" and "b" give "a b".
  void Log(const std::vector<std::string>& values) override {
    std::string line;
    for (const auto& v : values) line += (line.empty() ? "" : " ") + v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// Puts a request in the state it has after a failed attempt, with a reply, an error and a number
// of retries already made, so the retry policy can be asked about it without sending anything.
// Each call gives a new request, so a verdict set on one cannot leak into the next.
std::unique_ptr<request::Request> Failed(int status, std::string code, int retryCount,
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = request::New(config::Config{}, request::ClientInfo{.Endpoint = "https://svc.example.com"}, request::Handlers{},
                        nullptr, std::make_shared<request::Operation>(), {}, {});
  r->HTTPResponse = std::make_shared<request::HTTPResponse>();
  r->HTTPResponse->StatusCode = status;
  for (auto& [k, v] : headers) r->HTTPResponse->Header.Add(k, v);
  r->Error = errors::New(std::move(code), "m");
  r->RetryCount = retryCount;
  return r;
}

// The delay is a base times two to the power of the retry count, plus jitter of up to the same
// amount again. For status 400 and count 2 that is 30 ms * 4 = 120 ms, so the draw lies in [120
// ms, 240 ms). The throttling statuses 429, 502 and 503 start from 500 ms instead. Above 300 s the
// result falls back to between half the maximum and the maximum.
TEST(DefaultRetryer, DelaysDoubleWithJitterFromTheDefaults) {
  DefaultRetryer d;
  // The limit must not be zero, because then RetryRules gives no delay at all. It does not bound
  // the count passed in: the table goes up to 1000 with a limit of 3.
  d.NumMaxRetries = 3;
  struct Case {
    int status;
    int retryCount;
    Duration lo, hi;  // [lo, hi)
  };
  // Count 13 is left out on purpose of the ranges: 30 ms * 8192 is 245.76 s and twice that is
  // 491.52 s, so a draw could fall on either side of the 300 s maximum. At count 14 the smallest
  // product is already 491.52 s.
  const Case cases[] = {
      {400, 0, 30ms, 60ms},   {400, 1, 60ms, 120ms},  {400, 2, 120ms, 240ms},
      {429, 0, 500ms, 1s},    {503, 1, 1s, 2s},       {502, 2, 2s, 4s},
      {400, 14, 150s, 300s},  // the product always exceeds 300 s from here
      {400, 38, 150s, 300s},  // the shift is not even tried from here
      {400, 1000, 150s, 300s},
  };
  for (const auto& c : cases) {
    // The jitter is random, so one draw could land inside the range by luck; repeating it makes a
    // wrong bound likely to show.
    for (int i = 0; i < 50; ++i) {
      auto r = Failed(c.status, "Unlisted", c.retryCount);
      Duration got = d.RetryRules(*r);
      EXPECT_GE(got, c.lo) << c.status << " " << c.retryCount;
      EXPECT_LT(got, c.hi) << c.status << " " << c.retryCount;
    }
  }
}

TEST(DefaultRetryer, LargeMinimumMakesTheProductExceedTheMaximum) {
  DefaultRetryer d;
  d.NumMaxRetries = 10;
  // With a base of 1 s and count 9 the smallest product is 512 s, above the 300 s maximum, so the
  // bounds are again half the maximum and the maximum. Count 9 with the default base would give
  // only 15.36 s to 30.72 s.
  d.MinRetryDelay = 1s;
  for (int i = 0; i < 50; ++i) {
    auto got = d.RetryRules(*Failed(400, "Unlisted", 9));
    EXPECT_GE(got, 150s);
    EXPECT_LT(got, 300s);
  }
}

// The wait from the header is added to the usual throttle delay, not used in its place: "5" gives
// 5 s plus [500 ms, 1 s), hence [5.5 s, 6 s). The sum is then held to 300 s. An upper bound of 300
// s + 1 ns lets exactly 300 s pass the strict less-than check below.
TEST(DefaultRetryer, RetryAfterAddsToThrottleDelaysOnlyFor429And503) {
  DefaultRetryer d;
  d.NumMaxRetries = 3;
  struct Case {
    int status;
    std::string header;
    Duration lo, hi;
  };
  const Case cases[] = {
      {429, "5", 5500ms, 6s},
      {503, "5", 5500ms, 6s},
      {400, "5", 30ms, 60ms},     // ignored: not 429 or 503, and not throttling
      {502, "5", 500ms, 1s},      // throttling, but Retry-After is not read for 502
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 500ms, 1s},  // the date form is ignored
      {429, "", 500ms, 1s},
      {429, "-5", 500ms, 1s},     // a negative wait waits nothing
      {429, "99999999999999999999999", 300s, 300s + 1ns},  // clamped with the delay to the maximum
      {429, "299", 299500ms, 300s + 1ns},
  };
  for (const auto& c : cases) {
    auto r = Failed(c.status, "Unlisted", 0, {{"Retry-After", c.header}});
    Duration got = d.RetryRules(*r);
    EXPECT_GE(got, c.lo) << c.status << " " << c.header;
    EXPECT_LT(got, c.hi) << c.status << " " << c.header;
  }
}

TEST(DefaultRetryer, NoRetriesMeansNoDelayAndNoRetry) {
  for (int max : {0, -2}) {
    DefaultRetryer d;
    d.NumMaxRetries = max;
    auto r = Failed(500, "RequestError", 0);
    // Only a limit of exactly zero is asked for its delay and verdict; for -2 the test relies on
    // WillRetry alone.
    if (max == 0) {
      EXPECT_EQ(d.RetryRules(*r), Duration{0});
      EXPECT_FALSE(d.ShouldRetry(*r));
    }
    // The request is marked retryable so that the verdict cannot be what stops it. What remains is
    // the comparison of counts, and 0 < 0 and 0 < -2 are both false.
    r->Retryable = true;
    r->Retryer = std::make_shared<DefaultRetryer>(d);
    EXPECT_FALSE(r->WillRetry()) << max;  // the count of retries made is never below the limit
  }
}

// While Retryable is unset the retryer judges by the failure itself, so 400 with an unlisted code
// is refused and 429 is accepted. Once Retryable is set, its value wins over that judgement: the
// same 400 request is then retried.
TEST(DefaultRetryer, ShouldRetryPrefersTheRequestsVerdict) {
  DefaultRetryer d;
  d.NumMaxRetries = 3;
  auto r = Failed(400, "Unlisted", 0);
  EXPECT_FALSE(d.ShouldRetry(*r));
  r->Retryable = true;
  EXPECT_TRUE(d.ShouldRetry(*r));
  auto throttled = Failed(429, "Unlisted", 0);
  EXPECT_TRUE(d.ShouldRetry(*throttled));
}

// An absent limit and -1 both mean the default of 3. Other numbers are kept as given, including 0
// and -2, so -1 is the only negative value here with a special meaning.
TEST(NewClient, RetryerFromTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<int> maxRetries;
    int want;
  };
  for (const auto& c : {Case{"absent", std::nullopt, 3}, Case{"-1", -1, 3}, Case{"0", 0, 0}, Case{"-2", -2, -2},
                        Case{"7", 7, 7}}) {
    config::Config cfg;
    cfg.MaxRetries = c.maxRetries;
    auto cl = New(cfg, request::ClientInfo{}, request::Handlers{});
    EXPECT_EQ(cl->MaxRetries(), c.want) << c.name;
    EXPECT_NE(dynamic_cast<DefaultRetryer*>(cl->Retryer.get()), nullptr);
  }
  // A retryer of the right kind is used as it is.
  auto own = std::make_shared<DefaultRetryer>();
  own->NumMaxRetries = 9;
  config::Config cfg;
  // The same field takes a plain string in the next test, so the pointer is first converted to the
  // interface type, the form in which New is to recognise it. The pointer comparison that follows
  // proves that the client shares this very object and makes no copy.
  cfg.Retryer = std::shared_ptr<request::Retryer>(own);
  EXPECT_EQ(New(cfg, {}, {})->Retryer, own);
}

// The wrong value does not make New fail: the client gets the default retryer, limit 3, either
// way. Only the warning depends on a logger being set, and it is written once per client built.
TEST(NewClient, WrongKindOfRetryerIsReplacedWithAWarningWhenALoggerIsSet) {
  config::Config cfg;
  cfg.Retryer = std::string("not a retryer");
  auto quiet = New(cfg, {}, {});
  EXPECT_EQ(quiet->MaxRetries(), 3);
  auto logger = std::make_shared<RecordingLogger>();
  cfg.WithLogger(logger);
  auto warned = New(cfg, {}, {});
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_NE(logger->lines[0].find("WARNING: "), std::string::npos);
  EXPECT_NE(logger->lines[0].find("does not implement request.Retryer; using DefaultRetryer instead"), std::string::npos);
}

TEST(NewClient, DebugHandlersWrapTheSendListAndOptionsRunInOrder) {
  request::Handlers h;
  // The handlers can be null because nothing is sent; only the names and their order are compared.
  h.Send.PushBackNamed({"core.ValidateReqSigHandler", nullptr});
  h.Send.PushBackNamed({"core.SendHandler", nullptr});
  std::vector<int> order;
  auto cl = New(config::Config{}, request::ClientInfo{}, h,
                {[&](Client&) { order.push_back(1); }, [&](Client&) { order.push_back(2); }});
  // The request dump has to come first and the response dump last, so that one sees the request
  // before any send handler runs and the other sees the reply those handlers left.
  EXPECT_EQ(cl->Handlers.Send.Names(), (Names{"zanthsdk.client.LogRequest", "core.ValidateReqSigHandler",
                                              "core.SendHandler", "zanthsdk.client.LogResponse"}));
  EXPECT_EQ(h.Send.Len(), 2);  // the lists it was made from are untouched
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A request that went through a made-up exchange, for the dump handlers.
struct Exchange {
  // Created before the constructor body runs, which hands the same object to the configuration;
  // the tests read from here what the client's handlers wrote there.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client;
  std::unique_ptr<request::Request> r;

  explicit Exchange(config::LogLevelType level) {
    request::Handlers h;
    // Stands in for the network: it leaves a complete 200 reply on the request, which is all that
    // the later handlers need. The name matters, since tests use it to swap this handler for their
    // own.
    h.Send.PushBackNamed({"fake.Send", [](request::Request& req) {
                            auto resp = std::make_shared<request::HTTPResponse>();
                            resp->StatusCode = 200;
                            resp->Status = "200 OK";
                            resp->Header.Add("X-Zthn-Requestid", "rid-1");
                            resp->Body = body::NewBytesReader(R"({"reply":"body"})");
                            req.HTTPResponse = resp;
                          }});
    // Reads the reply body to its end, as real decoding would. The handler that dumps the body is
    // placed after this one in the list, so it runs when the body has been consumed.
    h.Unmarshal.PushBackNamed({"fake.Unmarshal", [](request::Request& req) { (void)body::ReadAll(*req.HTTPResponse->Body); }});
    config::Config cfg;
    cfg.WithLogLevel(level).WithLogger(logger);
    client = New(cfg, request::ClientInfo{.ServiceName = "logs", .Endpoint = "https://logs.example.com"}, h);
    r = client->NewRequest(std::make_shared<request::Operation>(request::Operation{.Name = "PutLogEvents", .HTTPPath = "/"}),
                           {}, {});
    r->SetStringBody(R"({"logGroupName":"g"})");
    // Two headers carry values the dumps must hide, and X-Zth-Target carries one they must show,
    // so a dump that masked every header would fail too.
    r->HTTPRequest->Header.Set("Authorization", "ZANTH4-HMAC-SHA256 Credential=ZKIDFGTEST00000001/x, Signature=deadbeef");
    r->HTTPRequest->Header.Set("X-Zth-Security-Token", "very-secret-token");
    r->HTTPRequest->Header.Set("X-Zth-Target", "Logs_20140328.PutLogEvents");
  }
  std::string All() const {
    std::string all;
    for (const auto& l : logger->lines) all += l + "\n";
    return all;
  }
};

TEST(DebugDumps, NothingWithoutTheDebugBit) {
  // This level is not zero but lacks the debug bit, so the test fails if the dumps are switched on
  // by just any level.
  Exchange e(0x0002);
  ASSERT_TRUE(e.r->Send());
  EXPECT_TRUE(e.logger->lines.empty());
}

TEST(DebugDumps, HeadersWithoutBodiesAtDebug) {
  Exchange e(config::LogDebug);
  ASSERT_TRUE(e.r->Send());
  ASSERT_EQ(e.logger->lines.size(), 2u);
  const std::string& req = e.logger->lines[0];
  // A search from the end that is limited to position 0 can match only at the start, so this
  // checks the prefix of the entry.
  EXPECT_EQ(req.rfind("DEBUG: Request logs/PutLogEvents Details:\n---[ REQUEST POST-SIGN ]-----------------------------\n", 0), 0u);
  EXPECT_NE(req.find("POST / HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(req.find("Host: logs.example.com\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-Zth-Target: Logs_20140328.PutLogEvents\r\n"), std::string::npos);
  EXPECT_EQ(req.find("logGroupName"), std::string::npos);
  const std::string& resp = e.logger->lines[1];
  EXPECT_EQ(resp.rfind("DEBUG: Response logs/PutLogEvents Details:\n---[ RESPONSE ]--------------------------------------\n", 0), 0u);
  EXPECT_NE(resp.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(resp.find("X-Zthn-Requestid: rid-1\r\n"), std::string::npos);
}

TEST(DebugDumps, BodiesTooWhenAskedAndSecretsMasked) {
  Exchange e(config::LogDebugWithHTTPBody);
  ASSERT_TRUE(e.r->Send());
  // Request and response dumps are searched as one text, because a secret must appear in neither
  // of them.
  const std::string all = e.All();
  EXPECT_NE(all.find(R"({"logGroupName":"g"})"), std::string::npos);
  EXPECT_NE(all.find(R"({"reply":"body"})"), std::string::npos);
  EXPECT_EQ(all.find("very-secret-token"), std::string::npos);
  EXPECT_EQ(all.find("deadbeef"), std::string::npos);
  EXPECT_NE(all.find("X-Zth-Security-Token: ****"), std::string::npos);
  // The body dump leaves the body as it was for the call.
  EXPECT_EQ(*e.r->BodyBytes(), R"({"logGroupName":"g"})");
}

TEST(DebugDumps, ReplyCookiesAreMasked) {
  Exchange e(config::LogDebug);
  // The swapped handler keeps its place between the two dump handlers, so the response dump still
  // sees this reply. The header is added in lower case but expected as "Set-Cookie", so masking
  // must not depend on how the server spelled it.
  e.r->Handlers.Send.Swap("fake.Send", {"fake.Send", [](request::Request& req) {
                                          auto resp = std::make_shared<request::HTTPResponse>();
                                          resp->StatusCode = 200;
                                          resp->Header.Add("set-cookie", "session=cookie-secret; Secure");
                                          resp->Body = body::NewBytesReader("{}");
                                          req.HTTPResponse = resp;
                                        }});
  ASSERT_TRUE(e.r->Send());
  const std::string all = e.All();
  EXPECT_EQ(all.find("cookie-secret"), std::string::npos) << all;
  EXPECT_NE(all.find("Set-Cookie: ****"), std::string::npos) << all;
}

// A stream that reads once and may be able to seek.
class Stream final : public body::Reader {
 public:
  Stream(std::string data, bool seekable) : data_(std::move(data)), seekable_(seekable) {}
  // Copies what fits and moves the position on. At the end of the data n is 0, which tells the
  // reader that nothing is left.
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  bool CanSeek() const override { return seekable_; }
  // The offset counts from 0, from the current position or from the end. After the 17 bytes of the
  // test body are read, offset 0 from Current gives 17 and offset 0 from Start goes back to the
  // first byte.
  Result<std::int64_t> Seek(std::int64_t off, body::Whence w) override {
    const std::int64_t base = w == body::Whence::Start ? 0 : w == body::Whence::Current ? std::int64_t(pos_) : std::int64_t(data_.size());
    pos_ = static_cast<std::size_t>(base + off);
    return std::int64_t(pos_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool seekable_;
};

// Dumping a body means reading it before it is sent. A seekable stream can be wound back
// afterwards, but one that cannot seek would reach the send handler empty unless its bytes were
// kept, so both kinds are tried.
TEST(DebugDumps, StreamingBodyIsSentWholeAfterTheBodyDump) {
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable ? "seekable stream" : "stream that cannot seek");
    Exchange e(config::LogDebugWithHTTPBody);
    // Filled by reference from inside the handler, so both must outlive the Send call below.
    std::string sent, hashed;
    e.r->Handlers.Send.Swap("fake.Send", {"fake.Send", [&](request::Request& req) {
                                            // What the send handler puts on the wire and what a
                                            // later signing of this attempt would hash.
                                            sent = *req.BodyBytes();
                                            // Read after BodyBytes on purpose: the body must come
                                            // out whole a second time as well.
                                            hashed = *body::ReadAll(*req.GetBody());
                                            auto resp = std::make_shared<request::HTTPResponse>();
                                            resp->StatusCode = 200;
                                            resp->Body = body::NewBytesReader("{}");
                                            req.HTTPResponse = resp;
                                          }});
    e.r->SetStreamingBody(std::make_shared<Stream>(R"({"streamed":true})", seekable));
    ASSERT_TRUE(e.r->Send());
    EXPECT_EQ(sent, R"({"streamed":true})");
    EXPECT_EQ(hashed, R"({"streamed":true})");
    EXPECT_NE(e.All().find(R"({"streamed":true})"), std::string::npos);
  }
}

// The response dump adds its body handler to the request's own lists while sending, and a retry
// runs it again on the same request. Two attempts must still leave one such handler in each list,
// or the body would be logged once more with every retry.
TEST(DebugDumps, RetriedRequestKeepsOneResponseBodyHandler) {
  Exchange e(config::LogDebug);
  // The counter lives in the handler itself, which is why the lambda is mutable. The first attempt
  // gets an error and the second passes.
  e.r->Handlers.ValidateResponse.PushBackNamed({"fails once", [n = 0](request::Request& req) mutable {
                                                   if (n++ == 0) req.Error = errors::New("RequestError", "x");
                                                 }});
  auto retryer = std::make_shared<DefaultRetryer>();
  retryer->NumMaxRetries = 1;
  e.r->Retryer = retryer;
  // Plays the retry step by hand. After the first attempt the count 0 is below 1, so the request
  // is marked retryable, the count becomes 1 and the error is cleared, which lets Send go round
  // again. After another failure 1 < 1 would be false and the error would stay.
  e.r->Handlers.AfterRetry.PushBackNamed({"retry", [](request::Request& req) {
                                            req.Retryable = req.RetryCount < 1;
                                            if (!*req.Retryable) return;
                                            req.RetryCount++;
                                            req.Error.reset();
                                          }});
  ASSERT_TRUE(e.r->Send());
  EXPECT_EQ(e.r->Handlers.Unmarshal.Names(), (Names{"fake.Unmarshal", "zanthdk.client.LogResponse.ResponseBody"}));
  EXPECT_EQ(e.r->Handlers.UnmarshalError.Names(), (Names{"zanthdk.client.LogResponse.ResponseBody"}));
}

TEST(DebugDumps, MissingReplyIsLoggedAsADumpError) {
  Exchange e(config::LogDebug);
  // Fails without setting HTTPResponse, so the response dump has nothing to print and must log
  // that instead of reading through a null pointer. The result of Send is dropped because failure
  // is expected.
  e.r->Handlers.Send.Swap("fake.Send", {"fake.Send", [](request::Request& req) { req.Error = errors::New("X", "y"); }});
  (void)e.r->Send();
  EXPECT_NE(e.All().find("request's HTTPResponse is nil"), std::string::npos);
}

}  // namespace
}  // namespace fg::cloudsdk::client
