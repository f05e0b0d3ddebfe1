// What the client refuses and how it names what went wrong: the kinds of transport failures
// against real peers on loopback (a closed port, a name that does not resolve, a peer that
// speaks no TLS or one we do not trust, servers that reset the connection while we read or
// write), headers that would smuggle lines into the request, URLs the client cannot carry or use,
// redirects of signed requests and the reply body cap.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

#include "commons/fd.h"
#include "fakes/https_server.h"
#include "httpclient/http_server.h"
#include "httpclient/httpclient.h"
#include "support/ports.h"
#include "support/waiting.h"

using namespace fg::httpclient;
using namespace fg::testpeers;
using namespace std::chrono_literals;

namespace {

Pki& pki() { return ProgramPki(); }

std::shared_ptr<const TlsConfig> trustingOurCa() {
  TlsOptions o;
  o.caFile = pki().caCert;
  auto t = NewTlsConfig(o);
  if (!t) throw std::runtime_error(t.error().Message());
  return *t;
}

constexpr std::array kTransportKinds{kConnectionRefused, kResolveFailure, kTlsFailure, kResetOnRead, kResetOnWrite};

}  // namespace

TEST(TransportFailures, EachKindIsToldApartAgainstRealPeers) {
  PlainGreeter greeter;
  TlsServer untrusted(pki(), false);
  ResettingServer resetsOnRead(ResettingServer::When::WhileClientReads);
  ResettingServer resetsOnWrite(ResettingServer::When::WhileClientWrites);
  const std::string largeBody(32 << 20, 'b');
  struct Case {
    const char* what;
    std::string url;
    std::string body;
    fg::ErrorKind kind;
    bool temporary;
  } cases[] = {
      {"nobody listens", "http://127.0.0.1:" + std::to_string(fg::testing::FreePort()) + "/", "", kConnectionRefused,
       false},
      {"the name does not resolve", "http://fg-nowhere.invalid/", "", kResolveFailure, false},
      {"the peer speaks no TLS", "https://127.0.0.1:" + std::to_string(greeter.Port()) + "/", "", kTlsFailure, false},
      {"the peer's certificate is not trusted", "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/", "",
       kTlsFailure, false},
      {"reset while the reply is read", resetsOnRead.Url(), "", kResetOnRead, true},
      {"reset while a small request's reply is awaited", resetsOnRead.Url(), "small body", kResetOnRead, true},
      {"reset while a large body is written", resetsOnWrite.Url(), largeBody, kResetOnWrite, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.method = c.body.empty() ? "GET" : "POST";
    req.url = c.url;
    req.body = c.body;
    auto r = GenerateHttpClient(nullptr, 20s)->Do(req);
    ASSERT_FALSE(r) << "status " << r->status;
    for (fg::ErrorKind k : kTransportKinds) {
      EXPECT_EQ(r.error().Is(k), k == c.kind) << k.name << ": " << r.error().Message();
    }
    EXPECT_EQ(r.error().Is(kTemporary), c.temporary) << r.error().Message();
    EXPECT_FALSE(r.error().Is(kTimeout)) << r.error().Message();
  }
}

TEST(TransportFailures, AClientCertificateTheServerRefusesIsATlsFailure) {
  TlsServer server(pki(), /*requireClientCert=*/true);
  auto r = GenerateHttpClient(trustingOurCa(), 10s)->Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTlsFailure)) << r.error().Message();
}

TEST(HeaderInjection, LineBreaksAndNulsAreRefusedBeforeAnythingIsSent) {
  HttpServer server([](const HttpReq&) { return HttpServer::Reply(200, "ok"); });
  auto client = GenerateHttpClient(nullptr, 10s);
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string method, name, value;
    std::string reason;  // empty: sent
  } cases[] = {
      {"CR LF in a value", "GET", "X-A", "v\r\nX-Injected: 1", "invalid header field value for \"X-A\""},
      {"LF alone in a value", "GET", "X-A", "v\nX-Injected: 1", "invalid header field value for \"X-A\""},
      {"CR alone in a value", "GET", "X-A", "v\rw", "invalid header field value for \"X-A\""},
      {"NUL in a value", "GET", "X-A", "v\0w"s, "invalid header field value for \"X-A\""},
      {"another control byte in a value", "GET", "X-A", "v\x1bw", "invalid header field value for \"X-A\""},
      {"DEL in a value", "GET", "X-A", "v\x7fw", "invalid header field value for \"X-A\""},
      {"CR LF in a name", "GET", "X-A\r\nX-Injected", "1", "invalid header field name \"X-A\\r\\nX-Injected\""},
      {"NUL in a name", "GET", "X\0A"s, "1", "invalid header field name \"X\\x00A\""},
      {"a colon in a name", "GET", "X-A: 1\r\nX-B", "1", "invalid header field name \"X-A: 1\\r\\nX-B\""},
      {"a blank in a name", "GET", "X A", "1", "invalid header field name \"X A\""},
      {"an empty name", "GET", "", "1", "invalid header field name \"\""},
      {"a semicolon in a name", "GET", "X-A;", "", "invalid header field name \"X-A;\""},
      {"a request line in the method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "X-A", "1",
       "invalid method \"GET / HTTP/1.1\\r\\nX-Injected: 1\\r\\n\\r\\nGET\""},
      {"a tab in a value", "GET", "X-A", "a\tb", ""},
      {"bytes above ASCII in a value", "GET", "X-A", "caf\xc3\xa9", ""},
      {"an empty value", "GET", "X-A", "", ""},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.method = c.method;
    req.url = server.Url("/h");
    req.headers = {{c.name, c.value}};
    auto r = client->Do(req);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ++sent;
      ASSERT_EQ(server.Requests().size(), static_cast<std::size_t>(sent));
      EXPECT_EQ(server.Requests().back().Header(c.name), c.value);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string op = c.method == "GET" ? "Get" : "Request";
    EXPECT_EQ(r.error().Message(), op + " \"" + server.Url("/h") + "\": " + c.reason) << r.error().Message();
    EXPECT_TRUE(r.error().Is(kInvalidRequest));
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(sent)) << "nothing reached the server";
  }
  // The value, which may be a secret, is never echoed.
  Request secret;
  secret.url = server.Url("/h");
  secret.headers = {{"Authorization", "Bearer s3cret-token\r\n"}};
  auto r = client->Do(secret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
}

// Hostile header names and values made of the bytes that matter: whatever is not refused reaches
// the server as exactly one header with exactly that value, and nothing else comes along.
TEST(HeaderInjection, RandomHeadersNeverSmuggleAnythingIn) {
  HttpServer server([](const HttpReq&) { return HttpServer::Reply(200, "ok"); });
  auto client = GenerateHttpClient(nullptr, 10s);
  std::mt19937 rng(20261215);
  const std::string alphabet("ab:;- \t\r\n\0\x7f\x80\x1b"
                             "=",
                             14);
  auto randomText = [&](std::size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    return s;
  };
  int refused = 0, sent = 0;
  for (int i = 0; i < 300; ++i) {
    Request req;
    req.url = server.Url("/r");
    std::string name = "X-" + randomText(3), value = "v" + randomText(6) + "v";
    req.headers = {{name, value}};
    auto r = client->Do(req);
    if (!r) {
      ASSERT_TRUE(r.error().Is(kInvalidRequest)) << r.error().Message();
      ++refused;
      continue;
    }
    ++sent;
    const auto seen = server.Requests().back();
    int mine = 0;
    for (const auto& [k, v] : seen.headers) {
      if (k.starts_with("X-") || k.starts_with("x-")) {
        ++mine;
        EXPECT_EQ(k, name);
        EXPECT_EQ(v, value);
      }
    }
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(seen.headers.size(), 3u) << "Host, Accept and ours only";
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(sent, 0);
}

// A URL holding a byte a URL cannot carry as written, or one the client cannot use at all, is an
// invalid request refused before anything is sent: never cut at a NUL or passed on raw to some
// other resource. The same bytes percent-encoded go out as written.
TEST(UrlGuards, URLsTheClientCannotCarryAreRefusedBeforeAnythingIsSent) {
  HttpServer server([](const HttpReq& q) { return HttpServer::Reply(200, "answered " + q.target); });
  auto client = GenerateHttpClient(nullptr, 10s);
  using namespace std::string_literals;
  const std::string origin = server.Url("");
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* what;
    std::string url;
    bool httpsOnly = false;
  } cases[] = {
      {"NUL in the path", origin + "/a\0/../../secret"s},
      {"NUL at the end of the path", origin + "/a\0"s},
      {"NUL in the query", origin + "/a?x=1\0&y=2"s},
      {"CR LF in the path", origin + "/a\r\nX-Injected: 1"},
      {"LF in the query", origin + "/a?x=1\nGET /b"},
      {"a blank in the path", origin + "/a b"},
      {"a blank in the query", origin + "/a?x=1 2"},
      {"a tab in the path", origin + "/a\tb"},
      {"ESC in the path", origin + "/a\x1b[2J"},
      {"DEL in the query", origin + "/a?x\x7f"},
      {"UTF-8 in the path", origin + "/caf\xc3\xa9"},
      {"a byte above ASCII in the query", origin + "/a?x=\xff"},
      {"NUL in the host", "http://127.0.0.1\0.example:"s + port + "/a"},
      // Escaped, these pass the library's parser and would be refused by the transfer alone.
      {"an escaped NUL in the user name", "http://u%00@127.0.0.1:" + port + "/a"},
      {"an escaped NUL in the password", "http://u:p%00@127.0.0.1:" + port + "/a"},
      {"an escaped line feed in the password", "http://u:p%0A@127.0.0.1:" + port + "/a"},
      {"an escaped byte above ASCII in the host", "http://127.0.0.1%80:" + port + "/a"},
      {"an escaped UTF-8 host name", "http://caf%C3%A9.example:" + port + "/a"},
      {"an escaped direction control in the host", "http://a%E2%80%AEb.example:" + port + "/a"},
      // The library keeps an IPv6 address's zone apart from its host.
      {"escaped control bytes in an IPv6 zone", "http://[fe80::1%25%0a%1b%5b2J]:" + port + "/a"},
      {"an escaped byte above ASCII in an IPv6 zone", "http://[::1%25%C3%A9]:" + port + "/a"},
      {"an escaped blank in an IPv6 zone", "http://[::1%25a%20b]:" + port + "/a"},
      {"an ftp URL", "ftp://127.0.0.1:" + port + "/a"},
      {"a file URL", "file:///etc/passwd"},
      {"no URL at all", "garbage"},
      {"an empty URL", ""},
      {"a scheme and nothing else", "http://"},
      {"an IPv6 host without its bracket", "http://[::1/a"},
      {"a port out of range", "http://127.0.0.1:99999/a"},
      {"plain http where only https is allowed", origin + "/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.url = c.url;
    req.httpsOnly = c.httpsOnly;
    const std::size_t before = server.Requests().size();
    auto r = client->Do(req);
    EXPECT_EQ(server.Requests().size(), before) << "nothing reached the server";
    if (r) {
      ADD_FAILURE() << "status " << r->status << ": " << r->body;
      continue;
    }
    EXPECT_TRUE(r.error().Is(kInvalidRequest)) << r.error().Message();
    for (char raw : {'\0', '\r', '\n', '\x1b', '\x7f'}) EXPECT_EQ(r.error().Message().find(raw), std::string::npos) << int(raw);
  }

  const std::string escaped = "/a%00b%20c%C3%A9?q=%0D%0A";
  const std::size_t before = server.Requests().size();
  auto sent = client->Get(origin + escaped);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->body, "answered " + escaped);
  EXPECT_EQ(server.Requests().size(), before + 1);
}

// An IPv6 zone that decodes to control bytes is refused before anything is sent: a server on the
// address's loopback sees no connection, and the error is an invalid request, shown escaped.
TEST(UrlGuards, AnIPv6ZoneOfControlBytesConnectsNowhere) {
  fg::commons::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener.Valid());
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.Get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  auto client = GenerateHttpClient(nullptr, 10s);
  for (const std::string zone : {"%25%0a%1b%5b2J", "%25lo%0d%0a", "%25%00"}) {
    SCOPED_TRACE(zone);
    auto r = client->Get("http://[::1" + zone + "]:" + port + "/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kInvalidRequest)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("the IPv6 zone holds the byte"), std::string::npos) << r.error().Message();
    for (char raw : {'\0', '\r', '\n', '\x1b'}) EXPECT_EQ(r.error().Message().find(raw), std::string::npos) << int(raw);
    // A connection the client had made would wait in the queue now.
    EXPECT_LT(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(errno, EAGAIN);
  }
}

class SignedRedirects : public ::testing::Test {
 protected:
  fg::fakes::HttpsServerOptions options() {
    return {.caFile = pki().caCert, .certFile = pki().serverCert, .keyFile = pki().serverKey,
            .requireClientCert = false};
  }
  std::string origin(const fg::fakes::FakeHttpsServer& s, const char* host = "127.0.0.1") {
    return std::string("https://") + host + ":" + std::to_string(s.Port());
  }

  fg::fakes::FakeHttpsServer home{options()};
  fg::fakes::FakeHttpsServer elsewhere{options()};
  HttpServer plain{[](const HttpReq& q) { return HttpServer::Reply(200, "plain " + q.target); }};
  std::shared_ptr<const HttpClient> client = GenerateHttpClient(trustingOurCa(), 10s);
};

TEST_F(SignedRedirects, AreFollowedOnlyToTheSameHostOverHttps) {
  std::string location;
  std::vector<std::string> authorizations;  // what the final handlers saw
  std::vector<std::string> hosts;
  home.Handle("/start", [&](const fg::fakes::HttpsRequest&) {
    fg::fakes::HttpsReply r{307, "moved", "text/plain"};
    r.headers = {{"Location", location}};
    return r;
  });
  auto final = [&](const fg::fakes::HttpsRequest& q) {
    authorizations.push_back(fg::fakes::HeaderValue(q, "Authorization"));
    hosts.push_back(fg::fakes::HeaderValue(q, "Host"));
    return fg::fakes::HttpsReply{200, "final " + q.method + " " + q.body, "text/plain"};
  };
  home.Handle("/same", final);
  elsewhere.Handle("/same", final);
  const std::string homeAuthority = "127.0.0.1:" + std::to_string(home.Port());
  struct Case {
    const char* what;
    std::string location;
    bool followedWhenSigned;
    std::string hostThere;  // the Host the final server sees when followed
  } cases[] = {
      {"a path on the same host", "/same", true, homeAuthority},
      {"the same origin spelt out", origin(home) + "/same", true, homeAuthority},
      {"the same server under another name", origin(home, "localhost") + "/same", false,
       "localhost:" + std::to_string(home.Port())},
      {"another port", origin(elsewhere) + "/same", false, "127.0.0.1:" + std::to_string(elsewhere.Port())},
      {"the same host over plain http", "http://127.0.0.1:" + std::to_string(plain.Port()) + "/same", false,
       "127.0.0.1:" + std::to_string(plain.Port())},
  };
  for (const auto& c : cases) {
    for (bool isSigned : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (isSigned ? ", signed" : ", unsigned"));
      location = c.location;
      authorizations.clear();
      hosts.clear();
      Request req;
      req.method = "POST";
      req.url = origin(home) + "/start";
      req.body = "payload";
      req.headers = {{"Authorization", "v4 signature"}, {"Host", homeAuthority}};  // what was signed
      req.signedRequest = isSigned;
      auto r = client->Do(req);
      ASSERT_TRUE(r) << r.error().Message();
      if (isSigned && !c.followedWhenSigned) {
        EXPECT_EQ(r->status, 307);
        EXPECT_EQ(r->body, "moved");
        EXPECT_EQ(r->Header("Location"), c.location);
        EXPECT_TRUE(authorizations.empty()) << "nobody else saw the request";
        continue;
      }
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == "final POST payload" || r->body.starts_with("plain ")) << r->body;
      const std::string hostSeen = r->body.starts_with("plain ") ? plain.Requests().back().Header("Host").value_or("")
                                                                  : (hosts.empty() ? "" : hosts.back());
      EXPECT_EQ(hostSeen, c.hostThere) << "a Host the caller set goes only where it was meant";
    }
  }
}

// Locations written to confuse a parser into taking another host for ours: none is followed.
TEST_F(SignedRedirects, HostileLocationsNeverLeaveTheHost) {
  std::string location;
  std::mutex mu;
  std::vector<std::string> hostsAtHome;  // the Host of every followed request that reached home
  std::atomic<int> reachedElsewhere{0};
  home.Handle("/start", [&](const fg::fakes::HttpsRequest&) {
    fg::fakes::HttpsReply r{302, "moved", "text/plain"};
    r.headers = {{"Location", location}};
    return r;
  });
  home.HandlePrefix("/", [&](const fg::fakes::HttpsRequest& q) {
    std::lock_guard lock(mu);
    hostsAtHome.push_back(fg::fakes::HeaderValue(q, "Host"));
    return fg::fakes::HttpsReply{200, "home", "text/plain"};
  });
  elsewhere.HandlePrefix("/", [&](const fg::fakes::HttpsRequest&) {
    ++reachedElsewhere;
    return fg::fakes::HttpsReply{200, "elsewhere", "text/plain"};
  });
  const std::string port = std::to_string(home.Port()), other = std::to_string(elsewhere.Port());
  const std::string hostile[] = {
      "//localhost:" + port + "/x",                              // scheme-relative, another name
      "https://127.0.0.1:" + port + "@localhost:" + port + "/x",  // our origin as user information
      "https://localhost:" + port + "#@127.0.0.1:" + port + "/x",
      "https://127.0.0.1:" + other + "/x",
      "https://127.0.0.1:" + other + "\\@127.0.0.1:" + port + "/x",
      "http://127.0.0.1:" + port + "/x",
      "https://127.0.0.1.:" + port + "/x",
      "https://2130706433:" + port + "/x",  // the same address by another spelling: not the same host
      "ftp://127.0.0.1:" + port + "/x",
      std::string(4096, '/') + "x",
  };
  for (const auto& l : hostile) {
    SCOPED_TRACE(l);
    location = l;
    Request req;
    req.url = origin(home) + "/start";
    req.signedRequest = true;
    (void)client->Do(req);  // followed or not, what matters is where it went
  }
  EXPECT_EQ(reachedElsewhere.load(), 0);
  std::lock_guard lock(mu);
  for (const auto& h : hostsAtHome) EXPECT_EQ(h, "127.0.0.1:" + port) << "followed under another name";
}

TEST_F(SignedRedirects, ASignedRequestStreamsNoRedirectBodyIntoItsOwn) {
  home.Handle("/start", [&](const fg::fakes::HttpsRequest&) {
    fg::fakes::HttpsReply r{308, "redirect body", "text/plain"};
    r.headers = {{"Location", "/final"}};
    return r;
  });
  home.Handle("/final", [](const fg::fakes::HttpsRequest&) { return fg::fakes::HttpsReply{200, "the reply", "text/plain"}; });
  Request req;
  req.url = origin(home) + "/start";
  req.signedRequest = true;
  std::string streamed;
  req.onBody = [&](std::string_view s) -> fg::Status {
    streamed.append(s);
    return fg::Ok();
  };
  auto r = client->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(streamed, "the reply");
}

TEST(BodyCap, BoundsWhatAReplyMayBringWhateverItsForm) {
  auto chunked = [](std::size_t pieces, std::size_t each) {
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < pieces; ++i) r += fmt::format("{:x}\r\n{}\r\n", each, std::string(each, 'c'));
    return r + "0\r\n\r\n";
  };
  HttpServer server([&](const HttpReq& q) -> std::optional<HttpReply> {
    if (q.target == "/declared") return HttpServer::Reply(200, std::string(5000, 'd'));
    if (q.target == "/exact") return HttpServer::Reply(200, std::string(4096, 'e'));
    if (q.target == "/chunked-over") return HttpReply{chunked(10, 1000)};
    if (q.target == "/chunked-under") return HttpReply{chunked(4, 1000)};
    if (q.target == "/absurd") return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx", true};
    if (q.method == "HEAD") return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"};
    if (q.target == "/not-modified") return HttpReply{"HTTP/1.1 304 Not Modified\r\nContent-Length: 5000\r\n\r\n"};
    if (q.target == "/redirect") return HttpServer::Reply(302, std::string(10000, 'r'), "Location: /exact\r\n");
    if (q.target == "/error") return HttpServer::Reply(500, std::string(5000, 'x'));
    return HttpServer::Reply(200, std::string(5000, 'h'));  // HEAD gets the head alone
  });
  auto client = GenerateHttpClient(nullptr, 10s);
  struct Case {
    const char* path;
    std::string method;
    std::size_t want;  // bytes taken; npos: refused as too large
  } cases[] = {
      {"/declared", "GET", std::string::npos}, {"/exact", "GET", 4096},        {"/chunked-over", "GET", std::string::npos},
      {"/chunked-under", "GET", 4000},
      {"/redirect", "GET", 4096},              {"/error", "GET", std::string::npos}, {"/head", "HEAD", 0},
      {"/not-modified", "GET", 0},
  };
  for (bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (streamed ? " streamed" : " collected"));
      Request req;
      req.method = c.method;
      req.url = server.Url(c.path);
      req.maxBody = 4096;
      req.maxBodyName = "the reply";
      std::string sink;
      if (streamed)
        req.onBody = [&](std::string_view s) -> fg::Status {
          sink.append(s);
          return fg::Ok();
        };
      auto r = client->Do(req);
      if (c.want == std::string::npos) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(kBodyTooLarge)) << r.error().Message();
        EXPECT_EQ(r.error().Message(), "Get \"" + server.Url(c.path) + "\": the reply exceeds 4096 bytes");
        EXPECT_LE(sink.size(), 4096u);
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((streamed ? sink : r->body).size(), c.want);
    }
  }
  // A body declared too long is refused at its head: none of it reaches the sink.
  Request req;
  req.url = server.Url("/declared");
  req.maxBody = 10;
  int pieces = 0;
  req.onBody = [&](std::string_view) -> fg::Status {
    ++pieces;
    return fg::Ok();
  };
  ASSERT_FALSE(client->Do(req));
  EXPECT_EQ(pieces, 0);
  // A length past any number ends the request too, whoever notices first.
  Request absurd;
  absurd.url = server.Url("/absurd");
  absurd.maxBody = 4096;
  ASSERT_FALSE(client->Do(absurd));
  // DoLimited is the same cap under its own name.
  auto limited = DoLimited(*client, Request{.url = server.Url("/declared")}, 100, "credentials");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(kBodyTooLarge));
  EXPECT_TRUE(limited.error().Message().ends_with(": credentials exceeds 100 bytes")) << limited.error().Message();
}
