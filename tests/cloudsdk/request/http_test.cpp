#include "cloudsdk/request/http.h"

#include <gtest/gtest.h>

#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::request {
namespace {

TEST(CanonicalHeaderKey, UpperCasesEachWord) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ZTH-DATE"), "X-Zth-Date");
  EXPECT_EQ(CanonicalHeaderKey("x-zth-target"), "X-Zth-Target");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: unchanged
}

TEST(Header, NamesAreMatchedInCanonicalForm) {
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A")->size(), 2u);
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A")->size(), 1u);
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
}

TEST(SanitizeHostForHeader, DropsOnlyTheSchemesDefaultPort) {
  struct Case {
    std::string url, host, want;
  };
  const Case cases[] = {
      {"HTTPS://svc.example.com:443/", "", "svc.example.com"},
      {"https://svc.example.com:8443/", "", ""},
      {"http://svc.example.com:80/", "", "svc.example.com"},
      {"http://svc.example.com:443/", "", ""},
      {"https://[::1]:443/", "", "::1"},
      {"https://[::1]/", "", ""},
      {"https://svc.example.com/", "other.example.com:443", "other.example.com"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    HTTPRequest r;
    r.URL = *u;
    r.Host = c.host;
    SanitizeHostForHeader(r);
    EXPECT_EQ(r.Host, c.want.empty() ? c.host : c.want) << c.url;
  }
  // The scheme is compared without regard to case.
  HTTPRequest upper;
  upper.URL = *ParseURL("https://svc.example.com:443/");
  upper.URL.Scheme = "HTTPS";
  SanitizeHostForHeader(upper);
  EXPECT_EQ(upper.Host, "svc.example.com");
}

TEST(ParseURL, KeepsThePartsAsWritten) {
  auto u = ParseURL("https://user:pa%20ss@svc.example.com:8443/a%2Fb/c?x=1&y=%20#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "user:pa%20ss");
  EXPECT_EQ(u->Host, "svc.example.com:8443");
  EXPECT_EQ(u->Hostname(), "svc.example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a%2Fb/c");
  EXPECT_EQ(u->RawQuery, "x=1&y=%20");
  EXPECT_EQ(u->String(), "https://user:pa%20ss@svc.example.com:8443/a%2Fb/c?x=1&y=%20#frag");
  EXPECT_FALSE(ParseURL("not a url"));
}

TEST(UserAgent, TokensAreAppendedBehindABlank) {
  auto r = New(config::Config{}, ClientInfo{.Endpoint = "https://svc.example.com"}, Handlers{}, nullptr,
               std::make_shared<Operation>(), {}, {});
  AddToUserAgent(*r, "first");
  EXPECT_EQ(r->HTTPRequest->Header.Get("User-Agent"), "first");
  MakeAddToUserAgentHandler("zanthkit", "1.0", {"gcc", "linux", "arm"})(*r);
  EXPECT_EQ(r->HTTPRequest->Header.Get("User-Agent"), "first zanthkit/1.0 (gcc; linux; arm)");
  MakeAddToUserAgentHandler("bare", "2")(*r);
  EXPECT_EQ(r->HTTPRequest->Header.Get("User-Agent"), "first zanthkit/1.0 (gcc; linux; arm) bare/2");
}

}  // namespace
}  // namespace fg::cloudsdk::request
