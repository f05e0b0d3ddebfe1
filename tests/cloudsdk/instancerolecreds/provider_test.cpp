// The instance-role provider through the real instance-metadata client against the stand-in
// metadata service: the role list's first line, the credentials document read leniently, its
// code checked, and the expiry it sets.
#include "cloudsdk/instancerolecreds/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/errors/errors.h"
#include "commons/clock.h"
#include "commons/quote.h"
#include "commons/timefmt.h"
#include "fakes/instance_metadata.h"
#include "httpclient/httpclient.h"

namespace fg::cloudsdk::instancerolecreds {
namespace {

class RoleProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<KomputeRoleProvider> Provider() { return ProviderOf(imds_); }
  // A provider over the real metadata client, reading the given stand-in, without retry pauses;
  // over the given HTTP client, when there is one, instead of the service's own.
  static std::shared_ptr<KomputeRoleProvider> ProviderOf(fakes::FakeInstanceMetadata& imds,
                                                         std::shared_ptr<const httpclient::HttpClient> http = nullptr) {
    config::Config cfg = defaults::Config();
    cfg.SleepDelay = [](commons::Duration) {};
    if (http) cfg.HTTPClient = std::move(http);
    auto client = instancemetadata::KomputeMetadata::NewClient(cfg, defaults::Handlers(), imds.Endpoint());
    return std::make_shared<KomputeRoleProvider>(client, std::chrono::minutes(5));
  }
  std::string Later(std::chrono::hours h) {
    return commons::FormatRfc3339(std::chrono::system_clock::now() + h);
  }

  fakes::FakeInstanceMetadata imds_{fakes::FakeInstanceMetadata::TokenMode::Required};
};

TEST_F(RoleProviderTest, TheFirstRoleOfTheListGivesTheCredentials) {
  imds_.Put("meta-data/permia/security-credentials/", "first\r\nsecond\n");
  imds_.Put("meta-data/permia/security-credentials/first",
            R"({"Code":"Success","accesskeyid":"ZKIDFGTEST00000001","SecretAccessKey":"secret","Token":"tok","Expiration":")" +
                Later(std::chrono::hours(1)) + R"("} and more)");
  auto p = Provider();
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "ZKIDFGTEST00000001");
  EXPECT_EQ(v->SecretAccessKey, "secret");
  EXPECT_EQ(v->SessionToken, "tok");
  EXPECT_EQ(v->ProviderName, "KomputeRoleProvider");
  EXPECT_FALSE(p->IsExpired());
  // The window moved the expiry 5 minutes before the document's.
  EXPECT_LT(p->ExpiresAt(), std::chrono::system_clock::now() + std::chrono::minutes(56));
  const auto paths = imds_.Received();
  EXPECT_EQ(paths.back().path, "/latest/meta-data/permia/security-credentials/first");
}

TEST_F(RoleProviderTest, CredentialsWithoutExpirationAreExpiredAtOnce) {
  imds_.PutRole("r", R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"S"})");
  auto creds = credentials::NewCredentials(Provider());
  ASSERT_TRUE(creds->Get());
  EXPECT_TRUE(creds->IsExpired());
  ASSERT_TRUE(creds->Get());
  // Both reads fetched the list and the role.
  EXPECT_EQ(imds_.Received().size(), 5u);  // one token, two lists, two documents
}

TEST_F(RoleProviderTest, FailuresNameWhatWentWrong) {
  struct Case {
    std::string name;
    std::optional<std::string> list;  // none: no list at all (404)
    std::optional<std::string> doc;   // the role "r"'s document; none: 404
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"no list", std::nullopt, std::nullopt, "KomputeRoleRequestError", "no Kompute instance role found"},
      {"empty list", "", std::nullopt, "EmptyKomputeRoleList", "empty Kompute Role list"},
      {"line too long", std::string(70000, 'x'), std::nullopt, "SerializationError",
       "failed to read Kompute instance role from metadata service"},
      {"no document", "r\n", std::nullopt, "KomputeRoleRequestError", "failed to get r Kompute instance role credentials"},
      {"not JSON", "r\n", "<html>", "SerializationError", "failed to decode r Kompute instance role credentials"},
      {"refused", "r\n", R"({"Code":"Failed","Message":"no access"})", "Failed", "no access"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::FakeInstanceMetadata imds;
    if (tc.list) imds.Put("meta-data/permia/security-credentials/", *tc.list);
    if (tc.doc) imds.Put("meta-data/permia/security-credentials/r", *tc.doc);
    auto p = ProviderOf(imds);
    auto v = p->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Code(v.error()), tc.code);
    EXPECT_EQ(errors::MessageOf(v.error()), tc.message);
    EXPECT_EQ(credentials::ProviderNameOf(v.error()), "KomputeRoleProvider");
    EXPECT_TRUE(p->IsExpired());  // nothing recorded
  }
}

// What the service chooses reaches the error only up to a bound and with its control characters
// escaped: a refusal's code and message, and the role name.
TEST_F(RoleProviderTest, WhatTheServiceSaysIsCutAndTheRoleNameShownEscaped) {
  const std::size_t max = errors::kMaxPeerText;
  const std::string huge(std::size_t{5} << 20, 'c');
  const std::string longName = "r\x01\x7f" + std::string(60000, 'n');
  struct Case {
    std::string name;
    std::string role;
    std::optional<std::string> doc;  // none: 404
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"a refusal of megabytes", "r", R"({"Code":")" + huge + R"(","Message":")" + huge + R"("})",
       huge.substr(0, max) + "\n[code cut at 4096 bytes]", huge.substr(0, max) + "\n[message cut at 4096 bytes]"},
      {"a long name with control characters, no document", longName, std::nullopt, "KomputeRoleRequestError",
       "failed to get r\\x01\\x7f" + std::string(max - 9, 'n') + "\n[role name cut at 4096 bytes] Kompute instance role credentials"},
      {"a refusal with control bytes", "r", R"({"Code":"No\u0000\u001b[2J","Message":"a\r\nb\u0007"})",
       "No\\x00\\x1b[2J", "a\\r\\nb\\a"},
      {"a name with a tab", "a\tb", std::nullopt, "KomputeRoleRequestError",
       "failed to get a\\tb Kompute instance role credentials"},
      {"a long name, not JSON", std::string(5000, 'd'), "<html>", "SerializationError",
       "failed to decode " + std::string(max, 'd') + "\n[role name cut at 4096 bytes] Kompute instance role credentials"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::FakeInstanceMetadata imds;
    imds.Put("meta-data/permia/security-credentials/", tc.role + "\n");
    if (tc.doc) imds.Put("meta-data/permia/security-credentials/" + tc.role, *tc.doc);
    // A limit of the test's own: megabytes of reply outlast the service's second on a loaded
    // machine, and the texts are what is checked here.
    auto p = ProviderOf(imds, httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(120)));
    auto v = p->Retrieve();
    ASSERT_FALSE(v);
    // Compared whole, shown by their ends: a failure must not print megabytes.
    auto ends = [](const std::string& t) {
      return t.size() <= 160 ? t : t.substr(0, 80) + " ... " + t.substr(t.size() - 80);
    };
    const std::string code = errors::Code(v.error()), message = errors::MessageOf(v.error());
    EXPECT_TRUE(code == tc.code) << code.size() << " bytes: " << ends(code);
    EXPECT_TRUE(message == tc.message) << message.size() << " bytes: " << ends(message);
    // The whole text, causes included, stays small and on lines a log can hold.
    const std::string whole = v.error().Message();
    EXPECT_LT(whole.size(), 4 * max) << ends(whole);
    for (char raw : {'\0', '\x01', '\x1b', '\r', '\x07'}) EXPECT_EQ(whole.find(raw), std::string::npos) << int(raw);
  }
}

// A role name is one step below the role list: one that would lead elsewhere in the service (up,
// into another directory, back to the list itself, into a query or a fragment, or so once its
// escapes are decoded) is refused before anything more is read, and the error does not repeat it.
TEST_F(RoleProviderTest, ARoleNameThatLeavesTheRoleListIsRefused) {
  const std::string keys = R"({"Code":"Success","AccessKeyId":"ZKIDFGUSERDATA0001","SecretAccessKey":"s"})";
  for (const std::string role : {"../../../user-data", "..", ".", "x/../../../user-data", "a/b", "/", "",
                                 "a?b", "?", "a#b", "#", "a%2Fb", "a%2fb", "%2e%2e", "%2E", ".%2e", "a\\b",
                                 "a%5cb", "a%3Fb", "a%23b"}) {
    SCOPED_TRACE(role);
    fakes::FakeInstanceMetadata imds;
    imds.Put("meta-data/permia/security-credentials/", role + "\n");
    imds.Put("user-data", keys);
    imds.Put("meta-data/permia", keys);
    imds.Put("meta-data/permia/security-credentials/a/b", keys);
    auto p = ProviderOf(imds);
    auto v = p->Retrieve();
    ASSERT_FALSE(v) << v->AccessKeyID;
    EXPECT_EQ(errors::Code(v.error()), "SerializationError");
    EXPECT_EQ(errors::MessageOf(v.error()), "failed to read Kompute instance role from metadata service");
    if (role.size() > 1) {
      EXPECT_EQ(v.error().Message().find(role), std::string::npos) << v.error().Message();
    }
    const auto received = imds.Received();
    EXPECT_EQ(received.size(), 2u);  // the token and the list, nothing after
    if (!received.empty()) {
      EXPECT_EQ(received.back().path, "/latest/meta-data/permia/security-credentials/");
    }
  }
}

// A role name that makes a URL the HTTP layer refuses before sending, for words that read like a
// status ("x\": 401 y") or for a byte a URL cannot carry as written, is a failure to send, once:
// never a reply of that status (a 401 would drop the session token, a 500 or 503 would be retried
// as the service's own failure), never a name cut at a NUL (which would fetch another role's
// credentials) nor one sent raw.
TEST_F(RoleProviderTest, ARoleNameRefusedBeforeSendingIsNoReplyWhateverItsWords) {
  using namespace std::string_literals;
  const std::string keys = R"({"Code":"Success","AccessKeyId":"ZKIDFGOTHERROLE001","SecretAccessKey":"s"})";
  for (const std::string& role : {"x\": 401 y"s, "x\": 500 y"s, "x\": 503 y"s, "ab\0cd"s, "ab\0"s, "ab\rcd"s,
                                  "ab cd"s, "ab\x01"s, "ab\x7f"s, "ab\xc3\xa9"s}) {
    SCOPED_TRACE(commons::Quote(role));
    fakes::FakeInstanceMetadata imds{fakes::FakeInstanceMetadata::TokenMode::Required};
    imds.Put("meta-data/permia/security-credentials/", role + "\n");
    imds.Put("meta-data/permia/security-credentials/ab", keys);
    imds.Put("meta-data/permia/security-credentials/" + role, keys);
    int pauses = 0;
    config::Config cfg = defaults::Config();
    cfg.SleepDelay = [&](commons::Duration) { ++pauses; };
    auto client = instancemetadata::KomputeMetadata::NewClient(cfg, defaults::Handlers(), imds.Endpoint());
    KomputeRoleProvider p(client, std::chrono::minutes(5));
    auto v = p.Retrieve();
    EXPECT_EQ(imds.Received().size(), 2u);  // the token and the list, nothing after
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(client->HasToken());
    if (v) {
      ADD_FAILURE() << "credentials of " << v->AccessKeyID;
      continue;
    }
    EXPECT_EQ(errors::Code(v.error()), "KomputeRoleRequestError");
    auto cause = errors::As(v.error())->OrigErr();
    ASSERT_TRUE(cause);
    EXPECT_EQ(errors::Code(*cause), "RequestError") << cause->Message();
    EXPECT_EQ(errors::StatusCode(*cause), 0);
  }
}

// Without container variables, the defaults' last resort is this provider over the metadata
// endpoint the configuration's resolver gives.
TEST_F(RoleProviderTest, RemoteCredProviderFallsBackToTheInstanceRole) {
  for (auto v : {defaults::kContainerCredentialsFullURIEnvVar, defaults::kContainerCredentialsRelativeURIEnvVar})
    ::unsetenv(std::string(v).c_str());
  imds_.PutRole("r", R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"S","Expiration":")" +
                         Later(std::chrono::hours(1)) + R"("})");
  config::Config cfg = defaults::Config();
  const std::string url = imds_.Endpoint();
  std::vector<std::string> asked;
  cfg.EndpointResolver = std::make_shared<endpoints::ResolverFunc>(
      [&](std::string_view service, std::string_view region, const endpoints::Options&) -> Result<endpoints::ResolvedEndpoint> {
        asked.push_back(std::string(service) + "/" + std::string(region));
        endpoints::ResolvedEndpoint e;
        e.URL = url;
        return e;
      });
  auto p = defaults::RemoteCredProvider(cfg, defaults::Handlers());
  auto* role = dynamic_cast<KomputeRoleProvider*>(p.get());
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->ExpiryWindow, std::chrono::minutes(5));
  EXPECT_EQ(asked, std::vector<std::string>{"komputemetadata/"});
  auto v = p->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "A");
}

}  // namespace
}  // namespace fg::cloudsdk::instancerolecreds
