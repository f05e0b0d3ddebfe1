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
      // The first "@" ends the user part as the library reads it, which leaves a host holding an
      // "@": that does not parse.
      {"http://user:p@ss@proxy", "http://xxxxx@proxy"},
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
      // One to three slashes after the scheme read alike; four do not parse.
      {"http:///u:PASSWORD@127.0.0.1:8081/x", "http://u:xxxxx@127.0.0.1:8081/x"},
      {"https:/u:PASSWORD@127.0.0.1:8081/x", "https://u:xxxxx@127.0.0.1:8081/x"},
      {"http:////u:PASSWORD@127.0.0.1:8081/x", "http://xxxxx@127.0.0.1:8081/x"},
      // A doubled scheme reads as the host "http" with the rest as its path: shown so.
      {"http://http://u:PW@127.0.0.1:8081/x", "http://http//u:PW@127.0.0.1:8081/x"},
      // A port past 65535 or holding a letter, a malformed escape in a host, no host: no URL.
      {"https://user:99999#x@h", "https://xxxxx@h"},
      {"socks5://us%40er:PW14:#PWEND@", "socks5://xxxxx@"},
      {"http://u:pw@h:65536/", "http://xxxxx@h:65536/"},
      {"http://u:pw@/x", "http://xxxxx@/x"},
      // Read as the library reads it: the host decoded, the port without its leading zeros.
      {"http://u:pw@h%41:0080", "http://u:xxxxx@hA:80"},
      {"http://u:pw@[fe80::1%25eth0]:80/", "http://u:xxxxx@[fe80::1%25eth0]:80/"},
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

// Two generators built apart, over the texts users write and mistype: a text that does not parse
// (or reads with no host) shows nothing between its scheme and its last "@", so no piece of its
// password, in the mask, the two ways of showing a URL and the parse error; one that parses shows
// no piece of the password read, and its masked form reads as the same host and port.
TEST(Url, GeneratedTextsShowNoPasswordAndTheHostTheyRead) {
  testing::RandomUrls first(20261219);
  testing::UrlTexts second(20261220, {"127.0.0.1", "localhost", "[::1]", "proxy.local"}, "8081");
  int parsedCount = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string text, password;
    if (i % 2 == 0) {
      auto r = first.Next();
      text = r.text, password = r.password;
    } else {
      auto t = second.Next();
      text = t.text, password = t.password;
    }
    SCOPED_TRACE(QuoteCut(text, 300, "URL"));
    const auto parsed = ParseUrl(text);
    const std::string masked = MaskUrlPassword(text);
    if (!parsed) {
      ASSERT_EQ(masked, HideUserPart(text));
      ASSERT_EQ(testing::PasswordFault(masked, password), "");
      ASSERT_EQ(testing::PasswordFault(QuoteUrl(text), password), "");
      ASSERT_EQ(testing::PasswordFault(ShownUrl(text), password), "");
      ASSERT_EQ(testing::PasswordFault(parsed.error(), password), "");
      continue;
    }
    ++parsedCount;
    // What a request can go to: a host, and a port that is one.
    ASSERT_FALSE(parsed->host.empty());
    ASSERT_TRUE(parsed->port.empty() || (parsed->port.size() <= 5 && std::stoi(parsed->port) <= 65535)) << parsed->port;
    ASSERT_EQ(testing::PasswordFault(masked, parsed->password), "") << masked;
    auto shown = ParseUrl(masked);
    ASSERT_TRUE(shown) << Quote(masked);
    ASSERT_EQ(shown->HostPort(), parsed->HostPort()) << Quote(masked);
    if (parsed->hasPassword) {
      ASSERT_EQ(shown->password, "xxxxx");
    }
  }
  // Both kinds came up.
  EXPECT_GT(parsedCount, 300);
  EXPECT_LT(parsedCount, 5700);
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

  // Read as a request would go: three slashes are one, so the first step is the host.
  auto sock = ParseUrl("unix:///var/run/x.sock");
  ASSERT_TRUE(sock.has_value());
  EXPECT_EQ(sock->host, "var");
  EXPECT_EQ(sock->path, "/run/x.sock");

  auto zone = ParseUrl("http://[fe80::1%25eth0]:8080/");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->host, "fe80::1");
  EXPECT_EQ(zone->zone, "eth0");
  EXPECT_EQ(zone->HostPort(), "[fe80::1%25eth0]:8080");
  EXPECT_EQ(zone->path, "/");
}

// The reason is the library's, which quotes nothing of the text.
TEST(Url, ErrorsNeverShowThePassword) {
  const std::string port = "Port number was not a decimal number between 0 and 65535";
  const std::pair<std::string, std::string> cases[] = {
      {"proxy:3128", R"(URL "proxy:3128": Unsupported number of slashes following scheme)"},
      {"://host", R"(URL "://host": Bad scheme)"},
      {"http://host:abc", R"(URL "http://host:abc": )" + port},
      {"http://[::1]x", R"(URL "http://[::1]x": )" + port},
      {"http://u:secret@h:65536", R"(URL "http://xxxxx@h:65536": )" + port},
      {"http://[::1", R"(URL "http://[::1": Bad IPv6 address)"},
      {"http://u:sec ret@host", R"(URL "http://xxxxx@host": Bad password)"},
      {"http://ho st", R"(URL "http://ho st": Bad hostname)"},
      {"http://host/a b", R"(URL "http://host/a b": Bad path)"},
      {"http://u:secret@/x", R"(URL "http://xxxxx@/x": No host part in the URL)"},
      // A password with an unescaped "/" breaks the URL; the error still hides it.
      {"http://u:se/cret@host", R"(URL "http://xxxxx@host": )" + port},
      {"http://host/\n", R"(URL "http://host/\n": Bad path)"},
      {std::string("http://u:se\0cret@host", 21), R"(URL "http://xxxxx@host": holds a control character)"},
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
