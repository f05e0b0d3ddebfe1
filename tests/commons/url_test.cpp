#include "commons/url.h"

#include <string>

#include <gtest/gtest.h>

#include "support/peer_text.h"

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
      {"http://proxy/a:b@c", "http://proxy/a:b@c"},           // "@" in the path is no user part
      {"user:secret@proxy:3128", "user:secret@proxy:3128"},   // no scheme: not a URL
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlPassword(in), want) << in;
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
      {"http://u:s%zzecret@host", R"(URL "http://u:xxxxx@host": malformed %-escape)"},
      {"http://u:secret%4@host", R"(URL "http://u:xxxxx@host": malformed %-escape)"},
      {"http://u:sec ret@host", R"(URL "http://u:xxxxx@host": invalid userinfo)"},
      {"http://ho st", R"(URL "http://ho st": the host holds " ")"},
      // A password with an unescaped "/" breaks the URL; the error still hides it.
      {"http://u:se/cret@host", R"(URL "http://u:xxxxx@host": the port is not a number)"},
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
  EXPECT_TRUE(u.error().Message().starts_with(R"(URL "http://u:xxxxx@host/": )")) << u.error().Message();
}

}  // namespace
}  // namespace fg::commons
