#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/https_server.h"
#include "httpclient/http_server.h"
#include "proxy/proxy.h"
#include "proxy/testpeers.h"
#include "support/secret_urls.h"
#include "support/waiting.h"

using namespace fg::httpclient;
using namespace fg::testpeers;
using namespace std::chrono_literals;

namespace {

Pki& pki() { return ProgramPki(); }

std::string httpsUrl(int port, const std::string& path = "/") {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

// A key object that lives "elsewhere": it hands out the key on demand and counts the asks.
class CountingKey final : public PrivateKey {
 public:
  explicit CountingKey(std::shared_ptr<const PrivateKey> inner) : inner_(std::move(inner)) {}
  fg::Result<void*> EvpPkey() const override {
    ++asks;
    return inner_->EvpPkey();
  }
  mutable std::atomic<int> asks{0};

 private:
  std::shared_ptr<const PrivateKey> inner_;
};

std::shared_ptr<const PrivateKey> pemKey(const std::string& path) {
  auto k = PemPrivateKey(ReadFile(path));
  if (!k) throw std::runtime_error(k.error().Message());
  return *k;
}

std::shared_ptr<const TlsConfig> tlsConfig(TlsOptions o) {
  auto t = NewTlsConfig(o);
  if (!t) throw std::runtime_error(t.error().Message());
  return *t;
}

// The options of the cloud client: our CA, the client certificate and its key, our ALPN.
TlsOptions cloudOptions() {
  TlsOptions o;
  o.caFile = pki().caCert;
  o.certFile = pki().clientCert;
  o.key = pemKey(pki().clientKey);
  o.alpn = {"x-zthn-http-ca"};
  return o;
}

Request post(const std::string& url, const std::string& body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  return r;
}

}  // namespace

TEST(Tls, PresentsTheClientCertificateAndOffersOurAlpn) {
  TlsServer server(pki(), /*requireClientCert=*/true, "x-zthn-http-ca");
  auto key = std::make_shared<CountingKey>(pemKey(pki().clientKey));
  TlsOptions o = cloudOptions();
  o.key = key;
  auto client = GenerateHttpClient(tlsConfig(o), 10s);

  auto r = client->Get(httpsUrl(server.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The server's own account of the session: it verified our certificate ...
  EXPECT_NE(r->body.find("Verify return code: 0 (ok)"), std::string::npos) << r->body;
  EXPECT_TRUE(server.Proc().WaitForOutput("depth=0 CN = fg-client\nverify return:1")) << server.Proc().Output();
  // ... and took the one protocol we offered.
  EXPECT_TRUE(server.Proc().WaitForOutput("ALPN protocols advertised by the client: x-zthn-http-ca\n"));
  EXPECT_TRUE(server.Proc().WaitForOutput("ALPN protocols selected: x-zthn-http-ca")) << server.Proc().Output();
  EXPECT_GE(key->asks.load(), 1);
}

TEST(Tls, HandshakesThatMustFail) {
  TlsServer server(pki(), /*requireClientCert=*/true, "x-zthn-http-ca");
  const std::string url = httpsUrl(server.Port());
  struct Case {
    const char* what;
    std::shared_ptr<const TlsConfig> tls;
  } cases[] = {
      {"system authorities only", nullptr},
      {"another CA", [] { auto o = cloudOptions(); o.caFile = pki().otherCaCert; return tlsConfig(o); }()},
      {"no client certificate", [] { TlsOptions o; o.caFile = pki().caCert; o.alpn = {"x-zthn-http-ca"}; return tlsConfig(o); }()},
      {"other ALPN only", [] { auto o = cloudOptions(); o.alpn = {"h2"}; return tlsConfig(o); }()},
  };
  for (const auto& c : cases) {
    auto r = GenerateHttpClient(c.tls, 10s)->Get(url);
    ASSERT_FALSE(r) << c.what << ": status " << r->status;
    EXPECT_TRUE(r.error().Message().starts_with("Get \"" + url + "\": ")) << r.error().Message();
  }
}

TEST(Tls, KeyThatDoesNotMatchTheCertificateFailsTheRequest) {
  TlsServer server(pki(), true);
  TlsOptions o = cloudOptions();
  o.key = pemKey(pki().serverKey);
  auto r = GenerateHttpClient(tlsConfig(o), 10s)->Get(httpsUrl(server.Port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("use client key"), std::string::npos) << r.error().Message();
}

TEST(Tls, ConfigurationErrors) {
  auto key = pemKey(pki().clientKey);
  struct Case {
    const char* what;
    TlsOptions o;
    std::string message;
  } cases[] = {
      {"certificate without key", {.certFile = pki().clientCert}, "client certificate given without its private key"},
      {"key without certificate", {.key = key}, "private key given without a client certificate"},
      {"missing CA file", {.caFile = "/nonexistent/ca.pem"},
       "read CA certificates: open /nonexistent/ca.pem: No such file or directory"},
      {"no PEM in CA text", {.caPem = "hello"}, "CA certificates: no certificates found"},
      {"empty ALPN name", {.alpn = {""}}, "invalid ALPN protocol name \"\""},
  };
  for (const auto& c : cases) {
    auto t = NewTlsConfig(c.o);
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error().Message(), c.message) << c.what;
  }
  EXPECT_FALSE(PemPrivateKey("not a key"));
  // CA given as text works like the file.
  EXPECT_TRUE(NewTlsConfig({.caPem = ReadFile(pki().caCert)}));
}

TEST(Timeouts, EndRequestsThatNeverFinish) {
  SilentListener silent;
  FullListener full;
  HttpServer stalling([](const HttpReq&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part", true};
  });
  auto unlimited = GenerateHttpClient(nullptr, 0s);
  EXPECT_EQ(unlimited->Timeout(), 0s);
  auto oneSecond = unlimited->WithTimeout(1s);
  EXPECT_EQ(oneSecond->Timeout(), 1s);
  struct Case {
    const char* what;
    std::shared_ptr<const HttpClient> client;
    std::string url;
  } cases[] = {
      {"no answer", GenerateHttpClient(nullptr, 1s), "http://127.0.0.1:" + std::to_string(silent.Port()) + "/"},
      {"TLS handshake never answered", GenerateHttpClient(nullptr, 1s), httpsUrl(silent.Port())},
      {"body stalls midway", GenerateHttpClient(nullptr, 1s), stalling.Url()},
      {"connection never completes", GenerateHttpClient(nullptr, 1s), "http://127.0.0.1:" + std::to_string(full.Port()) + "/"},
      {"copy with a limit", oneSecond, stalling.Url()},
  };
  for (const auto& c : cases) {
    auto r = c.client->Get(c.url);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(kTimeout)) << c.what << ": " << r.error().Message();
  }
}

TEST(Cancellation, AStopRequestEndsAWaitingRequestEvenWithoutATimeLimit) {
  HttpServer stalling([](const HttpReq&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part", true};
  });
  auto unlimited = GenerateHttpClient(nullptr, 0s);
  std::stop_source stop;
  Request req;
  req.url = stalling.Url();
  req.stop = stop.get_token();
  std::jthread canceller([&] {
    fg::testing::WaitUntil([&] { return stalling.Requests().size() == 1; });
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = unlimited->Do(req);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(kTimeout));

  // Already stopped: nothing is sent.
  std::stop_source stopped;
  stopped.request_stop();
  req.stop = stopped.get_token();
  auto before = stalling.Accepted();
  auto again = unlimited->Do(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kCanceled));
  EXPECT_EQ(stalling.Accepted(), before);
}

TEST(Requests, MethodsHeadersAndBodiesGoOutAsGiven) {
  HttpServer server([](const HttpReq& q) {
    return HttpServer::Reply(201, q.method == "HEAD" ? "" : "echo:" + q.body, "X-Reply: yes\r\nSet-Thing: a\r\n");
  });
  auto client = GenerateHttpClient(nullptr, 10s);
  struct Case {
    std::string method, body;
    std::optional<std::string> contentLength;
  } cases[] = {
      {"GET", "", std::nullopt},
      {"POST", "a=1&b=2", "7"},
      {"POST", "", "0"},
      {"PUT", "{\"k\":1}", "7"},
      {"PATCH", "x", "1"},
      {"DELETE", "", std::nullopt},
      {"HEAD", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req;
    req.method = c.method;
    req.url = server.Url("/things?id=7");
    req.body = c.body;
    req.headers = {{"X-Custom", "v 1"}, {"Authorization", "Bearer t"}};
    auto r = client->Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->Header("x-reply"), "yes");
    EXPECT_EQ(r->Header("missing"), "");
    EXPECT_EQ(r->body, c.method == "HEAD" ? "" : "echo:" + c.body);

    HttpReq seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/things?id=7");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("X-Custom"), "v 1");
    EXPECT_EQ(seen.Header("Content-Length"), c.contentLength);
    // Nothing the caller did not ask for.
    EXPECT_EQ(seen.Header("Expect"), std::nullopt);
    EXPECT_EQ(seen.Header("Content-Type"), std::nullopt);
  }
}

TEST(Requests, BodyStreamsToTheSinkAndItsErrorEndsTheRequest) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpServer server([&](const HttpReq&) { return HttpServer::Reply(200, big); });
  auto client = GenerateHttpClient(nullptr, 10s);

  std::string got;
  int pieces = 0;
  Request req;
  req.url = server.Url();
  req.onBody = [&](std::string_view chunk) -> fg::Status {
    got.append(chunk);
    ++pieces;
    return fg::Ok();
  };
  auto r = client->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);

  req.onBody = [](std::string_view) -> fg::Status { return fg::Fail("disk full"); };
  auto failed = client->Do(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Get \"" + server.Url() + "\": disk full");

  TempDir dir;
  const std::string path = dir / "download";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  req.onBody = BodyToFd(fd);
  ASSERT_TRUE(client->Do(req));
  close(fd);
  EXPECT_EQ(ReadFile(path), big);
}

TEST(Requests, TheHeadIsCheckedBeforeAnyOfTheBodyIsTaken) {
  HttpServer server([](const HttpReq& q) -> std::optional<HttpReply> {
    if (q.target == "/go") return HttpServer::Reply(302, "redirect body", "Location: /final\r\n");
    return HttpServer::Reply(q.target == "/final" ? 200 : 404, "the body", "X-Kind: test\r\n");
  });
  auto client = GenerateHttpClient(nullptr, 10s);
  std::vector<int> heads;
  std::string taken;
  Request req;
  req.url = server.Url("/go");
  req.onHeaders = [&](int status, const Headers& h) -> fg::Status {
    heads.push_back(status);
    Response head;
    head.headers = h;
    if (head.Header("X-Kind") != "test") return fg::Fail("no kind");
    return status == 200 ? fg::Ok() : fg::Status(fg::Fail("refused"));
  };
  req.onBody = [&](std::string_view s) -> fg::Status {
    taken.append(s);
    return fg::Ok();
  };
  ASSERT_TRUE(client->Do(req));
  EXPECT_EQ(heads, std::vector<int>{200});  // the followed redirect is not shown
  EXPECT_EQ(taken, "the body");

  heads.clear();
  taken.clear();
  req.url = server.Url("/missing");
  auto refused = client->Do(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Get \"" + server.Url("/missing") + "\": refused");
  EXPECT_EQ(heads, std::vector<int>{404});
  EXPECT_EQ(taken, "");
}

TEST(Requests, HttpsOnlyRefusesPlainURLs) {
  HttpServer server([](const HttpReq&) { return HttpServer::Reply(200, "plain"); });
  auto client = GenerateHttpClient(nullptr, 10s);
  Request req;
  req.url = server.Url("/x");
  req.httpsOnly = true;
  auto r = client->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + server.Url("/x") + "\": only https URLs are allowed");
  EXPECT_TRUE(server.Requests().empty());
  // (A redirect from https to plain http is refused the same way: the artifact host's tests.)
  req.httpsOnly = false;
  EXPECT_TRUE(client->Do(req));
}

// A URL holds what peers chose (a name a service listed, a redirect's target): an error shows it
// on one line, its control characters escaped, and cut to a bound.
TEST(Requests, AnErrorShowsItsURLEscapedAndCut) {
  HttpServer server([](const HttpReq&) { return HttpServer::Reply(200, "plain"); });
  auto client = GenerateHttpClient(nullptr, 10s);
  Request req;
  req.url = server.Url("/a\x01" "b") + std::string(70000, 'p');
  req.httpsOnly = true;
  auto r = client->Do(req);
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  EXPECT_TRUE(text.starts_with("Get \"" + server.Url("/a\\x01bppp"))) << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("ppp\\n[URL cut at 4096 bytes]\": only https URLs are allowed")) << text.substr(text.size() - 200);
  EXPECT_LT(text.size(), 4200u);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST(Timeouts, ATransferBelowTheLowSpeedLimitFails) {
  HttpServer server([](const HttpReq&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nonly this", true};
  });
  auto client = GenerateHttpClient(nullptr, 0s);
  Request req;
  req.url = server.Url();
  req.lowSpeedLimit = 100;
  req.lowSpeedTime = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client->Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST(Requests, ExpectContinueWaitsOnlyBriefly) {
  // The server never sends "100 Continue"; the body must still go out and be answered.
  HttpServer server([](const HttpReq& q) { return HttpServer::Reply(200, q.body); });
  Request req = post(server.Url(), std::string(4096, 'b'));
  req.headers = {{"Expect", "100-continue"}};
  auto r = GenerateHttpClient(nullptr, 30s)->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, std::string(4096, 'b'));
  EXPECT_EQ(server.Requests().back().Header("Expect"), "100-continue");
}

TEST(Redirects, FollowedTheWayBrowsersDo) {
  HttpServer target([](const HttpReq& q) { return HttpServer::Reply(200, "final " + q.method + " " + q.body); });
  const std::string otherHost = "http://localhost:" + std::to_string(target.Port()) + "/final";
  HttpServer server([&](const HttpReq& q) -> std::optional<HttpReply> {
    auto to = [](int code, const std::string& where) {
      return HttpServer::Reply(code, "redirect body", "Location: " + where + "\r\n");
    };
    if (q.target == "/302") return to(302, "/final");
    if (q.target == "/303") return to(303, "/final");
    if (q.target == "/307") return to(307, "/final");
    if (q.target == "/308") return to(308, "/final");
    if (q.target == "/away") return to(302, otherHost);
    if (q.target.starts_with("/loop")) return to(302, "/loop" + std::to_string(q.target.size()));
    return HttpServer::Reply(200, "final " + q.method + " " + q.body);
  });
  auto client = GenerateHttpClient(nullptr, 10s);
  struct Case {
    std::string path;
    std::string method;
    std::string want;
  } cases[] = {
      {"/302", "POST", "final GET "},
      {"/303", "PUT", "final GET "},
      {"/307", "POST", "final POST data"},
      {"/308", "PUT", "final PUT data"},
      {"/302", "GET", "final GET "},
  };
  for (const auto& c : cases) {
    Request req = post(server.Url(c.path), c.method == "GET" ? "" : "data");
    req.method = c.method;
    std::string streamed;
    req.onBody = [&](std::string_view s) -> fg::Status {
      streamed.append(s);
      return fg::Ok();
    };
    auto r = client->Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(streamed, c.want) << c.path << " " << c.method;  // no redirect body mixed in
    EXPECT_EQ(r->url, server.Url("/final"));
  }

  Request noFollow;
  noFollow.url = server.Url("/302");
  noFollow.followRedirects = false;
  auto r = client->Do(noFollow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/final");
  EXPECT_EQ(r->body, "redirect body");

  auto loop = client->Get(server.Url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Message().ends_with(": stopped after 10 redirects")) << loop.error().Message();

  // Credentials stay with their host.
  Request away;
  away.url = server.Url("/away");
  away.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
  ASSERT_TRUE(client->Do(away));
  HttpReq seen = target.Requests().back();
  EXPECT_EQ(seen.Header("Authorization"), std::nullopt);
  EXPECT_EQ(seen.Header("X-Other"), "kept");
  Request same;
  same.url = server.Url("/302");
  same.headers = {{"Authorization", "Bearer secret"}};
  ASSERT_TRUE(client->Do(same));
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer secret");
}

// A redirect the client gives up on leaves its status in the error as a field; any other failure
// carries none, whatever its text says. A URL that does not parse is refused before anything is
// sent.
TEST(Redirects, OneGivenUpOnLeavesItsStatusInTheError) {
  HttpServer server([](const HttpReq& q) {
    return HttpServer::Reply(q.target.starts_with("/308") ? 308 : 302, "", "Location: " + q.target + "x\r\n");
  });
  auto client = GenerateHttpClient(nullptr, 10s);
  struct Case {
    std::string what, url;
    std::optional<int> status;
    bool invalid;
  } cases[] = {
      {"a loop of 302", server.Url("/302"), 302, false},
      {"a loop of 308", server.Url("/308"), 308, false},
      {"a URL whose words name a status", server.Url("/x\": 401 y"), std::nullopt, true},
      {"nobody listens", "http://127.0.0.1:" + std::to_string(FreePort()) + "/500", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server.Requests().size();
    auto r = client->Get(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(GivenUpStatus(r.error()), c.status) << r.error().Message();
    EXPECT_EQ(r.error().Is(kReplyGivenUp), c.status.has_value());
    EXPECT_EQ(r.error().Is(kInvalidRequest), c.invalid) << r.error().Message();
    if (c.invalid) {
      EXPECT_EQ(server.Requests().size(), before);
    }
  }
}

TEST(Pool, ConnectionsAreReusedWithinAClientAndItsCopies) {
  HttpServer server([](const HttpReq&) { return HttpServer::Reply(200, "ok"); });
  auto client = GenerateHttpClient(nullptr, 10s);
  ASSERT_TRUE(client->Get(server.Url("/1")));
  ASSERT_TRUE(client->Get(server.Url("/2")));
  ASSERT_TRUE(client->WithTimeout(5s)->Get(server.Url("/3")));
  EXPECT_EQ(server.Accepted(), 1);
  auto other = GenerateHttpClient(nullptr, 10s);
  ASSERT_TRUE(other->Get(server.Url("/4")));
  EXPECT_EQ(server.Accepted(), 2);
  for (const auto& q : server.Requests()) EXPECT_EQ(q.connection, q.target == "/4" ? 2 : 1) << q.target;
}

TEST(Pool, ConcurrentRequestsShareOnePoolSafely) {
  HttpServer server([](const HttpReq& q) { return HttpServer::Reply(200, q.target); });
  auto client = GenerateHttpClient(nullptr, 20s);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client->Get(server.Url(path));
        if (r && r->body == path) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(server.Accepted(), 8 * 10);
}

class Proxies : public ::testing::Test {
 protected:
  TlsOptions caOnly() {
    TlsOptions o;
    o.caFile = pki().caCert;
    return o;
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

// A password, in the URL asked for or in the proxy variable that serves it, shows in no error,
// whatever it holds: refused as it stands, or tried and failed (nobody listens at the port).
TEST_F(Proxies, APasswordInTheURLOrItsProxyShowsInNoError) {
  auto client = GenerateHttpClient(tlsConfig(caOnly()), 10s);
  const std::string closed = "@127.0.0.1:" + std::to_string(FreePort());
  for (const auto& p : fg::testing::SecretPasswords()) {
    SCOPED_TRACE(p.name);
    for (const char* scheme : {"http", "https"}) {
      EnvGuard g({});
      const std::string url = std::string(scheme) + "://user:" + p.password + closed + "/x?q=1";
      auto r = client->Get(url);
      ASSERT_FALSE(r) << scheme;
      if (!fg::testing::CarriesPassword(url, p.password, "127.0.0.1")) {
        // It reads as a URL of another host and port, made of pieces of what was meant as the
        // password: the error names that host, the one the request went to.
        const auto read = fg::commons::ParseUrl(url);
        EXPECT_NE(r.error().Message().find("://" + read->HostPort()), std::string::npos) << r.error().Message();
        continue;
      }
      EXPECT_EQ(fg::testing::PasswordFault(r.error(), p.password), "") << scheme;
    }
    for (const std::string& value : {"http://puser:" + p.password + closed, "puser:" + p.password + closed}) {
      for (const char* variable : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        SCOPED_TRACE(variable);
        EnvGuard g({{variable, value.c_str()}});
        const bool https = std::tolower(variable[4]) == 's';
        auto r = client->Get(std::string(https ? "https" : "http") + "://fg-target.example/x");
        ASSERT_FALSE(r);
        EXPECT_EQ(fg::testing::PasswordFault(r.error(), p.password), "");
      }
    }
  }
}

TEST_F(Proxies, HttpsThroughTinyproxyWithBasicAuthAndNoProxyBypass) {
  TlsServer server(pki(), false);
  Tinyproxy proxy("fguser", "s3cret-Pw.9");
  const std::string proxyUrl = "http://fguser:s3cret-Pw.9@127.0.0.1:" + std::to_string(proxy.Port());
  auto client = GenerateHttpClient(tlsConfig(caOnly()), 10s);
  const std::string target = std::string(kProxiedHost) + ":" + std::to_string(server.Port());
  {
    EnvGuard g({{"HTTPS_PROXY", proxyUrl.c_str()}});
    auto r = client->Get("https://" + target + "/");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(proxy.Proc().WaitForOutput("CONNECT " + target));
  }
  {
    // Exempted, the name is looked up here, where only the proxy knows it: the request fails
    // without a word to the proxy.
    EnvGuard g({{"https_proxy", proxyUrl.c_str()}, {"no_proxy", std::string("localhost,").append(kProxiedHost).c_str()}});
    int before = count(proxy.Proc().Output(), "Request (file descriptor");
    auto r = client->Get("https://" + target + "/direct");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("resolve"), std::string::npos) << r.error().Message();
    EXPECT_EQ(count(proxy.Proc().Output(), "Request (file descriptor"), before);
  }
  {
    const std::string wrong = "http://fguser:wr0ngpw@127.0.0.1:" + std::to_string(proxy.Port());
    EnvGuard g({{"HTTPS_PROXY", wrong.c_str()}});
    auto r = client->Get("https://" + target + "/again");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("wr0ngpw"), std::string::npos) << r.error().Message();
  }
}

TEST_F(Proxies, PlainHttpThroughTinyproxy) {
  HttpServer server([](const HttpReq& q) { return HttpServer::Reply(200, "via " + q.target); });
  Tinyproxy proxy("fguser", "pw");
  const std::string proxyUrl = "fguser:pw@127.0.0.1:" + std::to_string(proxy.Port());  // no scheme: http
  EnvGuard g({{"http_proxy", proxyUrl.c_str()}});
  const std::string url = "http://" + std::string(kProxiedHost) + ":" + std::to_string(server.Port()) + "/p?q=1";
  auto r = GenerateHttpClient(nullptr, 10s)->Get(url);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "via /p?q=1");
  EXPECT_TRUE(proxy.Proc().WaitForOutput("GET " + url));
}

// A proxy setting the client cannot use as written is an invalid request, refused before a word
// to the proxy: a user name or password holding an escaped NUL is not cut there (the proxy
// would take the shorter password), a host above ASCII is not passed on raw.
TEST_F(Proxies, AProxySettingTheClientCannotUseIsRefusedNotCut) {
  HttpServer server([](const HttpReq& q) { return HttpServer::Reply(200, "via " + q.target); });
  Tinyproxy proxy("fguser", "pw");
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.Port());
  const std::string url = "http://" + std::string(kProxiedHost) + ":" + std::to_string(server.Port()) + "/p";
  {
    // The setting as written reaches the server: the cases below fail for what they hold alone.
    EnvGuard g({{"http_proxy", ("http://fguser:pw" + at).c_str()}});
    auto r = GenerateHttpClient(nullptr, 10s)->Get(url);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->body, "via /p");
  }
  const std::string cases[] = {
      "http://fguser:pw%00more" + at,
      "http://fguser%00more:pw" + at,
      "http://fguser:pw@pr\xc3\xb6xy.example:3128",
      "ftp://fguser:pw" + at,
      // Escaped, these pass the library's parser and would be refused by the transfer alone.
      "http://fguser:pw@127.0.0.1%00:" + std::to_string(proxy.Port()),
      "http://fguser:pw@127.0.0.1%80:" + std::to_string(proxy.Port()),
      "http://fguser%0A:pw" + at,
  };
  for (const auto& proxyUrl : cases) {
    SCOPED_TRACE(proxyUrl);
    EnvGuard g({{"http_proxy", proxyUrl.c_str()}});
    const std::size_t served = server.Requests().size();
    const int before = count(proxy.Proc().Output(), "Request (file descriptor");
    auto r = GenerateHttpClient(nullptr, 10s)->Get(url);
    EXPECT_EQ(server.Requests().size(), served);
    EXPECT_EQ(count(proxy.Proc().Output(), "Request (file descriptor"), before);
    if (r) {
      ADD_FAILURE() << "status " << r->status << ": " << r->body;
      continue;
    }
    EXPECT_TRUE(r.error().Is(kInvalidRequest)) << r.error().Message();
  }
}

TEST_F(Proxies, LoopbackDestinationsNeverGoThroughTheProxy) {
  TlsServer tlsServer(pki(), false);
  HttpServer httpServer([](const HttpReq& q) { return HttpServer::Reply(200, "direct " + q.target); });
  // A proxy that is not there: a request that went through it would fail.
  const std::string nowhere = "http://fguser:pw@127.0.0.1:" + std::to_string(FreePort());
  EnvGuard g({{"HTTPS_PROXY", nowhere.c_str()}, {"HTTP_PROXY", nowhere.c_str()}, {"NO_PROXY", "example.com"}});
  auto client = GenerateHttpClient(tlsConfig(caOnly()), 10s);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto s = client->Get("https://" + std::string(host) + ":" + std::to_string(tlsServer.Port()) + "/");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->status, 200);
    auto p = client->Get("http://" + std::string(host) + ":" + std::to_string(httpServer.Port()) + "/x");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->body, "direct /x");
  }
}

// The HTTP client, through an HTTP or a SOCKS5 proxy, sends the user name and password the setting
// means, percent-escapes decoded once, to a proxy that checks them; none for an empty user name.
TEST_F(Proxies, TheCredentialsSentAreWhatTheSettingMeans) {
  TlsServer server(pki(), false);
  auto client = GenerateHttpClient(tlsConfig(caOnly()), 10s);
  const std::string target = "https://" + std::string(kProxiedHost) + ":" + std::to_string(server.Port()) + "/";
  for (const auto& c : CredentialCases()) {
    SCOPED_TRACE(c.userinfo);
    CredentialProxy http(c.user, c.password);
    Socks5Server socks(std::pair{c.user, c.password});
    for (const std::string& setting : {"http://" + c.userinfo + "127.0.0.1:" + std::to_string(http.Port()),
                                       "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(socks.Port())}) {
      SCOPED_TRACE(setting);
      EnvGuard g({{"HTTPS_PROXY", setting.c_str()}});
      auto r = client->Get(target);
      if (c.reaches) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->status, 200);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(fg::testing::PasswordFault(r.error(), "s3cretpw"), "");
      }
    }
    const auto seenHttp = http.Seen();
    ASSERT_FALSE(seenHttp.empty());
    EXPECT_EQ(seenHttp.back(), c.sent);
    const auto seen = socks.SeenList();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::count(seen[0].methods.begin(), seen[0].methods.end(), 2), c.sent ? 1 : 0);
    if (c.sent) {
      EXPECT_EQ(seen[0].user + ":" + seen[0].password, *c.sent);
    }
  }
}

// A proxy may close a kept-alive tunnel at any time; the client meets that only when it next
// sends on it, and then asks again on a new connection. That connection, like the first one,
// carries the user name and password the setting means, percent-escapes decoded once, though the
// password holds what reads as escapes once decoded ("%41", "%25"), an "@", a ":" and bytes
// beyond ASCII.
TEST_F(Proxies, ANewConnectionAfterAPooledTunnelClosesCarriesTheSameCredentials) {
  fg::fakes::FakeHttpsServer server({.caFile = pki().caCert, .certFile = pki().serverCert, .keyFile = pki().serverKey,
                                     .requireClientCert = false});
  server.Handle("/", [](const fg::fakes::HttpsRequest&) { return fg::fakes::HttpsReply{.body = "ok"}; });
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c))) out += c;
      else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
  };
  // The library checks the credentials of a SOCKS proxy's URL, once decoded, for what reads as an
  // escaped NUL at each new connection: such a password fails there, before anything is sent.
  const struct {
    std::string user, password;
    bool socksToo;
  } cases[] = {
      {"fguser", "GJFGQV%41WX%25YZ@QJ:ZX\u00e9\u20acVG", true},
      {"fg%41us%2525er", "%2541%", true},
      {"fguser", "Nul%00Lf%0Aend", false},
  };
  const std::string target = "https://" + std::string(kProxiedHost) + ":" + std::to_string(server.Port()) + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    CredentialProxy http(c.user, c.password);
    Socks5Server socks(std::pair{c.user, c.password});
    const std::string userinfo = escaped(c.user) + ":" + escaped(c.password) + "@127.0.0.1:";
    std::vector<std::string> settings{"http://" + userinfo + std::to_string(http.Port())};
    if (c.socksToo) settings.push_back("socks5://" + userinfo + std::to_string(socks.Port()));
    for (const std::string& setting : settings) {
      SCOPED_TRACE(setting.substr(0, 4));
      EnvGuard g({{"HTTPS_PROXY", setting.c_str()}});
      auto client = GenerateHttpClient(tlsConfig(caOnly()), 10s);
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto r = client->Get(target);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->status, 200);
        if (round == 2) break;
        http.CloseTunnelsAtNextBytes();
        socks.CloseTunnelsAtNextBytes();
      }
    }
    // Each later request met its pooled tunnel closed and went again on a new one.
    EXPECT_EQ(http.Closed(), 2);
    EXPECT_EQ(socks.Closed(), c.socksToo ? 2 : 0);
    const auto seen = http.Seen();
    EXPECT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s, c.user + ":" + c.password);
    const auto seenSocks = socks.SeenList();
    EXPECT_EQ(seenSocks.size(), c.socksToo ? 3u : 0u);
    for (const auto& s : seenSocks) EXPECT_EQ(s.user + ":" + s.password, c.user + ":" + c.password);
  }
}

// Texts from two generators built apart (passwords and user names holding what moves a URL's
// parts, extra and missing slashes, a doubled scheme, ports past 65535 or with letters, IPv6 zones,
// blanks and control bytes), each pinned to a loopback listener that records the Host each request
// names. Every request that reaches it names the host and port that the URL its error shows reads
// as; a text that does not read as a URL with a host reaches nothing and shows no piece of its
// password.
TEST(UrlReading, TheHostShownIsTheHostConnectedTo) {
  HttpServer server([](const HttpReq&) { return HttpServer::Reply(200, "more than a byte"); });
  const std::string port = std::to_string(server.Port());
  EnvGuard g({});
  auto client = GenerateHttpClient(nullptr, 5s);
  fg::testing::RandomUrls first(20261221);
  fg::testing::UrlTexts second(20261222, {"127.0.0.1", "localhost", "fg-target.test"}, port);
  int reached = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string text, password;
    if (i % 2 == 0) {
      auto r = first.Next();
      text = r.text, password = r.password;
      if (auto at = text.find(":3128"); at != std::string::npos) text.replace(at + 1, 4, port);
    } else {
      auto t = second.Next();
      text = t.text, password = t.password;
    }
    // The listener speaks plain HTTP: a TLS client would wait on it to its time limit.
    for (const char* tls : {"https:", "HTTPS:"})
      if (text.starts_with(tls)) text.replace(0, 6, "http:");
    SCOPED_TRACE(fg::commons::QuoteCut(text, 300, "URL"));
    const std::size_t before = server.Requests().size();
    Request req;
    req.url = text;
    req.connectAddress = "127.0.0.1";
    auto r = DoLimited(*client, req, 1, "the body");
    ASSERT_FALSE(r) << r->status;
    const std::string& message = r.error().Message();
    const auto requests = server.Requests();
    const auto parsed = fg::commons::ParseUrl(text);
    if (!parsed) {
      ASSERT_EQ(requests.size(), before) << message;
      ASSERT_EQ(fg::testing::PasswordFault(r.error(), password), "");
      continue;
    }
    ASSERT_EQ(fg::testing::PasswordFault(r.error(), parsed->password), "");
    if (requests.size() == before) continue;
    ASSERT_EQ(requests.size(), before + 1);
    ++reached;
    // "<Op> "<URL as shown>": <reason>": the URL shown reads as the host the request named.
    const std::size_t open = message.find('"'), close = message.rfind("\": ");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && close > open) << message;
    auto shown = fg::commons::ParseUrl(message.substr(open + 1, close - open - 1));
    ASSERT_TRUE(shown) << message;
    EXPECT_EQ(requests.back().Header("Host").value_or(""), shown->HostPort()) << message;
  }
  EXPECT_GT(reached, 20);
}

TEST_F(Proxies, HttpsThroughSocks5) {
  TlsServer server(pki(), false);
  Socks5Server socks(std::pair<std::string, std::string>{"fguser", "p@ss"});
  const std::string proxyUrl = "socks5://fguser:p%40ss@127.0.0.1:" + std::to_string(socks.Port());
  EnvGuard g({{"HTTPS_PROXY", proxyUrl.c_str()}});
  auto r = GenerateHttpClient(tlsConfig(caOnly()), 10s)->Get("https://" + std::string(kProxiedHost) + ":" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto seen = socks.SeenList();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user, "fguser");
  EXPECT_EQ(seen[0].target, std::string(kProxiedHost) + ":" + std::to_string(server.Port()));
}

TEST_F(Proxies, PasswordsNeverReachErrorTexts) {
  const std::string closed = std::to_string(FreePort());
  const std::string proxied = "https://" + std::string(kProxiedHost) + ":1/";  // not loopback: proxied
  struct Case {
    const char* what;
    std::string proxy;
    std::string url;
  } cases[] = {
      {"proxy unreachable", "http://fguser:s3cretpw@127.0.0.1:" + closed, proxied},
      {"socks proxy unreachable", "socks5://fguser:s3cretpw@127.0.0.1:" + closed, proxied},
      {"bad proxy variable", "ftp://fguser:s3cretpw@127.0.0.1:" + closed, proxied},
      {"password in the request URL", "", "https://fguser:s3cretpw@127.0.0.1:" + closed + "/x"},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"HTTPS_PROXY", c.proxy.empty() ? nullptr : c.proxy.c_str()}});
    auto r = GenerateHttpClient(nullptr, 5s)->Get(c.url);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message().find("s3cretpw"), std::string::npos) << c.what << ": " << r.error().Message();
  }
}
