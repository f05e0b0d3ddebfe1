// Secret artifacts fetched from the stand-in cloud over mutual TLS with the core's key server,
// put in a new vault, and read back; failures name the status or the size, never the body.
#include <gtest/gtest.h>

#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/log_capture.h"
#include "secrets/vault/accessor.h"
#include "secrets/downloader/secret_artifact.h"

namespace fg::secrets::downloader {
namespace {

using namespace std::chrono_literals;

// One version of each kind: v2 holds a string with a null binary, v1 holds base64 with an empty
// string. "AAEC" decodes to the three bytes 00 01 02.
constexpr std::string_view kArtifact =
    R"({"SecretZRN":"zrn:zanth:secretkeep:::secret:db-Xy12","SecretName":"db","Versions":[)"
    R"({"VersionId":"v2","VersionStages":["ZANTHCURRENT"],"SecretBinary":null,"SecretString":"pw-Hq7-current",)"
    R"("CreatedDate":1700000500},)"
    R"({"VersionId":"v1","VersionStages":["ZANTHPREVIOUS"],"SecretBinary":"AAEC","SecretString":"",)"
    R"("CreatedDate":1700000100}]})";

// The cloud is the first member and so is destroyed last, after the client that talks to it and
// the keys that were loaded from its directory.
class SecretArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = keyserver::ConfigureFromNewSchema(cloud_.CryptoConfigJson());
    ASSERT_TRUE(config);
    // The daemon's key server: the core's RSA key also wraps the vault's data key.
    ASSERT_TRUE(keys_->SetConfiguration(cloud_.Dir(), *config));
    // Has to follow SetConfiguration, since the TLS configuration is generated from the keys
    // loaded there. A failed ASSERT in SetUp keeps the test body from running.
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*keys_);
    ASSERT_TRUE(tls) << tls.error().Message();
    client_ = httpclient::GenerateHttpClient(*tls, 10s);
  }
  std::string url(const std::string& path) { return "https://" + cloud_.HttpEndpoint() + path; }

  fakes::StandInCloud cloud_{fakes::CloudOptions{.caAlg = fakes::KeyAlg::Ec, .coreAlg = fakes::KeyAlg::Rsa}};
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys_ = keyserver::NewSecurityObjectLoader();
  std::shared_ptr<const httpclient::HttpClient> client_;
};

// Follows a secret the whole way: fetched and parsed, written by the downloader, put in place by
// Flip, then read through a separate accessor as a user of the vault would.
TEST_F(SecretArtifactTest, AFetchedArtifactFillsTheNewVault) {
  const std::string path = cloud_.SecretArtifacts().Put("db", std::string(kArtifact));
  auto versions = FetchSecretArtifact(*client_, url(path));
  ASSERT_TRUE(versions) << versions.error().Message();
  ASSERT_EQ(versions->size(), 2u);
  // The length is given because the value starts with a zero byte; built from the literal alone
  // the string would be empty.
  EXPECT_EQ((*versions)[1].SecretBinary, std::string("\x00\x01\x02", 3));

  const std::string dir = cloud_.Dir() + "/secretkeep";
  auto d = NewSecretDownloaderWithPath({.KeyLoader = keys_}, dir);
  ASSERT_TRUE(d->Init());
  ASSERT_TRUE(d->PersistSecrets(*versions));
  ASSERT_TRUE(d->Flip());
  d->CleanUp();

  const std::string db = dir + "/secrets.db";
  // Opened with the same key loader that the downloader used, because the data key stored in the
  // vault was wrapped with its key.
  auto vault = secrets::vault::NewEncryptedSecretsAccessor(db, secrets::vault::NewLocalEdkAccessorWithPath(db, keys_),
                                                              logging::GetLogger("vault-artifact-test"));
  ASSERT_TRUE(vault->Init());
  // An empty stage selects the current version. Type 0 marks a string value and type 1 a binary
  // one, whose zero byte must survive storage.
  struct Case {
    std::string stage, value;
    int type;
  } cases[] = {{"", "pw-Hq7-current", 0}, {"ZANTHPREVIOUS", std::string("\x00\x01\x02", 3), 1}};
  for (const Case& c : cases) {
    secrets::vault::GetSecretRequest q;
    q.Zrn = "zrn:zanth:secretkeep:::secret:db-Xy12";
    q.VersionStage = c.stage;
    auto got = vault->GetSecret(q);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->SecretValue, c.value);
    EXPECT_EQ(got->ValueType, c.type);
  }
}

// Each body that is stored contains "pw-", so finding that text in an error would mean that part
// of the secret had leaked into the message.
TEST_F(SecretArtifactTest, FailuresNameTheStatusOrTheSizeButNeverTheBody) {
  // Breaks off after a comma with the version, the list and the object still open, so it cannot
  // parse. The error may give its length but not its text.
  const std::string leaky = R"({"SecretZRN":"z","SecretName":"n","Versions":[{"SecretString":"pw-LEAK-9",)";
  struct Case {
    std::string name, body;
    int queued;
    std::string want;
  } cases[] = {
      {"unknown id", "", 0, "responded with status code: 404"},
      {"scripted failure", std::string(kArtifact), 503, "responded with status code: 503"},
      {"truncated", leaky, 0, "unparsable secret artifact of " + std::to_string(leaky.size()) + " bytes"},
      {"bad binary", R"({"Versions":[{"SecretBinary":"pw-LEAK-9!"}]})", 0, "json: field SecretBinary is not base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty body nothing is stored, and the request goes to an id the cloud does not know,
    // which gives the 404.
    std::string path = std::string(fakes::kSecretArtifactsPath) + "/missing";
    if (!c.body.empty()) path = cloud_.SecretArtifacts().Put(c.name == "bad binary" ? "bad" : "c", c.body);
    // A queued reply is served in place of the stored artifact, so the 503 row fails although its
    // artifact is valid.
    if (c.queued) cloud_.SecretArtifacts().Replies().Push({c.queued, R"({"message":"scripted failure"})"});
    auto r = FetchSecretArtifact(*client_, url(path));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("pw-"), std::string::npos) << r.error().Message();
  }
}

// The stranger's keys come from the same directory but go into a loader of their own, leaving the
// fixture's client alone. The expected 403 is an HTTP answer: the connection is made and the
// request is then refused.
TEST_F(SecretArtifactTest, TheCloudServesTheCoreOnly) {
  const std::string path = cloud_.SecretArtifacts().Put("db", std::string(kArtifact));
  auto loader = keyserver::NewSecurityObjectLoader();
  ASSERT_TRUE(loader->SetConfiguration(cloud_.Dir(), *keyserver::ConfigureFromNewSchema(
                                                         cloud_.CryptoConfigJson(cloud_.Stranger()))));
  auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
  ASSERT_TRUE(tls);
  auto r = FetchSecretArtifact(*httpclient::GenerateHttpClient(*tls, 10s), url(path));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("status code: 403"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace fg::secrets::downloader
