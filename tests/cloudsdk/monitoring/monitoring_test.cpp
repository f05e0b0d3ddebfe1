// Client-side monitoring: the reporter sends one datagram per attempt and one per call to a UDP
// listener of the test's own, through the real request pipeline (the default handler lists with
// the transport replaced by scripted replies); a full queue drops what does not fit.
#include "cloudsdk/monitoring/monitoring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <deque>

#include "cloudsdk/client/client.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/monitoring/metric_internal.h"
#include "commons/fd.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::monitoring {
namespace {

// A UDP socket on a loopback port that collects datagrams.
class Listener {
 public:
  // Binding with port 0, left from the zeroed address, lets the kernel pick a free port, and
  // getsockname then reads back which one it chose. From the bind on, datagrams queue in the
  // socket, so a test may run the whole call first and read afterwards.
  Listener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  int Port() const { return port_; }
  // The next datagram, or empty after 10 s.
  std::string Next() {
    // Waiting with a deadline before recv keeps a missing datagram from hanging the test. Timeout,
    // receive error and an empty datagram all come back as an empty string, which callers treat as
    // nothing having arrived.
    if (!commons::WaitReady(fd_.Get(), POLLIN, commons::DeadlineAfter(std::chrono::seconds(10)))) return {};
    // Larger than any UDP payload, so recv cannot cut a datagram short.
    char buf[65536];
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  commons::UniqueFd fd_;
  int port_ = 0;
};

// Built on first use and shared by the tests in the process, so the port stays the same. The
// reporter is started once with this address, and a later Start is compared against it.
Listener& TheListener() {
  static Listener l;
  return l;
}

// The initializer runs once. A failed start is recorded there and remembered as null, which is why
// tests that need the reporter assert on it first.
std::shared_ptr<Reporter> TheReporter() {
  static std::shared_ptr<Reporter> r = [] {
    auto got = Start("test-client", "127.0.0.1:" + std::to_string(TheListener().Port()));
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : nullptr;
  }();
  return r;
}

// A plain substring search, not a JSON parse, so the needle's quotes matter: "HttpStatusCode" with
// its opening quote does not match inside FinalHttpStatusCode. A number is matched as a prefix, so
// a count of 3 would also match 30.
bool Has(const std::string& json, const std::string& member) { return json.find(member) != std::string::npos; }

// One scripted attempt: a reply status, or a transport failure when 0.
struct Attempt {
  int status;
};

// One call through the pipeline. Each attempt takes one entry of replies, so attempts needs as
// many entries as the call is expected to make tries.
struct Case {
  std::string name;
  std::vector<int> replies;  // 0: the transport fails
  int maxRetries;
  std::vector<std::vector<std::string>> attempts;  // members each attempt datagram carries
  std::vector<std::string> call;                   // members of the call datagram
  // Names given without quotes, so they also rule out longer names that contain them:
  // ZanthException excludes FinalZanthException too.
  std::vector<std::string> callAbsent;
};

TEST(Monitoring, ReportsEachAttemptAndEachCall) {
  ASSERT_TRUE(TheReporter());
  // With replies 500, 500, 200 and three retries allowed, two retries are used and the limit is
  // not exceeded. With two transport failures and one retry allowed, the second failure finds none
  // left, so MaxRetriesExceeded is 1.
  const std::vector<Case> cases = {
      {"success on the third attempt",
       {500, 500, 200},
       3,
       {{"\"HttpStatusCode\":500", "\"ZanthException\":\"UnknownError\""},
        {"\"HttpStatusCode\":500"},
        {"\"HttpStatusCode\":200"}},
       {"\"AttemptCount\":3", "\"MaxRetriesExceeded\":0", "\"FinalHttpStatusCode\":200"},
       {"FinalZanthException", "FinalSdkException"}},
      {"transport failure, retries used up",
       {0, 0},
       1,
       {{"\"SdkException\":\"RequestError\"", "\"SdkExceptionMessage\":\"send request failed\""},
        {"\"SdkException\":\"RequestError\""}},
       {"\"AttemptCount\":2", "\"MaxRetriesExceeded\":1", "\"FinalSdkException\":\"RequestError\""},
       {"ZanthException"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own handler list. The reporter's handlers and the scripted transport both
    // go in before the client is made from it.
    request::Handlers h = defaults::Handlers();
    TheReporter()->InjectHandlers(h);
    // Held by shared pointer so that copies of the handler take replies from the same script
    // across attempts.
    auto replies = std::make_shared<std::deque<int>>(c.replies.begin(), c.replies.end());
    // The assertion matters: if no handler had that name, the real transport would stay in place
    // and the case would try the network.
    ASSERT_TRUE(h.Send.Swap(corehandlers::kSendHandler, {std::string(corehandlers::kSendHandler), [replies](request::Request& r) {
                              // Once the script is used up the reply is 200, so an unexpected
                              // extra attempt ends the call and shows up as a datagram out of
                              // place.
                              const int status = replies->empty() ? 200 : replies->front();
                              if (!replies->empty()) replies->pop_front();
                              if (status == 0) {
                                r.Error = errors::New("RequestError", "send request failed", Error("connection refused"));
                                return;
                              }
                              auto resp = std::make_shared<request::HTTPResponse>();
                              resp->StatusCode = status;
                              resp->Header.Add("X-Zthn-Requestid", "rid");
                              r.HTTPResponse = resp;
                            }}));
    config::Config cfg = defaults::Config();
    // The empty sleep function takes the waiting out of retries. The secret and the token are
    // distinctive strings that the datagrams are searched for below.
    cfg.WithRegion("eu-west-1")
        .WithMaxRetries(c.maxRetries)
        .WithSleepDelay([](commons::Duration) {})
        .WithCredentials(credentials::NewStaticCredentials("ZKIDFGTEST00000001", "secret-key-never-sent", "token-never-sent"));
    auto cl = client::New(cfg, request::ClientInfo{.ServiceName = "logs", .ServiceID = "Skylog Logs", .Endpoint = "https://logs.example.com"}, h);
    // The result is ignored because one case is meant to fail; the datagrams are what is checked.
    auto r = cl->NewRequest(std::make_shared<request::Operation>(request::Operation{.Name = "PutLogEvents", .HTTPPath = "/"}), {}, {});
    (void)r->Send();

    // Datagrams are read in sending order, attempts first and the call last. The listener is
    // shared, so one left unread would be taken for the first datagram of the next case.
    for (const auto& members : c.attempts) {
      const std::string d = TheListener().Next();
      ASSERT_FALSE(d.empty()) << "no attempt datagram";
      // Service carries the client's ServiceID, "Skylog Logs", not its ServiceName, "logs".
      for (const char* m : {"\"ClientId\":\"test-client\"", "\"Api\":\"PutLogEvents\"", "\"Service\":\"Skylog Logs\"",
                            "\"Type\":\"ApiCallAttempt\"", "\"Version\":1", "\"Region\":\"eu-west-1\"",
                            "\"AccessKey\":\"ZKIDFGTEST00000001\"", "\"AttemptLatency\":", "\"Timestamp\":"})
        EXPECT_TRUE(Has(d, m)) << m << " in " << d;
      for (const auto& m : members) EXPECT_TRUE(Has(d, m)) << m << " in " << d;
      EXPECT_FALSE(Has(d, "secret-key-never-sent") || Has(d, "token-never-sent")) << d;
    }
    const std::string d = TheListener().Next();
    ASSERT_FALSE(d.empty()) << "no call datagram";
    // The closing quote after ApiCall keeps this from matching an ApiCallAttempt datagram.
    for (const char* m : {"\"Type\":\"ApiCall\"", "\"Latency\":", "\"Api\":\"PutLogEvents\""})
      EXPECT_TRUE(Has(d, m)) << m << " in " << d;
    for (const auto& m : c.call) EXPECT_TRUE(Has(d, m)) << m << " in " << d;
    for (const auto& m : c.callAbsent) EXPECT_FALSE(Has(d, m)) << m << " in " << d;
    // The access key belongs to attempts only; the call datagram must not name it.
    EXPECT_FALSE(Has(d, "AccessKey")) << d;
  }
}

TEST(Monitoring, SecondStartMustNameTheSameClientAndAddress) {
  ASSERT_TRUE(TheReporter());
  const std::string addr = "127.0.0.1:" + std::to_string(TheListener().Port());
  auto same = Start("test-client", addr);
  ASSERT_TRUE(same) << same.error().Message();
  // Pointer equality: a matching Start hands back the running reporter instead of making a second
  // one.
  EXPECT_EQ(same->get(), TheReporter().get());

  // Only one setting differs in each of the two refusals, so each message can come from one check
  // alone.
  auto otherID = Start("other", addr);
  ASSERT_FALSE(otherID);
  EXPECT_EQ(otherID.error().Message(), "inconsistent client IDs. \"test-client\" was expected, but received \"other\"");
  auto otherURL = Start("test-client", "127.0.0.1:1");
  ASSERT_FALSE(otherURL);
  EXPECT_EQ(otherURL.error().Message(),
            "inconsistent URLs. \"" + addr + "\" was expected, but received \"127.0.0.1:1\"");
}

// The client ID and the address are settings: any bytes, any length, shown escaped and cut.
TEST(Monitoring, HostileSettingsReachTheErrorEscapedAndCut) {
  ASSERT_TRUE(TheReporter());
  const std::string addr = "127.0.0.1:" + std::to_string(TheListener().Port());
  // Holds a terminal escape, line breaks and enough filler to exceed the 8192 limit passed below,
  // so both escaping and cutting are exercised.
  const std::string hostile = "\x1b[2J\r\nFORGED line\n" + std::string(20000, 's');
  auto id = Start(hostile, addr);
  ASSERT_FALSE(id);
  EXPECT_EQ(fg::testing::ErrorTextFault(id.error(), 8192, hostile), "");
  auto url = Start("test-client", hostile);
  ASSERT_FALSE(url);
  EXPECT_EQ(fg::testing::ErrorTextFault(url.error(), 8192, hostile), "");
}

TEST(Monitoring, FullQueueDropsTheHundredAndFirstWithoutWaiting) {
  metricChan q;  // no sender drains it
  // Nothing drains the queue, so a Push that waited for room would hang here instead of returning
  // false for the one past the limit.
  for (std::size_t i = 0; i < kMetricQueueSize; ++i) ASSERT_TRUE(q.Push(metric{})) << i;
  EXPECT_FALSE(q.Push(metric{}));
  q.paused.store(1);
  EXPECT_FALSE(metricChan{}.Push(metric{}) && q.Push(metric{}));
}

TEST(Monitoring, TextsAreCutToTheirLimits) {
  // Each text starts above its limit: 300 becomes 256 for UserAgent but 255 for ClientId, 200
  // becomes 128, and 600 becomes 512.
  metric m;
  m.UserAgent = std::string(300, 'u');
  m.ClientId = std::string(300, 'c');
  m.SdkException = std::string(200, 'e');
  m.FinalZanthExceptionMessage = std::string(600, 'm');
  m.TruncateFields();
  EXPECT_EQ(*m.UserAgent, std::string(256, 'u'));
  EXPECT_EQ(m.ClientId->size(), 255u);
  EXPECT_EQ(m.SdkException->size(), 128u);
  EXPECT_EQ(m.FinalZanthExceptionMessage->size(), 512u);
  auto json = m.JSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"Api\""), std::string::npos) << "absent fields are left out";
}

TEST(Monitoring, AddressWithDefaults) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", "127.0.0.1:31000"},
      {"LOCALHOST", "", "127.0.0.1:31000"},
      {"::1", "9000", "[::1]:9000"},
      {"agent.local", "1234", "agent.local:1234"},
  };
  for (const auto& [host, port, want] : cases) EXPECT_EQ(AddressWithDefaults(host, port), want) << host;
}

TEST(Monitoring, UnreachableAddressIsAnUDPErrorAndKeepsNoReporter) {
  // Runs in a freshly started child so the process-wide reporter of the other tests is untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the result: 1 when the first Start gives the wrong outcome, 2
  // when the second is refused, 0 when both behave. The second Start uses another ID and address,
  // so it would be refused as inconsistent had the failed one left a reporter behind.
  EXPECT_EXIT(
      {
        auto r = Start("x", "no-such-host.invalid:1");
        if (r || errors::Code(r.error()) != "UDPError" || errors::MessageOf(r.error()) != "Could not connect") _exit(1);
        auto again = Start("y", "127.0.0.1:9");
        _exit(again ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fg::cloudsdk::monitoring
