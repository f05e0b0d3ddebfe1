#include "commons/url.h"

#include <string>

#include <gtest/gtest.h>

#include "support/peer_text.h"
#include "support/secret_urls.h"

namespace fg::commons {
namespace {

TEST(Url, MaskUrlPasswordHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@proxy.local:3128", "http://user:xxxxx@proxy.local:3128"},
      {"https://user:secret@proxy.local/path?q=1#frag", "https://user:xxxxx@proxy.local/path?q=1#frag"},
      {"socks5://user:p%40ss@[::1]:1080", "socks5://user:xxxxx@[::1]:1080"},
      {"http://user:@proxy", "http://user:xxxxx@proxy"},
      {"http://user:pa:ss@proxy", "http://user:xxxxx@proxy"},
      {"http://user:p@ss@proxy", "http://user:xxxxx@proxy"},  // the last "@" ends the user part
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      // A text that parses shows as it reads: an "@" after the host is in its path, and the host
      // shown is the host a request goes to.
      {"http://proxy/a:b@c", "http://proxy/a:b@c"},
      {"https://u:p@host-a/x@127.0.0.1:35195/none", "https://u:xxxxx@host-a/x@127.0.0.1:35195/none"},
      // A password may hold an unescaped "/", "?" or "#": where the text then does not parse,
      // nothing of it up to its last "@" shows, the name neither, whatever follows that "@".
      {"http://user:PRO/XYPW1@127.0.0.1:9102", "http://xxxxx@127.0.0.1:9102"},
      {"http://pu:SECRa@SECRb/TAIL@127.0.0.1:3128\r", "http://xxxxx@127.0.0.1:3128\r"},
      {"http://pu:SECRa@SECRb/TAIL@127.0.0.1:3128 ", "http://xxxxx@127.0.0.1:3128 "},
      // This one parses: the host shown, where a request goes, is a piece of the password.
      {"http://pu:SECRa@SECRb/TAIL@127.0.0.1:31z8", "http://pu:xxxxx@SECRb/TAIL@127.0.0.1:31z8"},
      {"http://pu@SECRb:8x", "http://xxxxx@SECRb:8x"},
      {"http://user:S3C#RET?PW@127.0.0.1:9101/x?q=1", "http://xxxxx@127.0.0.1:9101/x?q=1"},
      {"http://user:p/w@[fe80::1%25eth0]:80/", "http://xxxxx@[fe80::1%25eth0]:80/"},
      {"http://us er:pw@proxy", "http://xxxxx@proxy"},  // a byte a user part cannot carry
      {"https://u:pw@reg.local/v2/img@sha256:ab12", "https://u:xxxxx@reg.local/v2/img@sha256:ab12"},
      // No ":" before the "@": no password in any reading.
      {"https://host.local/path?mail=a@b.local", "https://host.local/path?mail=a@b.local"},
      {"user:secret@proxy:3128", "xxxxx@proxy:3128"},    // no scheme: a proxy setting as users write it
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlPassword(in), want) << in;
}

// Whatever a password holds, and whether or not the text parses, no piece of it shows through
// the mask, the two ways of showing a URL or a parse error; what follows the user part still
// shows. A password that makes the text read as another host and port (digits, then a "/") is
// none: that text shows as it reads.
TEST(Url, NoPasswordShowsWhateverItHolds) {
  struct Form {
    std::string before, after;
    std::string host;                    // the host after the password
    std::string shownParsed, shownNot;  // what must still show after the mask
    std::string scheme;                 // what shows before it whether or not the text parses
  } forms[] = {
      {"http://user:", "@127.0.0.1:9101/x", "127.0.0.1", "@127.0.0.1:9101/x", "@127.0.0.1:9101/x", "http://"},
      {"https://user:", "@host.local/a/b?X-Sig=1#f", "host.local", "@host.local/a/b?X-Sig=1#f",
       "@host.local/a/b?X-Sig=1#f", "https://"},
      {"socks5://user:", "@[::1]:1080", "::1", "@[::1]:1080", "@[::1]:1080", "socks5://"},
      {"user:", "@127.0.0.1:9102", "127.0.0.1", "@127.0.0.1:9102", "@127.0.0.1:9102", ""},  // no scheme
      {"http://user:", "@127.0.0.1:9101/x@y", "127.0.0.1", "@127.0.0.1:9101/x@y", "@y", "http://"},
  };
  for (const auto& p : testing::SecretPasswords()) {
    for (const auto& f : forms) {
      const std::string url = f.before + p.password + f.after;
      SCOPED_TRACE(p.name + " in " + QuoteCut(url, 200, "URL"));
      const std::string masked = MaskUrlPassword(url);
      const auto parsed = ParseUrl(url);
      if (!testing::CarriesPassword(url, p.password, f.host)) {
        auto shown = ParseUrl(masked);
        ASSERT_TRUE(shown) << masked;
        EXPECT_EQ(shown->HostPort(), parsed->HostPort());
        EXPECT_EQ(shown->path + "?" + shown->query, parsed->path + "?" + parsed->query);
        continue;
      }
      EXPECT_EQ(testing::PasswordFault(masked, p.password), "");
      EXPECT_EQ(testing::PasswordFault(QuoteUrl(url), p.password), "");
      EXPECT_EQ(testing::PasswordFault(ShownUrl(url), p.password), "");
      // The user name shows only where the text parses: then no password can run into it.
      EXPECT_TRUE(masked.starts_with(parsed ? f.before : f.scheme + "xxxxx")) << masked;
      EXPECT_TRUE(masked.ends_with("xxxxx" + (parsed ? f.shownParsed : f.shownNot))) << masked;
      if (!parsed) {
        EXPECT_EQ(testing::PasswordFault(parsed.error(), p.password), "");
      }
    }
  }
}

// Random URLs with unescaped passwords (a fixed seed, so a failure comes back): a text that does
// not parse shows nothing between its scheme and its last "@"; one that parses shows as it reads,
// its password masked, so that the masked text reads as the same URL and no piece of the
// password it carries shows.
TEST(Url, RandomUrlsShowNoPasswordTheyCarry) {
  testing::RandomUrls urls(20261218);
  for (int i = 0; i < 40000; ++i) {
    const auto r = urls.Next();
    SCOPED_TRACE(QuoteCut(r.text, 300, "URL"));
    const std::string masked = MaskUrlPassword(r.text);
    const auto parsed = ParseUrl(r.text);
    if (!parsed) {
      const size_t at = r.text.rfind('@');
      ASSERT_TRUE(masked.ends_with("xxxxx" + r.text.substr(at))) << Quote(masked);
      // Before the mask: the scheme alone, or nothing.
      const std::string before = masked.substr(0, masked.size() - 5 - (r.text.size() - at));
      ASSERT_TRUE(r.text.starts_with(before) && (before.empty() || before.ends_with("://"))) << Quote(masked);
      ASSERT_EQ(testing::PasswordFault(masked, r.password), "");
      ASSERT_EQ(testing::PasswordFault(QuoteUrl(r.text), r.password), "");
      ASSERT_EQ(testing::PasswordFault(parsed.error(), r.password), "");
      continue;
    }
    auto shown = ParseUrl(masked);
    ASSERT_TRUE(shown) << Quote(masked);
    EXPECT_EQ(shown->scheme, parsed->scheme);
    EXPECT_EQ(shown->user, parsed->user);
    EXPECT_EQ(shown->hasPassword, parsed->hasPassword);
    if (parsed->hasPassword) {
      EXPECT_EQ(shown->password, "xxxxx");
    }
    ASSERT_EQ(shown->HostPort(), parsed->HostPort()) << Quote(masked);
    EXPECT_EQ(shown->path, parsed->path);
    EXPECT_EQ(shown->query, parsed->query);
    EXPECT_EQ(shown->fragment, parsed->fragment);
    ASSERT_EQ(testing::PasswordFault(masked, parsed->password), "");
    if (testing::CarriesPassword(r.text, r.password, r.host)) {
      ASSERT_EQ(testing::PasswordFault(masked, r.password), "");
      ASSERT_EQ(testing::PasswordFault(QuoteUrl(r.text), r.password), "");
    }
  }
}

TEST(Url, ParsesTheParts) {
  auto u = ParseUrl("HTTP://us%40er:p%3Ass@proxy.local:3128/some/path?q=1&r=2#frag");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "proxy.local");
  EXPECT_EQ(u->port, "3128");
  EXPECT_EQ(u->path, "/some/path");
  EXPECT_EQ(u->query, "q=1&r=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->HostPort(), "proxy.local:3128");

  auto v6 = ParseUrl("http://[::1]:8080");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "8080");
  EXPECT_EQ(v6->HostPort(), "[::1]:8080");
  EXPECT_FALSE(v6->hasUser);

  auto bare = ParseUrl("http://user@proxy");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->user, "user");
  EXPECT_FALSE(bare->hasPassword);
  EXPECT_EQ(bare->port, "");
  EXPECT_EQ(bare->path, "");
  EXPECT_EQ(bare->HostPort(), "proxy");

  auto emptyPassword = ParseUrl("http://user:@proxy:");
  ASSERT_TRUE(emptyPassword.has_value());
  EXPECT_TRUE(emptyPassword->hasPassword);
  EXPECT_EQ(emptyPassword->password, "");
  EXPECT_EQ(emptyPassword->port, "");

  auto sock = ParseUrl("unix:///var/run/x.sock");
  ASSERT_TRUE(sock.has_value());
  EXPECT_EQ(sock->host, "");
  EXPECT_EQ(sock->path, "/var/run/x.sock");
}

TEST(Url, ErrorsNeverShowThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxy:3128", R"(URL "proxy:3128": no scheme)"},
      {"://host", R"(URL "://host": no scheme)"},
      {"1http://host", R"(URL "1http://host": no scheme)"},
      {"http://host:abc", R"(URL "http://host:abc": the port is not a number)"},
      {"http://[::1]x", R"(URL "http://[::1]x": the port is not a number)"},
      {"http://[::1", R"(URL "http://[::1": missing ']' in host)"},
      {"http://u:s%zzecret@host", R"(URL "http://xxxxx@host": malformed %-escape)"},
      {"http://u:secret%4@host", R"(URL "http://xxxxx@host": malformed %-escape)"},
      {"http://u:sec ret@host", R"(URL "http://xxxxx@host": invalid userinfo)"},
      {"http://ho st", R"(URL "http://ho st": the host holds " ")"},
      {"http://host/a b", R"(URL "http://host/a b": the path, query or fragment holds " ")"},
      // A password with an unescaped "/" breaks the URL; the error still hides it.
      {"http://u:se/cret@host", R"(URL "http://xxxxx@host": the port is not a number)"},
      {"http://host/\n", R"(URL "http://host/\n": holds a control character)"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseUrl(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Message(), want) << in;
  }
}

// A setting or a peer chose the URL: its error shows it escaped and cut, whatever it holds, and
// still shows it.
TEST(Url, ErrorsShowAHostileURLEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    // In the port: a text with or without control bytes is refused there.
    auto u = ParseUrl("http://host:1" + h.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(testing::ErrorTextFault(u.error(), kMaxShownUrl + 256, h.text), "");
    EXPECT_NE(u.error().Message().find("http://host:1" + testing::ShownHead(h.text)), std::string::npos)
        << u.error().Message().substr(0, 300);
  }
  // A password stays masked before anything is escaped or cut.
  auto u = ParseUrl("http://u:s3cret\n" + std::string(10000, 'x') + "@host/");
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().Message().starts_with(R"(URL "http://xxxxx@host/": )")) << u.error().Message();
}

}  // namespace
}  // namespace fg::commons
