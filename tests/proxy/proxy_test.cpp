#include "proxy/proxy.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "proxy/testpeers.h"
#include "support/peer_text.h"
#include "support/secret_urls.h"

using namespace fg::proxy;
using namespace fg::testpeers;
using namespace std::chrono_literals;

namespace {

// A TLS exchange over an already connected socket: verifies the server against the CA and
// the expected name, sends one request and returns the whole reply.
std::string tlsGet(int fd, const std::string& caFile, const std::string& name) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) SSL_set1_host(ssl, name.c_str());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  } else {
    out = "handshake failed";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// An HTTP proxy stand-in that records the CONNECT request it gets and answers with reply.
class CapturingProxy {
 public:
  explicit CapturingProxy(std::string reply) : reply_(std::move(reply)), fd_(ListenLoopback()) {
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char ch;
      while (req.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) req.push_back(ch);
      {
        std::lock_guard l(mu_);
        request_ = req;
      }
      send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      char sink[64];
      while (recv(c, sink, sizeof sink, 0) > 0) {
      }
      close(c);
    });
  }
  ~CapturingProxy() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return PortOf(fd_); }
  std::string Request() {
    std::lock_guard l(mu_);
    return request_;
  }

 private:
  std::string reply_;
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

std::string url(const std::string& prefix, int port) { return prefix + "127.0.0.1:" + std::to_string(port); }

Pki& pki() {
  static Pki p;  // made once for the whole program
  return p;
}

// FromEnvironment's dialer reaches the server by a name only the proxy resolves, through
// tinyproxy.
void dialsThroughTheEnvironmentsProxy(const TlsServer& server, Tinyproxy& proxy) {
  const std::string target = std::string(kProxiedHost) + ":" + std::to_string(server.Port());
  auto d = FromEnvironment();
  ASSERT_TRUE(d) << d.error().Message();
  auto fd = (*d)->Dial(target, 10s);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_NE(tlsGet(fd->Get(), pki().caCert, kProxiedHost).find("HTTP/1.0 200 ok"), std::string::npos);
  fd->Reset();
  EXPECT_TRUE(proxy.Proc().WaitForOutput("CONNECT " + target));
}

}  // namespace

TEST(ProxyUrls, BrokenOnesAreRefusedWithoutQuotingThePassword) {
  for (const char* text : {"http://u:s3cretpw@", "http://u:s3cretpw@:8080", "http://u:s3cretpw@h:99999",
                           "http://u:s3cretpw@h:0", "http://u:s3cretpw@h:8x", "http://u:s3cretpw@[::1:80",
                           "http:////u:s3cretpw@h:1", "http://u:s3cretpw@[fe80::1%25eth0]:1"}) {
    auto d = FromURL(text, nullptr);
    ASSERT_FALSE(d) << text;
    EXPECT_TRUE(d.error().Message().starts_with("URL \"")) << d.error().Message();
    EXPECT_EQ(d.error().Message().find("s3cretpw"), std::string::npos) << d.error().Message();

    EnvGuard g({{"HTTPS_PROXY", text}});
    auto p = ProxyForRequest("https", "example.com", "443");
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(p.error().Message().starts_with("invalid proxy address \"")) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("s3cretpw"), std::string::npos) << p.error().Message();
  }
  // Without a scheme the text is shown too, masked the same way.
  const std::pair<const char*, const char*> schemeless[] = {
      {"u:s3cretpw@h:1", "URL \"xxxxx@h:1\": Unsupported number of slashes following scheme"},
      {"http//u:s3cretpw@h:1", "URL \"xxxxx@h:1\": Bad scheme"},
      // A scheme that opens with a digit reads as one, which no dialer serves.
      {"1http://u:s3cretpw@h:1", "proxy: unknown scheme: 1http"},
  };
  for (const auto& [text, want] : schemeless) {
    auto d = FromURL(text, nullptr);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().Message(), want);
    EXPECT_EQ(d.error().Message().find("s3cretpw"), std::string::npos) << d.error().Message();
  }
}

TEST(ProxyUrls, RedactedShowsEverythingButThePassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://u:pw@h:1/path", "http://u:xxxxx@h:1"},
      {"SOCKS5://u:@[::1]:1080", "socks5://u:xxxxx@[::1]:1080"},
      {"http://u@h", "http://u@h"},
      {"http://h:3128", "http://h:3128"},
      {"http://u%0D%0AFORGED%E2%80%AE:pw@h:1", "http://u\\r\\nFORGED\\u202e:xxxxx@h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(*fg::commons::ParseUrl(c.in)), c.out);
}

// A proxy setting that a user or the environment wrote reaches the errors that refuse it escaped,
// cut and still there, with its password masked.
TEST(ProxyUrls, AHostileSettingShowsEscapedAndCutInTheErrors) {
  const std::size_t bound = 2 * fg::commons::kMaxShownUrl + 512;
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    auto setting = [](const std::string& host) { return "http://u:s3cretpw@" + host + ":3128"; };
    auto d = DialerFor(EnvironmentProxy{"all_proxy", setting(h.text)});
    ASSERT_FALSE(d);
    // The environment cannot carry a NUL.
    std::string inEnv = h.text;
    std::erase(inEnv, '\0');
    EnvGuard g({{"HTTPS_PROXY", setting(inEnv).c_str()}});
    auto p = ProxyForRequest("https", "example.com", "443");
    ASSERT_FALSE(p);
    for (const auto& [e, text] : {std::pair{d.error(), h.text}, std::pair{p.error(), inEnv}}) {
      EXPECT_EQ(fg::testing::ErrorTextFault(e, bound, text), "");
      EXPECT_NE(e.Message().find("xxxxx@" + fg::testing::ShownHead(text)), std::string::npos)
          << e.Message().substr(0, 300);
      EXPECT_EQ(e.Message().find("s3cretpw"), std::string::npos);
    }
  }
}

// A proxy password shows in nothing that reads a proxy variable, whatever it holds, with a scheme
// or without: not in the request's proxy or its error, not in the all_proxy dialer's set-up, the
// line it is shown by, or a failed dial through it (nobody listens at the proxy's port).
TEST(ProxyUrls, APasswordShowsInNoErrorNorLineWhateverItHolds) {
  RegisterDialerType("http", newHTTPProxy);
  const std::string proxyAt = "@127.0.0.1:" + std::to_string(FreePort());
  for (const auto& p : fg::testing::SecretPasswords()) {
    for (const std::string& value : {"http://puser:" + p.password + proxyAt, "puser:" + p.password + proxyAt,
                                     "socks5://puser:" + p.password + proxyAt}) {
      SCOPED_TRACE(p.name + " in " + fg::commons::QuoteCut(value, 200, "setting"));
      for (const char* variable : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        SCOPED_TRACE(variable);
        EnvGuard g({{variable, value.c_str()}});
        const std::string scheme = std::string_view(variable).starts_with("HTTPS") ||
                                           std::string_view(variable).starts_with("https")
                                       ? "https"
                                       : "http";
        auto r = ProxyForRequest(scheme, "fg-target.example", "443");
        if (!r) {
          EXPECT_EQ(fg::testing::PasswordFault(r.error(), p.password), "");
          continue;
        }
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(fg::testing::PasswordFault(Redacted(**r), p.password), "");
      }
      for (const char* variable : {"all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        EnvGuard g({{variable, value.c_str()}});
        auto setup = SetUpFromEnvironment();
        ASSERT_TRUE(setup.proxy);
        EXPECT_EQ(fg::testing::PasswordFault(setup.proxy->Shown(), p.password), "");
        if (setup.problem) {
          EXPECT_EQ(fg::testing::PasswordFault(*setup.problem, p.password), "");
        }
        auto d = FromEnvironment();
        if (!d) {
          EXPECT_EQ(fg::testing::PasswordFault(d.error(), p.password), "");
          continue;
        }
        auto fd = (*d)->Dial("fg-target.example:443", 10s);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fg::testing::PasswordFault(fd.error(), p.password), "");
      }
    }
  }
}

TEST(NoProxy, MatchesHostsDomainsAddressesAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool bypass;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {"", "example.com", "443", false},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {" Example.COM. ", "API.example.com.", "443", true},
      {"localhost, 127.0.0.1", "127.0.0.1", "80", true},
      {"localhost,10.0.0.1", "10.0.0.2", "80", false},
      {"10.0.0.0/8", "10.20.30.40", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/25", "192.168.1.127", "80", true},
      {"192.168.1.0/25", "192.168.1.128", "80", false},
      {"fd00::/8", "fd12::1", "80", true},
      {"fd00::1", "fd00::1", "80", true},
      {"[fd00::1]:8080", "fd00::1", "80", false},
      {"[fd00::1]:8080", "fd00::1", "8080", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"1.2.3.4:80", "1.2.3.4", "80", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoProxy(c.list).Bypass(c.host, c.port), c.bypass) << "[" << c.list << "] " << c.host << ":" << c.port;
}

TEST(NoProxy, LoopbackHostsAreAlwaysExemptAndNothingElseIs) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"127.1", true},  // the resolver's short form of 127.0.0.1
      {"0x7f000001", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"localhost.example", false},
      {"notlocalhost", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::2", false},
      {"::ffff:192.0.2.1", false},
      {"fg-target.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    for (const char* list : {"", "example.com", "10.0.0.0/8"})
      EXPECT_EQ(NoProxy(list).Bypass(c.host, "443"), c.loopback) << "[" << list << "] " << c.host;

    // With every proxy variable set and no exceptions: loopback goes direct, the rest does not.
    EnvGuard g({{"HTTPS_PROXY", "http://proxy.example:3128"}, {"HTTP_PROXY", "http://proxy.example:3128"}});
    for (const char* scheme : {"http", "https"}) {
      auto p = ProxyForRequest(scheme, c.host, "443");
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(!p->has_value(), c.loopback) << scheme << " " << c.host;
    }
  }
}

TEST(ProxyUrls, WithoutASchemeTheyNameAnHttpProxy) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"u:p@10.0.0.1:3128", "http://u:p@10.0.0.1:3128"},
      {"[fd00::1]:3128", "http://[fd00::1]:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"socks5://proxy.example", "socks5://proxy.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDefaultScheme(c.in), c.out) << c.in;
}

TEST(ProxyForRequest, TakesTheVariableOfTheSchemeAndItsExceptions) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    const char* host;
    std::optional<std::string> want;  // redacted proxy URL
  } cases[] = {
      {{{"HTTPS_PROXY", "http://u:p@proxy:3128"}}, "https", "h", "http://u:xxxxx@proxy:3128"},
      {{{"https_proxy", "proxy:3128"}}, "https", "h", "http://proxy:3128"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https", "h", "http://upper:1"},
      {{{"HTTP_PROXY", "http://proxy:1"}}, "https", "h", std::nullopt},
      {{{"HTTP_PROXY", "socks5://s:1080"}}, "http", "h", "socks5://s:1080"},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "h"}}, "https", "h", std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", "*.example"}}, "https", "a.example", std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", "other"}}, "https", "h", "http://proxy:1"},
      {{}, "https", "h", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard g({});
    for (auto [n, v] : c.env) setenv(n, v, 1);
    auto p = ProxyForRequest(c.scheme, c.host, "443");
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(p->has_value(), c.want.has_value()) << c.scheme << " " << c.host;
    if (c.want) {
      EXPECT_EQ(Redacted(**p), *c.want);
    }
  }
  EnvGuard g({{"HTTPS_PROXY", "ftp://u:s3cretpw@proxy:21"}});
  auto bad = ProxyForRequest("https", "h", "443");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid proxy address \"ftp://u:xxxxx@proxy:21\": unsupported proxy scheme ftp");
}

TEST(HttpConnect, SendsBasicAuthenticationOnlyForANonEmptyUser) {
  struct Case {
    const char* userinfo;
    std::optional<std::string> auth;
  } cases[] = {
      {"", std::nullopt},
      {"user:pass@", "Basic dXNlcjpwYXNz"},
      {"user@", "Basic dXNlcjo="},  // no password: an empty one
      {":pass@", std::nullopt},
      {"us%3Ar:p%40ss@", "Basic dXM6cjpwQHNz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    CapturingProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
    auto u = fg::commons::ParseUrl(url(std::string("http://") + c.userinfo, proxy.Port()));
    ASSERT_TRUE(u);
    auto d = newHTTPProxy(*u, nullptr);
    ASSERT_TRUE(d);
    auto fd = (*d)->Dial("target.example:8883", 5s);
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_EQ(fcntl(fd->Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC);
    fd->Reset();
    std::string want = "CONNECT target.example:8883 HTTP/1.1\r\nHost: target.example:8883\r\n";
    if (c.auth) want += "Proxy-Authorization: " + *c.auth + "\r\n";
    want += "\r\n";
    EXPECT_EQ(proxy.Request(), want);
  }
}

TEST(HttpConnect, RefusalNamesTheStatusButNotThePassword) {
  CapturingProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto u = fg::commons::ParseUrl(url("http://user:s3cretpw@", proxy.Port()));
  auto fd = (*newHTTPProxy(*u, nullptr))->Dial("target.example:443", 5s);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "proxy: CONNECT target.example:443 via 127.0.0.1:" + std::to_string(proxy.Port()) +
                                      ": proxy refused the tunnel: 407 Proxy Authentication Required");
  EXPECT_EQ(fd.error().Payload(kErrProxyStatus), "407");
}

// A refusal names the status with the standard reason, never the proxy's own: that may repeat
// the credentials it was sent, or be any text at all.
TEST(HttpConnect, ARefusalNamesTheStatusNeverTheProxysReason) {
  std::vector<std::pair<std::string, std::string>> reasons = {
      {"407", "Denied for pxa:s3cretpw (Basic cHhhOnMzY3JldHB3)"},
      {"499", "s3cretpw"},  // a status the table names not: its number alone
  };
  for (const auto& h : fg::testing::HostileTexts()) {
    // What a status line carries: no CR, within the bound on the reply's head.
    std::string reason = h.text.substr(0, 8 << 10);
    std::erase(reason, '\r');
    reasons.emplace_back("403", reason + " s3cretpw");
  }
  const std::map<std::string, std::string> shown = {
      {"403", "403 Forbidden"}, {"407", "407 Proxy Authentication Required"}, {"499", "499"}};
  for (const auto& [status, reason] : reasons) {
    SCOPED_TRACE(fg::commons::QuoteCut(reason, 100, "reason"));
    CapturingProxy proxy("HTTP/1.1 " + status + " " + reason + "\r\nContent-Length: 0\r\n\r\n");
    auto u = fg::commons::ParseUrl(url("http://pxa:s3cretpw@", proxy.Port()));
    auto fd = (*newHTTPProxy(*u, nullptr))->Dial("target.example:443", 5s);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Payload(kErrProxyStatus), status);
    EXPECT_EQ(fd.error().Message(), "proxy: CONNECT target.example:443 via 127.0.0.1:" +
                                        std::to_string(proxy.Port()) +
                                        ": proxy refused the tunnel: " + shown.at(status));
  }
}

TEST(HttpConnect, ThroughTinyproxyWithBasicAuthentication) {
  TlsServer server(pki(), false);
  Tinyproxy proxy("fguser", "s3cret-Pw.9");
  auto good = fg::commons::ParseUrl(url("http://fguser:s3cret-Pw.9@", proxy.Port()));
  auto fd = (*newHTTPProxy(*good, nullptr))->Dial("127.0.0.1:" + std::to_string(server.Port()), 10s);
  ASSERT_TRUE(fd) << fd.error().Message();
  std::string reply = tlsGet(fd->Get(), pki().caCert, "127.0.0.1");
  fd->Reset();
  EXPECT_NE(reply.find("HTTP/1.0 200 ok"), std::string::npos) << reply;
  EXPECT_TRUE(proxy.Proc().WaitForOutput("CONNECT 127.0.0.1:" + std::to_string(server.Port())));

  for (const char* wrong : {"http://fguser:wr0ngpw@", "http://"}) {
    auto bad = fg::commons::ParseUrl(url(wrong, proxy.Port()));
    auto refused = (*newHTTPProxy(*bad, nullptr))->Dial("127.0.0.1:" + std::to_string(server.Port()), 10s);
    ASSERT_FALSE(refused) << wrong;
    auto status = refused.error().Payload(kErrProxyStatus);
    EXPECT_TRUE(status == "401" || status == "407") << refused.error().Message();
    EXPECT_EQ(refused.error().Message().find("wr0ngpw"), std::string::npos);
  }
}

// The all_proxy dialer, of an HTTP or a SOCKS5 proxy, sends the user name and password the
// setting means, percent-escapes decoded once, to a proxy that checks them; none for an empty
// user name. A refusal names neither the password nor the proxy's reason that repeats it.
TEST(FromEnvironment, TheDialerSendsTheCredentialsTheSettingMeans) {
  RegisterDialerType("http", newHTTPProxy);
  TlsServer server(pki(), false);
  const std::string target = std::string(kProxiedHost) + ":" + std::to_string(server.Port());
  std::vector<CredentialCase> cases = CredentialCases();
  cases.push_back({"fguser:wr0ng%2541@", "fguser", "wr0ng", "fguser:wr0ng%41", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    CredentialProxy http(c.user, c.password);
    Socks5Server socks(std::pair{c.user, c.password});
    for (const std::string& setting : {url("http://" + c.userinfo, http.Port()), url("socks5://" + c.userinfo, socks.Port())}) {
      SCOPED_TRACE(setting);
      EnvGuard g({{"all_proxy", setting.c_str()}});
      auto d = FromEnvironment();
      ASSERT_TRUE(d) << d.error().Message();
      auto fd = (*d)->Dial(target, 10s);
      if (c.reaches) {
        ASSERT_TRUE(fd) << fd.error().Message();
        EXPECT_NE(tlsGet(fd->Get(), pki().caCert, kProxiedHost).find("HTTP/1.0 200 ok"), std::string::npos);
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fg::testing::PasswordFault(fd.error(), "s3cretpw wr0ng"), "");
      }
    }
    ASSERT_EQ(http.Seen().size(), 1u);
    EXPECT_EQ(http.Seen()[0], c.sent);
    const auto seen = socks.SeenList();
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<int> offered = c.sent ? std::vector<int>{0, 2} : std::vector<int>{0};
    EXPECT_EQ(seen[0].methods, offered);
    if (c.sent) {
      EXPECT_EQ(seen[0].user + ":" + seen[0].password, *c.sent);
    }
  }
}

// Random proxy settings with unescaped passwords (a fixed seed, so a failure comes back): no
// piece of a password that a setting carries shows in its line, nor in the errors that refuse it.
TEST(ProxyUrls, RandomSettingsShowNoPieceOfTheirPassword) {
  fg::testing::RandomUrls urls(1812);
  for (int i = 0; i < 20000; ++i) {
    const auto r = urls.Next();
    if (!fg::testing::CarriesPassword(WithDefaultScheme(r.text), r.password, r.host)) continue;
    SCOPED_TRACE(fg::commons::QuoteCut(r.text, 300, "setting"));
    ASSERT_EQ(fg::testing::PasswordFault(RedactedSetting(r.text), r.password), "");
    if (auto d = FromURL(WithDefaultScheme(r.text), nullptr); !d) {
      ASSERT_EQ(fg::testing::PasswordFault(d.error(), r.password), "");
    }
    EnvGuard g({{"HTTPS_PROXY", r.text.c_str()}});
    if (auto p = ProxyForRequest("https", "fg-target.example", "443"); !p) {
      ASSERT_EQ(fg::testing::PasswordFault(p.error(), r.password), "");
    } else {
      ASSERT_EQ(fg::testing::PasswordFault(Redacted(**p), r.password), "");
    }
  }
}

TEST(Socks5, ReachesATlsServerByNameWithUserPasswordAuthentication) {
  TlsServer server(pki(), false);
  Socks5Server socks(std::pair<std::string, std::string>{"fguser", "p@ss:w/rd"});
  auto d = FromURL(url("socks5://fguser:p%40ss%3Aw%2Frd@", socks.Port()), nullptr);
  ASSERT_TRUE(d) << d.error().Message();
  auto fd = (*d)->Dial("fg-target.test:" + std::to_string(server.Port()), 10s);
  ASSERT_TRUE(fd) << fd.error().Message();
  std::string reply = tlsGet(fd->Get(), pki().caCert, "fg-target.test");
  fd->Reset();
  EXPECT_NE(reply.find("HTTP/1.0 200 ok"), std::string::npos) << reply;
  auto seen = socks.SeenList();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].methods, (std::vector<int>{0, 2}));
  EXPECT_EQ(seen[0].user, "fguser");
  EXPECT_EQ(seen[0].password, "p@ss:w/rd");
  EXPECT_EQ(seen[0].addressType, 3);  // the name, resolved by the proxy
  EXPECT_EQ(seen[0].target, "fg-target.test:" + std::to_string(server.Port()));
}

TEST(Socks5, WithoutAuthenticationAndWithAddresses) {
  TlsServer server(pki(), false);
  Socks5Server socks;
  auto d = SOCKS5("127.0.0.1:" + std::to_string(socks.Port()), std::nullopt, nullptr);
  auto fd = d->Dial("127.0.0.1:" + std::to_string(server.Port()), 10s);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_NE(tlsGet(fd->Get(), pki().caCert, "127.0.0.1").find("HTTP/1.0 200 ok"), std::string::npos);
  fd->Reset();
  auto seen = socks.SeenList();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].methods, (std::vector<int>{0}));
  EXPECT_EQ(seen[0].addressType, 1);
}

TEST(Socks5, FailuresAreNamedWithoutThePassword) {
  Socks5Server socks(std::pair<std::string, std::string>{"fguser", "right"});
  const std::string proxyAddr = "127.0.0.1:" + std::to_string(socks.Port());
  struct Case {
    std::optional<SocksAuth> auth;
    std::string target;
    std::string reason;
  } cases[] = {
      {SocksAuth{"fguser", "s3cretpw"}, "127.0.0.1:1", "username/password authentication failed"},
      {std::nullopt, "127.0.0.1:1", "no acceptable authentication methods"},
      {SocksAuth{"fguser", "right"}, "127.0.0.1:" + std::to_string(FreePort()), "connection refused"},
  };
  for (const auto& c : cases) {
    auto fd = SOCKS5(proxyAddr, c.auth, nullptr)->Dial(c.target, 5s);
    ASSERT_FALSE(fd) << c.reason;
    EXPECT_EQ(fd.error().Message(), "socks connect tcp " + proxyAddr + "->" + c.target + ": " + c.reason);
    EXPECT_EQ(fd.error().Message().find("s3cretpw"), std::string::npos);
  }
}

TEST(FromEnvironment, AllProxyWithNoProxyExceptions) {
  TlsServer server(pki(), false);
  Socks5Server socks;
  const std::string port = std::to_string(server.Port());
  const std::string all = url("socks5://", socks.Port());
  struct Case {
    const char* noProxy;
    std::string target;
    size_t throughProxy;
  } cases[] = {
      {nullptr, std::string(kProxiedHost) + ":" + port, 1},
      {"example.com", std::string(kProxiedHost) + ":" + port, 1},
      {"localhost,127.0.0.1", "127.0.0.1:" + port, 0},
      {"127.0.0.0/8", "127.0.0.1:" + port, 0},
      // Loopback never goes through the proxy, listed or not.
      {nullptr, "127.0.0.1:" + port, 0},
      {"example.com", "localhost:" + port, 0},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy ? c.noProxy : "<unset>") + " " + c.target);
    EnvGuard g({{"all_proxy", all.c_str()}, {"no_proxy", c.noProxy}});
    auto d = FromEnvironment();
    ASSERT_TRUE(d) << d.error().Message();
    auto fd = (*d)->Dial(c.target, 10s);
    ASSERT_TRUE(fd) << fd.error().Message();
    const std::string name = c.target.substr(0, c.target.rfind(':'));
    EXPECT_NE(tlsGet(fd->Get(), pki().caCert, name).find("HTTP/1.0 200 ok"), std::string::npos);
    fd->Reset();
    size_t now = socks.SeenList().size();
    EXPECT_EQ(now - before, c.throughProxy);
    before = now;
  }
}

TEST(FromEnvironment, AllProxyWithoutASchemeIsAnHttpProxy) {
  TlsServer server(pki(), false);
  Tinyproxy proxy("fguser", "pw");
  RegisterDialerType("http", newHTTPProxy);
  const std::string all = "fguser:pw@127.0.0.1:" + std::to_string(proxy.Port());
  EnvGuard g({{"all_proxy", all.c_str()}});
  dialsThroughTheEnvironmentsProxy(server, proxy);
}

// The proxy the components name in their log lines is the one dialled: all_proxy wins over
// ALL_PROXY, which serves only when all_proxy is unset or empty.
TEST(FromEnvironment, TheProxyShownIsTheProxyDialled) {
  struct Case {
    const char* lower;
    const char* upper;
    std::optional<std::string> variable;  // none: no proxy
    const char* shown;
  } cases[] = {
      {nullptr, nullptr, std::nullopt, ""},
      {"", "", std::nullopt, ""},
      {"http://u:pw@lower:1", "http://upper:2", "all_proxy", "http://u:xxxxx@lower:1"},
      {nullptr, "upper:2", "ALL_PROXY", "http://upper:2"},
      {"", "socks5://upper:2", "ALL_PROXY", "socks5://upper:2"},
      {"lower:1", nullptr, "all_proxy", "http://lower:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lower ? c.lower : "<unset>") + " / " + (c.upper ? c.upper : "<unset>"));
    EnvGuard g({{"all_proxy", c.lower}, {"ALL_PROXY", c.upper}});
    auto p = AllProxyFromEnvironment();
    ASSERT_EQ(p.has_value(), c.variable.has_value());
    if (p) {
      EXPECT_EQ(p->variable, *c.variable);
      EXPECT_EQ(p->Shown(), c.shown);
    }
  }

  // Both set, to different proxies: the connection goes through all_proxy's, the one shown.
  TlsServer server(pki(), false);
  Tinyproxy proxy("fguser", "pw");
  const std::string refused = url("http://fguser:pw@", FreePort());
  const std::string lower = url("http://fguser:pw@", proxy.Port());
  EnvGuard g({{"all_proxy", lower.c_str()}, {"ALL_PROXY", refused.c_str()}});
  auto setup = SetUpFromEnvironment();
  ASSERT_TRUE(setup.proxy);
  EXPECT_EQ(setup.proxy->variable, "all_proxy");
  EXPECT_FALSE(setup.problem) << setup.problem->Message();
  dialsThroughTheEnvironmentsProxy(server, proxy);
}

// A proxy URL that cannot be used is an error that names the variable and the reason, never the
// password, and nothing is dialled around it, not even a target a proxy would leave alone.
// A proxy that refuses connections fails the dial the same way.
TEST(FromEnvironment, AnUnusableOrRefusingProxyIsAnErrorNeverADirectConnection) {
  TlsServer server(pki(), false);
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  RegisterDialerType("http", newHTTPProxy);
  struct Case {
    const char* value;
    const char* reason;  // after "proxy URL in all_proxy cannot be used: "
  } cases[] = {
      {"ftp://u:s3cretpw@127.0.0.1:21", "proxy: unknown scheme: ftp"},
      {"https://u:s3cretpw@127.0.0.1:3128", "proxy: unknown scheme: https"},
      {"http://u:s3cretpw@:3128", "URL \"http://xxxxx@:3128\": No host part in the URL"},
      {"u:s3cretpw@", "URL \"http://xxxxx@\": No host part in the URL"},
      {"http://u:s3cretpw@h:99999",
       "URL \"http://xxxxx@h:99999\": Port number was not a decimal number between 0 and 65535"},
      {"http://u:s3cretpw@pro xy:31 28", nullptr},
      {"http://u:s3cretpw@[::1", nullptr},
      {"::::", "URL \"http://::::\": Port number was not a decimal number between 0 and 65535"},
      {"http://u:s3cretpw@127.0.0.1%00:3128", "URL \"http://xxxxx@127.0.0.1%00:3128\": Bad hostname"},
      {"http://u:s3cretpw@[fe80::1%25eth0]:3128", "URL \"http://u:xxxxx@[fe80::1%25eth0]:3128\": invalid host"},
      {"http://u%00:s3cretpw@127.0.0.1:3128",
       "URL \"http://u%00:xxxxx@127.0.0.1:3128\": the user name or password holds a control byte"},
      {"http://u:s3cretpw%0A@127.0.0.1:3128",
       "URL \"http://u:xxxxx@127.0.0.1:3128\": the user name or password holds a control byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard g({{"all_proxy", c.value}});
    auto d = FromEnvironment();
    ASSERT_FALSE(d) << "dials " << target << " directly";
    EXPECT_TRUE(d.error().Message().starts_with("proxy URL in all_proxy cannot be used: ")) << d.error().Message();
    if (c.reason) {
      EXPECT_EQ(d.error().Message(), std::string("proxy URL in all_proxy cannot be used: ") + c.reason);
    }
    EXPECT_EQ(d.error().Message().find("s3cretpw"), std::string::npos) << d.error().Message();
    auto setup = SetUpFromEnvironment();
    ASSERT_TRUE(setup.proxy);
    ASSERT_TRUE(setup.problem);
    EXPECT_EQ(setup.problem->Message(), d.error().Message());
    EXPECT_EQ(setup.proxy->Shown().find("s3cretpw"), std::string::npos);
  }

  const int closed = FreePort();
  const std::string refusing = url("http://u:s3cretpw@", closed);
  EnvGuard g({{"all_proxy", refusing.c_str()}});
  auto d = FromEnvironment();
  ASSERT_TRUE(d) << d.error().Message();
  auto fd = (*d)->Dial(std::string(kProxiedHost) + ":" + std::to_string(server.Port()), 10s);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Is(kErrProxy)) << fd.error().Message();
  EXPECT_NE(fd.error().Message().find("via 127.0.0.1:" + std::to_string(closed)), std::string::npos)
      << fd.error().Message();
  EXPECT_EQ(fd.error().Message().find("s3cretpw"), std::string::npos) << fd.error().Message();
}

TEST(Registry, HttpSchemeOnceRegisteredAndUnknownSchemes) {
  auto unknown = FromURL("fgnone://u:s3cretpw@127.0.0.1:1", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "proxy: unknown scheme: fgnone");

  TlsServer server(pki(), false);
  Tinyproxy proxy("fguser", "pw");
  RegisterDialerType("http", newHTTPProxy);
  EnvGuard g({{"ALL_PROXY", url("http://fguser:pw@", proxy.Port()).c_str()}});
  dialsThroughTheEnvironmentsProxy(server, proxy);
}

TEST(Dialers, EndAtTheirTimeLimit) {
  SilentListener silent;
  FullListener full;
  const std::string silentAddr = "127.0.0.1:" + std::to_string(silent.Port());
  struct Case {
    const char* what;
    std::shared_ptr<const Dialer> dialer;
    std::string address;
  } cases[] = {
      {"CONNECT never answered", *newHTTPProxy(*fg::commons::ParseUrl("http://" + silentAddr), nullptr), "example.com:443"},
      {"SOCKS5 never answered", SOCKS5(silentAddr, std::nullopt, nullptr), "example.com:443"},
      {"TCP handshake never completed", Direct(), "127.0.0.1:" + std::to_string(full.Port())},
  };
  for (const auto& c : cases) {
    auto fd = c.dialer->Dial(c.address, 1s);
    ASSERT_FALSE(fd) << c.what;
    EXPECT_TRUE(fd.error().Is(fg::commons::kErrTimeout)) << c.what << ": " << fd.error().Message();
  }
}

TEST(Dialers, DirectReportsRefusedConnectionsAndBadAddresses) {
  int port = FreePort();
  auto fd = Direct()->Dial("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  auto bad = Direct()->Dial("no-port-here", 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address no-port-here: missing port in address");
}
