// The container-endpoint provider against a stand-in endpoint on loopback (plain HTTP, as a
// container host serves it), alone and as RemoteCredProvider chooses and sets it up. The
// daemon's own endpoint is tried in tests/ipc/credential_provider_test.cpp.
#include "cloudsdk/containercreds/provider.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "commons/fd.h"
#include "commons/timefmt.h"
#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"
#include "fakes/test_ca.h"
#include "httpclient/httpclient.h"
#include "support/files.h"
#include "support/peer_text.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/secret_urls.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::cloudsdk::containercreds {
namespace {

using fakes::HttpsReply;

constexpr const char* kPath = "/v2/credentials/abc?x=1";

// The endpoint: answers with the scripted replies, else with the test's document; records the
// Authorization and Host headers of every request.
class Endpoint {
 public:
  // tls: the server's certificate and key, and the authority it names; none: plain HTTP.
  explicit Endpoint(std::optional<fakes::HttpsServerOptions> tls = std::nullopt)
      : tls_(tls.has_value()), server_(options(tls)) {
    server_.HandlePrefix("/", [this](const fakes::HttpsRequest& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back({r.method + " " + r.target, fakes::HeaderValue(r, "Authorization"), fakes::HeaderValue(r, "Host"),
                         fakes::HeaderValue(r, "Accept")});
      }
      return replies_.Answer(r, [this](const fakes::HttpsRequest&) {
        std::lock_guard lk(mu_);
        return HttpsReply{200, doc_};
      });
    });
  }
  std::string URL(const std::string& host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, server_.Port(), kPath);
  }
  auto Port() const { return server_.Port(); }
  void Serve(std::string doc) {
    std::lock_guard lk(mu_);
    doc_ = std::move(doc);
  }
  fakes::ScriptedReplies& Replies() { return replies_; }
  struct Seen {
    std::string request, authorization, host, accept;
  };
  std::vector<Seen> Received() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static fakes::HttpsServerOptions options(const std::optional<fakes::HttpsServerOptions>& tls) {
    fakes::HttpsServerOptions o = tls.value_or(fakes::HttpsServerOptions{});
    o.plainHttp = !tls;
    o.requireClientCert = false;
    return o;
  }
  const bool tls_;
  mutable std::mutex mu_;
  std::string doc_ = "{}";
  std::vector<Seen> seen_;
  fakes::ScriptedReplies replies_;
  fakes::FakeHttpsServer server_;  // last: stopped first
};

config::Config TestConfig() {
  config::Config cfg = defaults::Config();
  cfg.SleepDelay = [](commons::Duration) {};
  return cfg;
}

// An HTTP client with a limit of the test's own: a reply of megabytes outlasts the endpoint's
// second on a loaded machine, and what it holds is what such a test checks.
std::shared_ptr<const httpclient::HttpClient> ForMegabytes() {
  return httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(120));
}

std::string Later(std::chrono::hours h) { return commons::FormatRfc3339(std::chrono::system_clock::now() + h); }

TEST(ContainerEndpoint, CredentialsComeFromTheEndpointAsItStands) {
  Endpoint ep;
  ep.Serve(R"({"accesskeyid":"ZKIDFGTEST00000001","SecretAccessKey":"secret","Token":"tok","Expiration":")" +
           Later(std::chrono::hours(1)) + R"(","Other":true} ignored)");
  auto p = NewProviderClient(TestConfig(), defaults::Handlers(), ep.URL(),
                             {[](Provider& p) { p.ExpiryWindow = std::chrono::minutes(5); }});
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "ZKIDFGTEST00000001");
  EXPECT_EQ(v->SecretAccessKey, "secret");
  EXPECT_EQ(v->SessionToken, "tok");
  EXPECT_EQ(v->ProviderName, "CredentialsEndpointProvider");
  EXPECT_FALSE(p->IsExpired());
  EXPECT_LT(p->ExpiresAt(), std::chrono::system_clock::now() + std::chrono::minutes(56));
  auto seen = ep.Received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, std::string("GET ") + kPath);
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].authorization, "");  // no token, no header
}

TEST(ContainerEndpoint, AReplyWithoutExpirationNeverExpiresOnItsOwn) {
  Endpoint ep;
  auto p = NewProviderClient(TestConfig(), defaults::Handlers(), ep.URL(),
                             {[](Provider& p) { p.AuthorizationToken = "Basic  dG9rZW4="; }});
  auto v = p->Retrieve();  // "{}": empty keys, and no error
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "");
  EXPECT_EQ(v->SessionToken, "");
  EXPECT_FALSE(p->IsExpired());
  ep.Serve(R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2000-01-01T00:00:00Z"})");
  ASSERT_TRUE(p->Retrieve());
  EXPECT_NE(p->ExpiresAt(), commons::WallTime{});
  EXPECT_FALSE(p->IsExpired());  // static for good
  EXPECT_EQ(ep.Received().back().authorization, "Basic  dG9rZW4=");  // sent exactly as set
}

TEST(ContainerEndpoint, FailuresAreEndpointErrorsWithTheReasonBeneath) {
  struct Case {
    std::string name;
    HttpsReply reply;
    std::string causeCode;
    std::string causeMessage;
    int causeStatus;
  };
  const Case cases[] = {
      {"typed refusal", {403, R"({"code":"AccessDenied","message":"not yours"})"}, "AccessDenied", "not yours", 0},
      {"empty refusal", {403, ""}, "SerializationError", "failed to decode error message", 403},
      {"refusal not JSON", {500, "<html>"}, "SerializationError", "failed to decode error message", 500},
      {"reply not JSON", {200, "nope"}, "SerializationError", "failed to decode endpoint credentials", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Endpoint ep;
    config::Config cfg = TestConfig();
    cfg.MaxRetries = 0;
    for (int i = 0; i < 4; ++i) ep.Replies().Push(tc.reply);
    auto p = NewProviderClient(cfg, defaults::Handlers(), ep.URL());
    auto v = p->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
    EXPECT_EQ(errors::MessageOf(v.error()), "failed to load credentials");
    auto rec = errors::As(v.error());
    ASSERT_TRUE(rec);
    auto cause = rec->OrigErr();
    ASSERT_TRUE(cause);
    EXPECT_EQ(errors::Code(*cause), tc.causeCode);
    EXPECT_EQ(errors::MessageOf(*cause), tc.causeMessage);
    EXPECT_EQ(errors::StatusCode(*cause), tc.causeStatus);
    EXPECT_TRUE(p->IsExpired());  // nothing recorded
  }
}

// A reply is retried for its status alone, not for whether its body could be read: a refusal or
// a redirect is asked once whatever its body; a status that may pass by itself is retried as
// often as allowed, whatever its body too.
TEST(ContainerEndpoint, AReplyIsRetriedForItsStatusWhateverItsBody) {
  const std::string bodies[] = {"", R"({"code":"AccessDenied","message":"not yours"})", "<html>not JSON</html>"};
  struct Case {
    int status;
    std::size_t requests;  // 1 + kDefaultRetryerMaxNumRetries when retried
  };
  const Case cases[] = {{301, 1}, {403, 1}, {404, 1}, {200, 1}, {500, 4}, {503, 4}};
  for (const auto& tc : cases) {
    for (const auto& body : bodies) {
      if (tc.status == 200 && body != bodies[2]) continue;  // a 200 with JSON is no failure
      SCOPED_TRACE(std::to_string(tc.status) + " with \"" + body + "\"");
      Endpoint ep;
      for (int i = 0; i < 5; ++i) ep.Replies().Push(HttpsReply{tc.status, body});
      config::Config cfg = TestConfig();
      int pauses = 0;
      cfg.SleepDelay = [&](commons::Duration) { ++pauses; };
      auto v = NewProviderClient(cfg, defaults::Handlers(), ep.URL())->Retrieve();
      ASSERT_FALSE(v);
      EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
      EXPECT_EQ(ep.Received().size(), tc.requests);
      EXPECT_EQ(pauses, static_cast<int>(tc.requests) - 1);
    }
  }
}

// An endpoint the HTTP client cannot use (a scheme it does not speak, a byte a URL cannot carry,
// a port out of range) is an invalid request: refused before anything is sent, and not retried.
TEST(ContainerEndpoint, AnEndpointTheClientCannotUseFailsOnceBeforeSending) {
  Endpoint ep;
  ep.Serve(R"({"AccessKeyId":"A","SecretAccessKey":"S"})");
  const std::string origin = fmt::format("127.0.0.1:{}", ep.Port());
  // A URL the library does not read as one (a port past 65535, a zone that does not decode) is
  // refused as an endpoint; one it reads but the client cannot carry, by the request.
  const std::pair<std::string, const char*> cases[] = {
      {"ftp://" + origin + "/creds", "RequestError"},
      {"http://" + origin + "/cr\xc3\xa9" "ds", "RequestError"},
      {"http://" + origin + "/creds?x=\xff", "RequestError"},
      {"http://127.0.0.1:99999/creds", "InvalidEndpointURL"},
      // Escaped, these pass the library's parser and would be refused by the transfer alone.
      {"http://u%00@" + origin + "/creds", "RequestError"},
      {fmt::format("http://127.0.0.1%80:{}/creds", ep.Port()), "RequestError"},
      {fmt::format("http://[::1%25%0a%1b%5b2J]:{}/creds", ep.Port()), "InvalidEndpointURL"},
  };
  for (const auto& [url, code] : cases) {
    SCOPED_TRACE(url);
    config::Config cfg = TestConfig();
    int pauses = 0;
    cfg.SleepDelay = [&](commons::Duration) { ++pauses; };
    auto v = NewProviderClient(cfg, defaults::Handlers(), url)->Retrieve();
    ASSERT_FALSE(v) << v->AccessKeyID;
    EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
    auto cause = errors::As(v.error())->OrigErr();
    ASSERT_TRUE(cause);
    EXPECT_EQ(errors::Code(*cause), code) << cause->Message();
    EXPECT_EQ(pauses, 0);
  }
  EXPECT_EQ(ep.Received().size(), 0u);
}

// What an error reply says goes into the error only up to a bound: a longer code or message, or the
// body kept with a failure to decode it, is cut there and says so; no control byte stays raw.
TEST(ContainerEndpoint, WhatAnErrorReplySaysIsCutInTheError) {
  const std::size_t max = errors::kMaxPeerText;
  const std::string atBound(max, 'm');
  const std::string huge(std::size_t{4} << 20, 'x');
  auto refusal = [](const std::string& message) { return R"({"code":"AccessDenied","message":")" + message + R"("})"; };
  struct Case {
    std::string name;
    std::string body;
    std::string causeCode;
    std::string causeMessage;
    std::string keptBytes;  // with a failure to decode
  };
  const Case cases[] = {
      {"a message at the bound", refusal(atBound), "AccessDenied", atBound, ""},
      {"a message one byte longer", refusal(atBound + "m"), "AccessDenied", atBound + "\n[message cut at 4096 bytes]", ""},
      {"a message of megabytes", refusal(huge), "AccessDenied", huge.substr(0, max) + "\n[message cut at 4096 bytes]", ""},
      {"megabytes of no JSON", huge, "SerializationError", "failed to decode error message",
       huge.substr(0, max) + "\n[body cut at 4096 bytes]"},
      {"a code of megabytes", R"({"code":")" + huge + R"(","message":"no"})", huge.substr(0, max) + "\n[code cut at 4096 bytes]",
       "no", ""},
      {"control bytes in the code and the message", R"({"code":"No\u0000\u001b[2J","message":"a\r\nb\u0007"})",
       "No\\x00\\x1b[2J", "a\\r\\nb\\a", ""},
      {"control bytes in no JSON", std::string("\x1b[2J\0\r", 6), "SerializationError", "failed to decode error message",
       "\\x1b[2J\\x00\\r"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Endpoint ep;
    config::Config cfg = TestConfig();
    cfg.MaxRetries = 0;
    cfg.HTTPClient = ForMegabytes();
    ep.Replies().Push(HttpsReply{403, tc.body});
    auto v = NewProviderClient(cfg, defaults::Handlers(), ep.URL())->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
    auto cause = errors::As(v.error())->OrigErr();
    ASSERT_TRUE(cause);
    EXPECT_EQ(errors::Code(*cause), tc.causeCode);
    EXPECT_EQ(errors::MessageOf(*cause), tc.causeMessage);
    if (tc.keptBytes.empty()) continue;
    auto decoding = errors::As(*cause)->OrigErr();
    ASSERT_TRUE(decoding);
    auto rec = errors::As(*decoding);
    ASSERT_TRUE(rec && rec->IsUnmarshalError());
    EXPECT_EQ(rec->bytes, tc.keptBytes);
  }
}

// Whatever the endpoint writes (a refusal's code and message, or an Expiration that is no time)
// reaches the error escaped and cut: no raw control, no invalid UTF-8, no line of its making.
TEST(ContainerEndpoint, HostileTextsReachTheErrorEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    // Written twice as a JSON string (six bytes a control byte), the reply stays within the
    // client's cap, so that its texts reach the error.
    const std::string sent = h.text.substr(0, std::size_t{1} << 20);
    const std::string text = testing::JsonStringOf(sent);
    const HttpsReply replies[] = {
        {403, R"({"code":)" + text + R"(,"message":)" + text + "}"},
        {200, R"({"AccessKeyId":"a","SecretAccessKey":"s","Token":"t","Expiration":)" + text + "}"},
    };
    for (const auto& reply : replies) {
      SCOPED_TRACE(h.name + fmt::format(" ({})", reply.status));
      Endpoint ep;
      config::Config cfg = TestConfig();
      cfg.MaxRetries = 0;
      cfg.HTTPClient = ForMegabytes();
      ep.Replies().Push(reply);
      auto v = NewProviderClient(cfg, defaults::Handlers(), ep.URL())->Retrieve();
      ASSERT_FALSE(v);
      EXPECT_EQ(testing::ErrorTextFault(v.error(), 3 * errors::kMaxPeerText, testing::Decoded(sent)), "");
    }
  }
}

// A loopback listener that answers every connection by the test's script, on a thread of its
// own; the script waits on the stop token, which the destructor stops.
class StallingServer {
 public:
  using Script = std::function<void(int fd, std::stop_token stop)>;
  explicit StallingServer(Script script) : listener_(testing::ListenLoopback()), script_(std::move(script)) {
    accept_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!commons::WaitReady(listener_.Get(), POLLIN, commons::DeadlineAfter(std::chrono::milliseconds(50)))) continue;
        commons::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.Valid()) continue;
        conns_.emplace_back([this, fd = std::move(conn)](std::stop_token st) { script_(fd.Get(), st); });
      }
    });
  }
  ~StallingServer() {
    accept_.request_stop();
    accept_.join();
    conns_.clear();  // each stopped and joined
  }
  uint16_t Port() const { return testing::PortOf(listener_.Get()); }

  // Waits until stopped, or for the time given.
  static void Hold(std::stop_token stop, std::chrono::milliseconds atMost = std::chrono::hours(1)) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, atMost, [] { return false; });
  }

 private:
  commons::UniqueFd listener_;
  Script script_;
  std::vector<std::jthread> conns_;  // touched by the accepting thread only, until it is joined
  std::jthread accept_;
};

// An endpoint that stalls anywhere fails the retrieval once the attempt's time is up, though
// the configuration's HTTP client has no limit of its own.
TEST(ContainerEndpoint, AnEndpointThatStallsFailsInsteadOfHanging) {
  struct Case {
    std::string name;
    std::string scheme;
    StallingServer::Script script;
  };
  const Case cases[] = {
      {"a head that never ends", "http",
       [](int fd, std::stop_token stop) {
         (void)commons::WriteAll(fd, "HTTP/1.1 200 OK\r\n");
         StallingServer::Hold(stop);
       }},
      {"a body of two bytes a second", "http",
       [](int fd, std::stop_token stop) {
         if (!commons::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"))
           return;
         while (!stop.stop_requested() && commons::WriteAll(fd, "  ")) StallingServer::Hold(stop, std::chrono::seconds(1));
       }},
      {"https to a listener that speaks no TLS", "https", [](int, std::stop_token stop) { StallingServer::Hold(stop); }},
  };
  std::vector<std::unique_ptr<StallingServer>> servers;
  std::vector<std::jthread> tries;
  std::vector<std::optional<Result<credentials::Value>>> got(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    servers.push_back(std::make_unique<StallingServer>(cases[i].script));
    const std::string url = fmt::format("{}://127.0.0.1:{}/creds", cases[i].scheme, servers.back()->Port());
    config::Config cfg = TestConfig();
    cfg.MaxRetries = 0;
    auto p = NewProviderClient(cfg, defaults::Handlers(), url);
    EXPECT_EQ(p->Client->Config.HTTPClient->Timeout(), kAttemptTimeout);
    tries.emplace_back([p, &slot = got[i]] { slot = p->Retrieve(); });
  }
  testing::FinishesWithin([&] { tries.clear(); }, std::chrono::seconds(60));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(got[i]);
    ASSERT_FALSE(*got[i]);
    EXPECT_EQ(errors::Code(got[i]->error()), "CredentialsEndpointError");
  }
  // A client with a time limit of its own keeps it.
  config::Config own = TestConfig();
  own.HTTPClient = httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(20));
  EXPECT_EQ(NewProviderClient(own, defaults::Handlers(), "http://127.0.0.1:1/creds")->Client->Config.HTTPClient,
            own.HTTPClient);
}

// What the debug logger receives, one message a line.
class CapturingLogger final : public config::Logger {
 public:
  void Log(const std::vector<std::string>& values) override {
    std::lock_guard lk(mu_);
    for (const auto& v : values) text_ += v + " ";
    text_ += "\n";
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(ContainerEndpoint, DebugDumpsShowNeitherTheTokenNorTheCredentials) {
  Endpoint ep;
  ep.Serve(R"({"AccessKeyId":"ZKIDFGTEST00000001","SecretAccessKey":"topsecret","Token":"sessiontoken"})");
  config::Config cfg = TestConfig();
  auto log = std::make_shared<CapturingLogger>();
  cfg.Logger = log;
  cfg.LogLevel = config::LogDebugWithHTTPBody;
  auto p = NewProviderClient(cfg, defaults::Handlers(), ep.URL(),
                             {[](Provider& p) { p.AuthorizationToken = "Basic c2VjcmV0"; }});
  ASSERT_TRUE(p->Retrieve());
  const std::string text = log->Text();
  EXPECT_NE(text.find("GET /v2/credentials/abc"), std::string::npos) << text;  // dumped at all
  for (const char* secret : {"topsecret", "sessiontoken", "c2VjcmV0"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

class RemoteCredProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (auto v : {defaults::kContainerCredentialsFullURIEnvVar, defaults::kContainerCredentialsRelativeURIEnvVar,
                   defaults::kContainerAuthorizationTokenEnvVar})
      ::unsetenv(std::string(v).c_str());
  }
  static void Set(std::string_view name, const std::string& value) { ::setenv(std::string(name).c_str(), value.c_str(), 1); }
};

TEST_F(RemoteCredProviderTest, AFullURIOnALoopbackNameIsRequestedAtTheAddressThatWasChecked) {
  Endpoint ep;
  ep.Serve(R"({"AccessKeyId":"A","SecretAccessKey":"S"})");
  Set(defaults::kContainerCredentialsFullURIEnvVar, ep.URL("localhost"));
  Set(defaults::kContainerCredentialsRelativeURIEnvVar, "/ignored");  // the full URI wins
  Set(defaults::kContainerAuthorizationTokenEnvVar, "Bearer abc");
  auto p = defaults::RemoteCredProvider(TestConfig(), defaults::Handlers());
  auto* endpoint = dynamic_cast<Provider*>(p.get());
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->ExpiryWindow, std::chrono::minutes(5));
  EXPECT_EQ(endpoint->AuthorizationToken, "Bearer abc");
  // The URL keeps the name; the connection is pinned to the address the name was checked at.
  EXPECT_EQ(endpoint->Client->ClientInfo.Endpoint, ep.URL("localhost"));
  EXPECT_EQ(endpoint->PinnedAddress, "127.0.0.1");
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  auto seen = ep.Received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, ep.URL("localhost").substr(7, ep.URL("localhost").find('/', 7) - 7));
  EXPECT_EQ(seen[0].authorization, "Bearer abc");
}

// An https endpoint on a loopback name meets its certificate under that name, though the
// connection goes to the address that was checked. The certificate names "localhost" only, so
// a request sent to the address as its host would fail the check.
TEST_F(RemoteCredProviderTest, AnHttpsURIOnALoopbackNameMeetsItsCertificateUnderTheName) {
  testing::TempDir dir("containercreds-tls");
  fakes::TestCa ca(dir.path());
  testing::WriteFile(dir / "name.ext", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
  fakes::Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir / "name.key", "-out", dir / "name.csr", "-subj", "/CN=localhost"});
  fakes::Openssl({"x509", "-req", "-in", dir / "name.csr", "-CA", ca.CaFile(), "-CAkey", ca.CaKeyFile(),
                  "-CAcreateserial", "-out", dir / "name.pem", "-days", "2", "-extfile", dir / "name.ext"});
  fakes::HttpsServerOptions server;
  server.caFile = ca.CaFile();
  server.certFile = dir / "name.pem";
  server.keyFile = dir / "name.key";
  Endpoint ep(server);
  ep.Serve(R"({"AccessKeyId":"A","SecretAccessKey":"S"})");

  auto tls = httpclient::NewTlsConfig({.caFile = ca.CaFile()});
  ASSERT_TRUE(tls) << tls.error().Message();
  config::Config cfg = TestConfig();
  cfg.HTTPClient = httpclient::GenerateHttpClient(*tls, std::chrono::seconds(20));
  cfg.MaxRetries = 0;

  Set(defaults::kContainerCredentialsFullURIEnvVar, ep.URL("localhost"));
  auto p = defaults::RemoteCredProvider(cfg, defaults::Handlers());
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "A");
  EXPECT_EQ(ep.Received().size(), 1u);
}

// A redirect would take the request (and the authorization token) to a place nobody checked:
// the endpoint's redirect is the failure, whatever form the URI takes.
TEST_F(RemoteCredProviderTest, NoRedirectIsFollowed) {
  Endpoint elsewhere;  // another server's keys
  elsewhere.Serve(R"({"AccessKeyId":"OTHER","SecretAccessKey":"S"})");
  Endpoint ep;
  const std::string target = elsewhere.URL();
  struct Case {
    std::string name, uri;
  };
  const Case cases[] = {
      {"address", ep.URL("127.0.0.1")},
      {"loopback name", ep.URL("localhost")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ep.Replies().Push(HttpsReply{302, "", "text/plain", {}, false, {{"Location", target}}});
    Set(defaults::kContainerCredentialsFullURIEnvVar, tc.uri);
    Set(defaults::kContainerAuthorizationTokenEnvVar, "Bearer abc");
    auto cfg = TestConfig();
    cfg.MaxRetries = 0;
    auto p = defaults::RemoteCredProvider(cfg, defaults::Handlers());
    auto v = p->Retrieve();
    ASSERT_FALSE(v) << v->AccessKeyID;
    EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
  }
  // The provider made directly follows none either.
  ep.Replies().Push(HttpsReply{307, "", "text/plain", {}, false, {{"Location", target}}});
  auto direct = NewProviderClient(TestConfig(), defaults::Handlers(), ep.URL());
  EXPECT_FALSE(direct->Retrieve());
  EXPECT_EQ(elsewhere.Received().size(), 0u);
}

TEST_F(RemoteCredProviderTest, UnusableURIsGiveAProviderThatFailsWithTheReason) {
  struct Case {
    std::string name;
    std::string full, relative;
    std::string message;  // the start of the message
  };
  const Case cases[] = {
      {"non-loopback address", "http://192.0.2.1:80/creds", "", R"(invalid endpoint host, "192.0.2.1", only loopback)"},
      {"no host", "http://:80/creds", "", R"(invalid URL, URL "http://:80/creds": No host part in the URL)"},
      {"unknown name", "http://no-such-host.invalid/creds", "", R"(failed to resolve host "no-such-host.invalid", )"},
      {"not a URL", "http://[::1/creds", "", "invalid URL, "},
      {"relative without slash", "", "evil.example/creds", R"(invalid relative URI, "evil.example/creds")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Clear();
    if (!tc.full.empty()) Set(defaults::kContainerCredentialsFullURIEnvVar, tc.full);
    if (!tc.relative.empty()) Set(defaults::kContainerCredentialsRelativeURIEnvVar, tc.relative);
    auto p = defaults::RemoteCredProvider(TestConfig(), defaults::Handlers());
    auto v = p->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
    EXPECT_EQ(errors::MessageOf(v.error()).substr(0, tc.message.size()), tc.message);
    EXPECT_EQ(credentials::ProviderNameOf(v.error()), "CredentialsEndpointProvider");
  }
}

// The relative URI is a setting: any bytes, any length, shown escaped and cut.
TEST_F(RemoteCredProviderTest, AHostileRelativeURIReachesTheErrorEscapedAndCut) {
  const std::string relative = "evil\x1b[2J\r\nFORGED line\n" + std::string(120000, 'r');
  Clear();
  Set(defaults::kContainerCredentialsRelativeURIEnvVar, relative);
  auto v = defaults::RemoteCredProvider(TestConfig(), defaults::Handlers())->Retrieve();
  ASSERT_FALSE(v);
  EXPECT_EQ(errors::Code(v.error()), "CredentialsEndpointError");
  EXPECT_EQ(fg::testing::ErrorTextFault(v.error(), 8192, relative), "");
}

// A password in the endpoint's URI, or in the proxy variable a relative URI's request takes,
// shows in no error and no line the SDK logs, whatever it holds: refused as it stands, or tried
// and failed (nobody listens at the port).
TEST_F(RemoteCredProviderTest, APasswordInTheURIOrItsProxyShowsInNoErrorNorLine) {
  const std::string closed = "@127.0.0.1:" + std::to_string(testing::FreePort());
  for (const auto& pw : testing::SecretPasswords()) {
    SCOPED_TRACE(pw.name);
    struct Case {
      std::string what, full, variable, proxy;
    };
    const Case cases[] = {
        {"in the full URI", "http://cuser:" + pw.password + closed + "/creds", "", ""},
        {"in HTTP_PROXY", "", "HTTP_PROXY", "http://puser:" + pw.password + closed},
        {"in http_proxy without a scheme", "", "http_proxy", "puser:" + pw.password + closed},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Clear();
      testing::ScopedEnv env({"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"});
      if (c.full.empty()) {
        Set(defaults::kContainerCredentialsRelativeURIEnvVar, "/creds");
        env.Set(c.variable, c.proxy);
      } else {
        Set(defaults::kContainerCredentialsFullURIEnvVar, c.full);
      }
      config::Config cfg = TestConfig();
      cfg.MaxRetries = 0;
      auto log = std::make_shared<CapturingLogger>();
      cfg.Logger = log;
      cfg.LogLevel = config::LogDebugWithRequestErrors;
      auto v = defaults::RemoteCredProvider(cfg, defaults::Handlers())->Retrieve();
      ASSERT_FALSE(v) << v->AccessKeyID;
      if (!c.full.empty() && !testing::CarriesPassword(c.full, pw.password, "127.0.0.1")) {
        // It reads as a URI of another host and port, made of pieces of what was meant as the
        // password: the error names that host.
        EXPECT_NE(v.error().Message().find("host \"" + commons::ParseUrl(c.full)->host + "\""), std::string::npos)
            << v.error().Message();
        continue;
      }
      EXPECT_EQ(testing::PasswordFault(v.error(), pw.password), "");
      EXPECT_EQ(testing::PasswordFault(log->Text(), pw.password), "");
    }
  }
}

TEST_F(RemoteCredProviderTest, ARelativeURIGoesToTheContainerAddress) {
  Set(defaults::kContainerCredentialsRelativeURIEnvVar, "/v2/creds");
  auto p = defaults::RemoteCredProvider(TestConfig(), defaults::Handlers());
  auto* endpoint = dynamic_cast<Provider*>(p.get());
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->Client->ClientInfo.Endpoint, std::string(defaults::kContainerCredentialsBaseURL) + "/v2/creds");
  EXPECT_EQ(endpoint->PinnedAddress, "");
}

}  // namespace
}  // namespace fg::cloudsdk::containercreds
