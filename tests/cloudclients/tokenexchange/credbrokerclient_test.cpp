#include "cloudclients/tokenexchange/client.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "fakes/cloud.h"
#include "httpclient/http_server.h"
#include "support/peer_text.h"
#include "support/ports.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/waiting.h"

namespace fg::cloudclients::tokenexchange {
namespace {

using namespace std::chrono_literals;
using fakes::StandInCloud;
using fakes::ScriptedReply;
using fakes::TokenFault;

// The core's HTTP client as the daemon builds it: the key server's loader over the core's
// files, its HTTP TLS configuration (device certificate, ALPN "x-zthn-http-ca").
std::shared_ptr<const httpclient::HttpClient> coreClient(const StandInCloud& cloud, std::chrono::seconds timeout,
                                                         const fakes::CertFiles* device = nullptr) {
  auto loader = keyserver::NewSecurityObjectLoader();
  // Without a device the configuration names the core's own certificate; passing one, such as the
  // stranger's, changes who the client claims to be and nothing else.
  auto doc = keyserver::ConfigureFromNewSchema(device ? cloud.CryptoConfigJson(*device) : cloud.CryptoConfigJson());
  // EXPECT is used here because ASSERT can only stand in a function returning void. The streamed
  // error is evaluated only when the check fails.
  EXPECT_TRUE(doc) << doc.error().Message();
  auto set = loader->SetConfiguration(cloud.Dir(), *doc);
  EXPECT_TRUE(set) << set.error().Message();
  auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
  EXPECT_TRUE(tls) << tls.error().Message();
  return httpclient::GenerateHttpClient(*tls, timeout);
}

class TokenExchange : public ::testing::Test {
 protected:
  // Must stay declared before the client: members are initialised in this order, and the client's
  // initialiser reads the endpoint and files of a running cloud. Each test gets a new fixture, so
  // scripted replies and call counts start afresh.
  StandInCloud cloud;
  std::shared_ptr<CredswapClientI> client = NewCredswapClient(cloud.HttpEndpoint(), coreClient(cloud, 10s));

  // No secret of the core's credentials in the text.
  void expectNoSecret(const std::string& text) {
    // The argument is the expiry, which is not compared below, so its value does not matter.
    auto c = cloud.CoreCredentials("");
    for (const auto& s : {c.AccessKeyId, c.SecretAccessKey, c.SessionToken}) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
};

TEST_F(TokenExchange, HandsTheCoreItsCredentialsForItsCertificate) {
  // The empty braces make a stop token without a stop source, so this call cannot be cancelled.
  auto r = client->AssumeRoleWithCertificate({});
  ASSERT_TRUE(r) << r.error().Message();
  auto want = cloud.CoreCredentials("2099-01-01T00:00:00Z");
  EXPECT_EQ(r->Credentials.AccessKeyId, want.AccessKeyId);
  EXPECT_EQ(r->Credentials.SecretAccessKey, want.SecretAccessKey);
  EXPECT_EQ(r->Credentials.SessionToken, want.SessionToken);
  EXPECT_EQ(r->Credentials.Expiration, want.Expiration);
  // Comparing the whole list proves two things: the service identified the caller by its
  // certificate's name, and exactly one exchange was made.
  EXPECT_EQ(cloud.TokenExchange().Callers(), std::vector<std::string>{"fg-core-1"});
}

TEST(TokenExchangeKeys, WorksWithRsaKeysToo) {
  // Builds its own cloud instead of using the fixture, whose cloud is already started with the
  // default key algorithms. Both the CA and the core switch to RSA, so the chain and the client's
  // own signature are covered.
  StandInCloud cloud({.caAlg = fakes::KeyAlg::Rsa, .coreAlg = fakes::KeyAlg::Rsa});
  auto r = NewCredswapClient(cloud.HttpEndpoint(), coreClient(cloud, 10s))->AssumeRoleWithCertificate({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Credentials.SessionToken.empty());
}

TEST_F(TokenExchange, ACertificateTheCloudDoesNotKnowIsRefusedWithoutRetry) {
  auto stranger = NewCredswapClient(cloud.HttpEndpoint(), coreClient(cloud, 10s, &cloud.Stranger()));
  auto r = stranger->AssumeRoleWithCertificate({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(Credbroker responded with status code: 403 and body: {"message":"Unknown certificate"})");
  EXPECT_EQ(r.error().ShouldRetry(), false);
}

TEST_F(TokenExchange, ServiceRefusalsCarryStatusAndBodyAndOnlyThrottlingIsRetried) {
  // Among these statuses 429 alone is worth another try; even 500 and 503 count as final.
  struct Case {
    int status;
    std::string body;
    bool retry;
  } cases[] = {
      {403, R"({"message":"Forbidden"})", false},
      {404, "not here", false},
      {429, R"({"message":"Rate exceeded"})", true},
      {500, "internal error", false},
      {503, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud.TokenExchange().Replies().Push({c.status, c.body});
    auto r = client->AssumeRoleWithCertificate({});
    ASSERT_FALSE(r);
    // An empty body still leaves the full prefix: for 503 the text ends in "and body: " with
    // nothing after the blank.
    EXPECT_EQ(r.error().Message(),
              fmt::format("Credbroker responded with status code: {} and body: {}", c.status, c.body));
    EXPECT_EQ(r.error().ShouldRetry(), c.retry);
    // Recovers the typed error from the general one, so that callers can read the status and body
    // without parsing the text.
    auto typed = CredbrokerCommunicationError::From(r.error());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->StatusCode(), c.status);
    EXPECT_EQ(typed->Body(), c.body);
    // The service did answer, so there is no underlying transport error to unwrap; the time-out
    // test shows the opposite case.
    EXPECT_FALSE(typed->Unwrap());
    EXPECT_EQ(typed->ShouldRetry(), c.retry);
  }
}

// A refusal's body is the service's: the error text shows it escaped and cut, however hostile,
// while the error still hands the body on as it came.
TEST_F(TokenExchange, AHostileRefusalBodyShowsEscapedAndCutAndIsKeptAsItCame) {
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    // Within the reply cap, far beyond what the text shows.
    const std::string body = h.text.substr(0, httpclient::kMaxCloudReply / 2);
    cloud.TokenExchange().Replies().Push({403, body});
    auto r = client->AssumeRoleWithCertificate({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("Credbroker responded with status code: 403 and body: "))
        << r.error().Message().substr(0, 100);
    // The extra 128 leaves room for what surrounds the shown body: the prefix takes 53 characters
    // and a size note like the one below takes 23. An empty result means no fault was found.
    EXPECT_EQ(fg::testing::ErrorTextFault(r.error(), kMaxShownBody + 128, body), "");
    EXPECT_EQ(r.error().ShouldRetry(), false);
    auto typed = CredbrokerCommunicationError::From(r.error());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->StatusCode(), 403);
    // Compared inside EXPECT_TRUE so that a failure prints the short note and not two huge hostile
    // strings.
    EXPECT_TRUE(typed->Body() == body) << "the body differs";
    // RawError carries the unescaped body in full, while Error is the escaped and cut form that
    // the general error shows. Only the latter is fit for a log.
    EXPECT_TRUE(typed->RawError() == "Credbroker responded with status code: 403 and body: " + body);
    EXPECT_EQ(typed->Error(), r.error().Message());
  }
  // A long body shows its start and its size.
  const std::string longBody(kMaxShownBody + 1, 'b');
  cloud.TokenExchange().Replies().Push({500, longBody});
  auto r = client->AssumeRoleWithCertificate({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Credbroker responded with status code: 500 and body: " +
                                     std::string(kMaxShownBody, 'b') + "... (4097 bytes in all)");
  EXPECT_TRUE(CredbrokerCommunicationError::From(r.error())->Body() == longBody);
}

TEST_F(TokenExchange, AnIncompleteAnswerNamesTheMissingFieldsAndNeverEchoesTheBody) {
  // The expected text lists the absent fields in the order AccessKeyId, SecretAccessKey,
  // SessionToken, Expiration, separated by commas.
  struct Case {
    std::vector<std::string> missing;
    std::string text;
  } cases[] = {
      {{"SessionToken"}, "Bad Credbroker response: missing SessionToken"},
      {{"AccessKeyId", "Expiration"}, "Bad Credbroker response: missing AccessKeyId, Expiration"},
      {{"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"},
       "Bad Credbroker response: missing AccessKeyId, SecretAccessKey, SessionToken, Expiration"},
  };
  for (const auto& c : cases) {
    cloud.TokenExchange().Replies().Push(TokenFault::Missing(c.missing));
    auto r = client->AssumeRoleWithCertificate({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    // Matters most when few fields are missing: with only SessionToken gone, the answer still
    // holds a usable key id and secret that must not leak into the text.
    expectNoSecret(r.error().Message());
    // A successful status with unusable content is not a communication error, so callers looking
    // for that type find none.
    EXPECT_FALSE(CredbrokerCommunicationError::From(r.error()));
  }
}

TEST_F(TokenExchange, AnAnswerThatIsNotJsonIsUnparsable) {
  // Status 200 is needed to reach the parser; any refusal status would be reported with its body
  // instead.
  cloud.TokenExchange().Replies().Push({200, "<html>not json"});
  auto r = client->AssumeRoleWithCertificate({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Unparsable Credbroker response: ")) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("<html>"), std::string::npos);
}

TEST_F(TokenExchange, FieldsOfTheWrongTypeAreUnparsableAndNeverEchoed) {
  // SessionToken and Expiration are absent too, yet the error names the number 7 in
  // SecretAccessKey: wrong types are reported before missing fields.
  cloud.Https().Handle(fakes::kTokenExchangePath, [](const fakes::HttpsRequest&) {
    return fakes::HttpsReply{200, R"({"Credentials":{"AccessKeyId":"FGKEYFAKECORE001","SecretAccessKey":7}})"};
  });
  auto r = client->AssumeRoleWithCertificate({});
  ASSERT_FALSE(r);
  // Matching the entire text also proves that the key id, which was a valid string, is not quoted.
  EXPECT_EQ(r.error().Message(), R"(Unparsable Credbroker response: "Credentials.SecretAccessKey" is not a string)");
}

// A reply far larger than any credentials is cut off as it arrives instead of filling memory.
TEST_F(TokenExchange, AnAnswerOverTheCapIsRefusedWithoutEchoingIt) {
  // The outcome is the same for success and refusal, because the body must be read completely
  // before the status is acted on.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    cloud.Https().Handle(fakes::kTokenExchangePath, [status](const fakes::HttpsRequest&) {
      // One byte above the cap, the smallest reply that has to be refused.
      return fakes::HttpsReply{status, std::string(httpclient::kMaxCloudReply + 1, 'k')};
    });
    auto r = client->AssumeRoleWithCertificate({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("Failed to read response body from Credbroker: ")) << r.error().Message();
    EXPECT_TRUE(r.error().Is(httpclient::kBodyTooLarge));
    // Four letters in a row are searched for because a single k already occurs in the word
    // Credbroker of the message itself.
    EXPECT_EQ(r.error().Message().find("kkkk"), std::string::npos);
    EXPECT_FALSE(CredbrokerCommunicationError::From(r.error()));
  }
}

TEST_F(TokenExchange, ASlowServiceTimesOutAndIsRetried) {
  // The one-second limit belongs to the HTTP client, so this test needs a client of its own beside
  // the fixture's ten-second one.
  auto impatient = NewCredswapClient(cloud.HttpEndpoint(), coreClient(cloud, 1s));
  cloud.TokenExchange().Replies().Push(ScriptedReply::OwnAfter(30s));
  auto started = std::chrono::steady_clock::now();
  auto r = impatient->AssumeRoleWithCertificate({});
  ASSERT_FALSE(r);
  // Ten seconds lies well between the limit of 1 and the delay of 30, so a slow machine passes but
  // waiting for the reply does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r.error().Message().starts_with("Failed to get credentials from Credbroker: ")) << r.error().Message();
  EXPECT_EQ(r.error().ShouldRetry(), true);
  auto typed = CredbrokerCommunicationError::From(r.error());
  ASSERT_TRUE(typed);
  // No response arrived, so the status is unset, and the cause takes its place.
  EXPECT_FALSE(typed->StatusCode());
  ASSERT_TRUE(typed->Unwrap());
  EXPECT_TRUE(typed->Unwrap()->Is(httpclient::kTimeout));
}

TEST_F(TokenExchange, ASlowAnswerWithinTheTimeLimitStillCounts) {
  // 300 ms against the fixture's limit of 10 s: a delay alone must not turn into a failure.
  cloud.TokenExchange().Replies().Push(ScriptedReply::OwnAfter(300ms));
  auto r = client->AssumeRoleWithCertificate({});
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(TokenExchange, LastingTransportFailuresAreNotRetried) {
  // Dropped without an answer.
  cloud.TokenExchange().Replies().Push({.closeWithoutAnswer = true});
  // An orderly close without a reply is final, unlike the connection resets in the last test,
  // which are retried.
  auto dropped = client->AssumeRoleWithCertificate({});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Message().starts_with("Failed to get credentials from Credbroker: "))
      << dropped.error().Message();
  EXPECT_EQ(dropped.error().ShouldRetry(), false);

  // Nobody listening any more.
  auto endpoint = cloud.HttpEndpoint();
  // Only the HTTPS listener stops. The certificate files remain, so a new client can still be
  // configured, and the endpoint was copied beforehand.
  cloud.Https().Stop();
  auto refused = NewCredswapClient(endpoint, coreClient(cloud, 5s))->AssumeRoleWithCertificate({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Failed to get credentials from Credbroker: "))
      << refused.error().Message();
  EXPECT_EQ(refused.error().ShouldRetry(), false);
}

TEST_F(TokenExchange, TheCallersStopTokenEndsAWaitingExchange) {
  cloud.TokenExchange().Replies().Push(ScriptedReply::OwnAfter(30s));
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the service has counted the request, so the stop hits an exchange under way and
    // not one that has yet to start. The stop is requested even if this wait gives up.
    testing::WaitUntil([&] { return cloud.TokenExchange().Calls() == 1; });
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = client->AssumeRoleWithCertificate(stop.get_token());
  ASSERT_FALSE(r);
  // Far below the scripted 30 s and also below the client's own 10 s limit, so neither the reply
  // nor a time-out can explain the return.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(r.error().Message().starts_with("Failed to get credentials from Credbroker: ")) << r.error().Message();
  EXPECT_TRUE(r.error().Is(httpclient::kCanceled));
  // A time-out is retried but a cancellation is not, since the caller asked for the end.
  EXPECT_EQ(r.error().ShouldRetry(), false);
}

TEST_F(TokenExchange, TheServiceSeesOurApplicationProtocolAndAGetWithoutBody) {
  fakes::HttpsRequest seen;
  cloud.Https().Handle(fakes::kTokenExchangePath, [&](const fakes::HttpsRequest& r) {
    // Copied because the checks run after the handler has returned. The call below waits for the
    // reply, so the copy is finished by then.
    seen = r;
    return fakes::HttpsReply{500, "x"};
  });
  (void)client->AssumeRoleWithCertificate({});  // only what reached the service matters here
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/ferngate/assumeRoleForGroup");
  // The protocol name comes from the HTTP TLS configuration built in coreClient; the service sees
  // it as negotiated in the handshake.
  EXPECT_EQ(seen.alpn, "x-zthn-http-ca");
  EXPECT_EQ(seen.clientCn, "fg-core-1");
  EXPECT_TRUE(seen.body.empty());
}

// The retry verdict for each kind of transport failure the HTTP client tells apart, from real
// failures on loopback: a broken connection may pass by itself and asking the exchange again is
// safe (it only hands out credentials), so it is retried whether it broke while the request was
// written or while the reply was read; a closed port, a name that does not resolve and a failed
// TLS handshake are not.
TEST(TokenExchangeRetry, EachKindOfTransportFailureKeepsItsVerdict) {
  // Answers in plain text, so a client that starts a TLS handshake with it fails there. It serves
  // both the table and the final check.
  testpeers::PlainGreeter greeter;
  testpeers::ResettingServer resetsOnRead(testpeers::ResettingServer::When::WhileClientReads);
  testpeers::ResettingServer resetsOnWrite(testpeers::ResettingServer::When::WhileClientWrites);
  struct Case {
    const char* what;
    std::string url;
    std::string body;
    ErrorKind kind;
    bool retried;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/", "", httpclient::kConnectionRefused,
       false},
      {"unresolvable", "http://fg-nowhere.invalid/", "", httpclient::kResolveFailure, false},
      {"TLS failure", "https://127.0.0.1:" + std::to_string(greeter.Port()) + "/", "", httpclient::kTlsFailure, false},
      {"reset on read", resetsOnRead.Url(), "", httpclient::kResetOnRead, true},
      {"reset on write", resetsOnWrite.Url(), std::string(32 << 20, 'b'), httpclient::kResetOnWrite, true},
  };
  // Without a TLS configuration the client still handles plain HTTP and can attempt the handshake
  // that the TLS case needs to fail.
  auto http = httpclient::GenerateHttpClient(nullptr, 20s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httpclient::Request req;
    // Only the write case has a body: 32 << 20 is 33,554,432 bytes, enough to keep the client
    // writing when the peer resets the connection.
    req.method = c.body.empty() ? "GET" : "POST";
    req.url = c.url;
    req.body = c.body;
    auto r = http->Do(req);
    ASSERT_FALSE(r);
    // Stops here if the failure was of another kind, as the verdict would then be checked against
    // the wrong cause.
    ASSERT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    auto e = CredbrokerCommunicationError::FromCause(r.error());
    EXPECT_EQ(e.ShouldRetry(), c.retried);
    // The verdict must survive the conversion to a general error, because that is the form the
    // client returns.
    EXPECT_EQ(e.ToError().ShouldRetry(), c.retried);
  }
  // Through the client itself: a peer that speaks no TLS ends the exchange for good.
  auto tlsFailed = NewCredswapClient("127.0.0.1:" + std::to_string(greeter.Port()), http)->AssumeRoleWithCertificate({});
  ASSERT_FALSE(tlsFailed);
  // The kind stays visible through the client's wrapping, so callers can ask for it directly.
  EXPECT_TRUE(tlsFailed.error().Is(httpclient::kTlsFailure)) << tlsFailed.error().Message();
  EXPECT_EQ(tlsFailed.error().ShouldRetry(), false);
}

}  // namespace
}  // namespace fg::cloudclients::tokenexchange
