// The sign-on credential provider with its cache file against the stand-in portal over real TLS:
// which cache files it accepts (keys in any case, fractions and offsets, the token valid up to
// its instant), which it refuses and with what cause, the portal's errors passed on unchanged,
// and the credentials' expiry from the reply.
#include "cloudsdk/credentials/signon/provider.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/onesign/errors.h"
#include "commons/timefmt.h"
#include "fakes/cloud.h"
#include "support/core_client.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::credentials::signon {
namespace {

using namespace std::chrono_literals;

// The same URL goes to the provider and into CacheFilePath, so a file written by Cache sits where
// NewProvider's provider looks. The digest expected in the first test belongs to exactly this text
// and must change with it.
constexpr const char* kStartURL = "https://d-1234.portal.example.test/start";
constexpr const char* kToken = "tok-SECRET-4711";
constexpr int64_t kExpirationMs = 1893456000123;  // 2030-01-01T00:00:00.123Z

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
commons::WallTime at(const char* rfc3339) { return *commons::ParseRfc3339(rfc3339); }

class SignOnProvider : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so roles, tokens and the request log start
  // fresh. Only kToken is registered; any other token, such as "revoked" below, is unknown to the
  // portal.
  void SetUp() override {
    cloud.Onesign().AddToken(kToken);
    cloud.Onesign().AddRole("150987654321", "prod", "Admin", {"ZKIDFGTEST00000001", "sk", "st", kExpirationMs});
    // A zero expiration stands for a reply that gives no usable lifetime; the refetching test
    // depends on it.
    cloud.Onesign().AddRole("150987654321", "prod", "Timeless", {"ZKIDFGTEST00000002", "sk2", "st2", 0});
    // Expirations beyond what the clock holds, before and after.
    cloud.Onesign().AddRole("150987654321", "prod", "Ancient", {"ZKIDFGTEST00000003", "sk3", "st3", -9223372036855});
    // In nanoseconds this is 10^19, above the signed 64-bit limit of about 9.22 * 10^18, and would
    // wrap to around the year 1702. The Ancient value lies less than a millisecond below the lower
    // limit and would wrap to around 2262.
    cloud.Onesign().AddRole("150987654321", "prod", "Distant", {"ZKIDFGTEST00000004", "sk4", "st4", 10000000000000});
  }

  // Retries are off so that one failed call is one request, which keeps the counts taken from
  // Received() exact. The parameter validation handler is added by hand to the default ones.
  std::shared_ptr<onesign::OnesignAPI> Client() {
    config::Config cfg = defaults::Config();
    cfg.WithHTTPClient(testing::CoreHttpClient(cloud)).WithRegion(fakes::kDemoRegion).WithMaxRetries(0);
    request::Handlers handlers = defaults::Handlers();
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    return onesign::Onesign::NewClient(std::move(cfg), std::move(handlers), "zanth", "https://" + cloud.HttpEndpoint(),
                                       fakes::kDemoRegion, "");
  }

  // Both hooks capture the fixture and read its members when called, so the provider must not
  // outlive the test. They replace the real clock and the cache directory under HOME.
  std::shared_ptr<Provider> NewProvider(std::string role = "Admin") {
    auto p = std::make_shared<Provider>(Client(), "150987654321", std::move(role), kStartURL);
    p->Now = [this] { return now; };
    p->CacheLocation = [this] { return dir.path(); };
    return p;
  }

  void Cache(const std::string& text) { testing::WriteFile(CacheFilePath(dir.path(), kStartURL), text); }

  fakes::StandInCloud cloud;
  testing::TempDir dir{"signon-cache"};
  // The expiry dates in the cache files are chosen around this instant, and it lies before
  // kExpirationMs, so the Admin credentials count as unexpired.
  commons::WallTime now = at("2026-12-16T10:00:00Z");
};

TEST_F(SignOnProvider, NamesTheCacheFileByTheStartURLsDigest) {
  EXPECT_EQ(CacheFilePath("/c", kStartURL), "/c/c4647b58cf72859f83d4f0fd14444a12d2c53449.json");
  const char* home = getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // home serves only to tell an unset variable from an empty one.
  const std::string saved = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultCacheLocation(), "/home/someone/.zanth/onesign/cache");
  // An empty HOME yields a relative path, without a leading slash.
  setenv("HOME", "", 1);
  EXPECT_EQ(DefaultCacheLocation(), ".zanth/onesign/cache");
  if (home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(SignOnProvider, TradesAValidCachedTokenForTheRolesCredentials) {
  // With the offset applied, 12:30:00.5+02:00 is 10:30:00.5Z, half an hour after now. The last row
  // equals now exactly and still passes: a token is refused only once its expiry lies before now.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"plain", R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T11:00:00Z","region":"r","startUrl":"u"})"},
      {"keys in another case, white space around",
       "\n  {\"ACCESSTOKEN\":\"tok-SECRET-4711\",\"ExpiresAt\":\"2026-12-16T11:00:00Z\",\"other\":[1]}  \n"},
      {"a fraction and an offset", R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T12:30:00.5+02:00"})"},
      {"expiring this very instant", R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T10:00:00Z"})"},
  };
  for (const auto& c : cases) {
    Cache(c.file);
    // A new provider for each row keeps credentials from an earlier row from hiding a failure.
    auto p = NewProvider();
    auto v = p->Retrieve();
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->AccessKeyID, "ZKIDFGTEST00000001") << c.name;
    EXPECT_EQ(v->SecretAccessKey, "sk") << c.name;
    EXPECT_EQ(v->SessionToken, "st") << c.name;
    EXPECT_EQ(v->ProviderName, kProviderName) << c.name;
    // The expiry comes from the portal's reply, down to its 123 milliseconds, and not from the
    // token's own expiresAt in the cache file.
    EXPECT_EQ(p->ExpiresAt(), commons::WallTime(std::chrono::milliseconds(kExpirationMs))) << c.name;
    EXPECT_FALSE(p->IsExpired()) << c.name;
  }
  // This looks at the last row's request; comparing with one-element vectors also shows that each
  // parameter was sent just once.
  const auto sent = cloud.Onesign().Received().back();
  EXPECT_EQ(sent.query.at("account_id"), std::vector<std::string>{"150987654321"});
  EXPECT_EQ(sent.query.at("role_name"), std::vector<std::string>{"Admin"});
}

TEST_F(SignOnProvider, RefusesACacheFileItCannotUse) {
  // Rows with an empty cause hold readable JSON whose token is missing, empty or past, so there is
  // no underlying error to report. The huge file carries a valid token and date, leaving its size
  // of over 1 MiB as the sole ground for refusal.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string cause;                // the start of the cause's text; empty: no cause
  } cases[] = {
      {"no file", std::nullopt, "open"},
      {"not JSON", "{accessToken", "json: unexpected character"},
      {"expiresAt a number", R"({"accessToken":"tok-SECRET-4711","expiresAt":1893456000})", "json"},
      {"expiresAt no RFC 3339 text", R"({"accessToken":"tok-SECRET-4711","expiresAt":"16 Dec 2026"})",
       "expected RFC3339 timestamp: "},
      {"an empty token", R"({"accessToken":"","expiresAt":"2026-12-16T11:00:00Z"})", ""},
      {"no token", R"({"expiresAt":"2026-12-16T11:00:00Z"})", ""},
      {"expired a second ago", R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T09:59:59Z"})", ""},
      {"a huge file", R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T11:00:00Z","pad":")" +
                          std::string(1 << 20, 'x') + "\"}",
       "larger than"},
      {"a FIFO in its place", std::string("<fifo>"), "not a regular file"},
  };
  for (const auto& c : cases) {
    // The previous row's file must go first: the "no file" row needs the path empty, and mkfifo
    // fails on an existing one.
    std::remove(CacheFilePath(dir.path(), kStartURL).c_str());
    // An empty optional compares unequal to the marker, so the first row falls through both
    // branches. A plain blocking open of a FIFO for reading waits for a writer, and none comes
    // here, so such a read would hang the test.
    if (c.file == "<fifo>") ASSERT_EQ(mkfifo(CacheFilePath(dir.path(), kStartURL).c_str(), 0600), 0);
    else if (c.file) Cache(*c.file);
    // Taken before Retrieve and compared afterwards, this count shows that the refusal happens
    // locally, before any request.
    const size_t sent = cloud.Onesign().Received().size();
    auto p = NewProvider();
    auto v = p->Retrieve();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(errors::Code(v.error()), kErrCodeInvalidToken) << c.name;
    EXPECT_EQ(errors::MessageOf(v.error()), kInvalidTokenMessage) << c.name;
    auto cause = errors::As(v.error())->OrigErr();
    if (c.cause.empty()) {
      // The streamed text is evaluated only if the check fails, when a cause exists, so a null
      // cause is not dereferenced.
      EXPECT_FALSE(cause) << c.name << ": " << cause->Message();
    } else {
      ASSERT_TRUE(cause) << c.name;
      EXPECT_NE(cause->Message().find(c.cause), std::string::npos) << c.name << ": " << cause->Message();
    }
    // The token is a secret and must not leak into the error text, even when the file holding it
    // is what failed.
    EXPECT_EQ(v.error().Message().find(kToken), std::string::npos) << v.error().Message();
    EXPECT_EQ(cloud.Onesign().Received().size(), sent) << c.name << ": the portal was asked";
    // A failed Retrieve must leave the provider expired.
    EXPECT_TRUE(p->IsExpired()) << c.name;
  }
}

// The cached token is sent as this user's: a cache file another user could have written is not
// used, though its token is valid.
TEST_F(SignOnProvider, RefusesACacheFileOthersCouldWrite) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string cause;  // empty: used
  } cases[] = {
      {"owned by root, 0600", 0, 0600, ""},
      {"owned by another user", 4242, 0600, "is owned by user 4242, neither the current user nor root"},
      {"writable by its group", 0, 0620, "is writable by its group or others"},
      {"writable by others", 0, 0602, "is writable by its group or others"},
  };
  const std::string path = CacheFilePath(dir.path(), kStartURL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Token and date are valid in every row, so only owner and mode can decide the outcome.
    Cache(R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T11:00:00Z"})");
    // chmod sets the bits exactly, whatever umask the file was created under.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Giving a file to user 4242 needs root's privileges, so this test has to run as root.
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    const size_t sent = cloud.Onesign().Received().size();
    auto v = NewProvider()->Retrieve();
    if (c.cause.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), kErrCodeInvalidToken);
    auto cause = errors::As(v.error())->OrigErr();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->Message(), path + " " + c.cause);
    EXPECT_EQ(cloud.Onesign().Received().size(), sent) << "the portal was asked";
  }
}

TEST_F(SignOnProvider, PassesThePortalsErrorOnUnchanged) {
  Cache(R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T11:00:00Z"})");
  // The cached token is good here, so the request reaches the portal and fails on the unregistered
  // role. The error keeps the portal's type instead of becoming kErrCodeInvalidToken.
  auto v = NewProvider("Nobody")->Retrieve();
  ASSERT_FALSE(v);
  EXPECT_TRUE(onesign::ErrorShape<onesign::ResourceNotFoundException>(v.error())) << v.error().Message();

  // By its date this token is still valid, so the provider cannot refuse it locally; the portal
  // does.
  Cache(R"({"accessToken":"revoked","expiresAt":"2026-12-16T11:00:00Z"})");
  v = NewProvider()->Retrieve();
  ASSERT_FALSE(v);
  EXPECT_TRUE(onesign::ErrorShape<onesign::UnauthorizedException>(v.error())) << v.error().Message();
}

TEST_F(SignOnProvider, CredentialsWithoutExpirationAreExpiredAtOnceAndFetchedAgainAtEveryUse) {
  Cache(R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T11:00:00Z"})");
  // The option function sets the same two hooks as NewProvider, since here the provider is built
  // inside the call.
  auto creds = NewCredentialsWithClient(Client(), "150987654321", "Timeless", kStartURL, {[this](Provider& p) {
                                          p.Now = [this] { return now; };
                                          p.CacheLocation = [this] { return dir.path(); };
                                        }});
  const size_t before = cloud.Onesign().Received().size();
  for (int i = 0; i < 2; ++i) {
    auto v = creds->Get();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->AccessKeyID, "ZKIDFGTEST00000002");
  }
  // Two Get calls must make two requests; credentials kept from the first would make it one.
  EXPECT_EQ(cloud.Onesign().Received().size() - before, 2u);
  // Zero milliseconds becomes the clock's epoch, which is before now, hence expired at once.
  EXPECT_EQ(*creds->ExpiresAt(), commons::WallTime{});
}

// The portal's milliseconds are taken within the clock's range: a date before the clock's first
// instant is long past, one after its last is far off, neither wraps to the other end.
TEST_F(SignOnProvider, ExpirationsBeyondTheClocksRangeKeepTheirSide) {
  Cache(R"({"accessToken":"tok-SECRET-4711","expiresAt":"2026-12-16T11:00:00Z"})");
  struct Case {
    std::string role;
    bool expired;
  } cases[] = {{"Ancient", true}, {"Distant", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto p = NewProvider(c.role);
    auto v = p->Retrieve();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(p->IsExpired(), c.expired);
    // The instant itself is compared too: wrapped values would swap sides, putting Ancient after
    // now and Distant before it.
    EXPECT_EQ(p->ExpiresAt() < now, c.expired);
  }
}

}  // namespace
}  // namespace fg::cloudsdk::credentials::signon
