// The secret manager as a function meets it: the real daemon with a "SecretkeepKey" in its
// key server starts the real Sysparts as FGSecretManager over a vault built beforehand with
// that key; a function with a resource access policy on the secret gets its value, another
// is refused, and the value reaches no log file.
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "keyserver/loader.h"
#include "support/child_program.h"
#include "secrets/downloader/secretdownloader.h"

namespace fg::e2e {
namespace {

constexpr const char* kSecretManagerZrn = "zrn:zanth:lumo:::function:FGSecretManager:1";
constexpr const char* kSecretZrn = "zrn:zanth:secretkeep:e2e:000000000000:secret:db-Ab12";
constexpr const char* kSecretValue = "e2e-pw-Tz81q";

constexpr const char* kCrypto =
    R"("crypto":{"caPath":"file://certs/root.ca.pem","principals":{)"
    R"("IvrelCertificate":{"privateKeyPath":"file://certs/core.key","certificatePath":"file://certs/core.crt"},)"
    R"("MQTTServerCertificate":{"privateKeyPath":"file://certs/core.key","certificatePath":"file://certs/core.crt"},)"
    R"("Secretkeep":{"privateKeyPath":"file://certs/vault.key"}}},)";

// Inserts text after the first occurrence of marker at or after from.
void insertAfter(std::string& s, const std::string& marker, const std::string& text, size_t from = 0) {
  const size_t at = s.find(marker, from);
  ASSERT_NE(at, std::string::npos) << marker;
  s.insert(at + marker.size(), text);
}

class SecretManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    // The key server: the core's files, and an RSA key of its own for the vault.
    fg::testing::ChildProgram keygen({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                      "-out", inst.root + "/certs/vault.key"});
    ASSERT_EQ(keygen.Wait(60s), 0) << keygen.Output();
    std::string config = ReadFile(inst.root + "/config/config.json");
    ASSERT_NO_FATAL_FAILURE(insertAfter(config, "{", kCrypto));
    inst.RawConfig(config);

    // The vault a deployment would have left, built with the daemon's own key.
    auto record = keyserver::ConfigureFromNewSchema(config);
    ASSERT_TRUE(record) << record.error().Message();
    auto keys = keyserver::NewSecurityObjectLoader();
    ASSERT_TRUE(keys->SetConfiguration(inst.root, *record));
    secrets::downloader::PersistSecretRequest db;
    db.SecretZrn = kSecretZrn;
    db.SecretName = "db";
    db.VersionId = "v1";
    db.VersionStages = {"ZANTHCURRENT"};
    db.SecretString = kSecretValue;
    db.CreatedDate = 1700000000;
    auto d = secrets::downloader::NewSecretDownloaderWithPath({.KeyLoader = keys}, inst.write + "/var/state/secretkeep");
    auto st = d->Init();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(d->PersistSecrets({db}));
    ASSERT_TRUE(d->Flip());
    d->CleanUp();

    // "reader" holds a policy on the secret; "stranger" holds none.
    inst.Group({{.name = "reader", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "stranger", .program = kProbe, .args = {"idle", inst.results}}});
    std::string group = ReadFile(inst.GroupFile());
    ASSERT_NO_FATAL_FAILURE(insertAfter(
        group, R"("GroupDefinitions":{)",
        std::string(R"("Resources":{"Content":[{"Id":"res-db","Type":"SECRETKEEP_SECRET","ArtifactZrn":"",)") +
            R"("Data":{"ZRN":")" + kSecretZrn + R"("}}]},)"));
    ASSERT_NO_FATAL_FAILURE(insertAfter(group, R"("Environment":{)",
                                        R"("ResourceAccessPolicies":[{"ResourceId":"res-db","Permission":"ro"}],)",
                                        group.find(FunctionZrn("reader"))));
    inst.RawGroup(group);

    ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("secretManager")));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(inst.write + "/var/log/system", ec)) {
        if (!e.is_regular_file()) continue;
        const std::string text = ReadFile(e.path().string());
        std::cout << "--- " << e.path().string() << ":\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
      }
    }
  }

  // The secret manager's reply to the function's request.
  HttpReply ask(const std::string& function, const std::string& payload) {
    auto probe = inst.WaitForProbe(function);
    EXPECT_TRUE(probe);
    if (!probe) return {};
    FunctionClient client(inst.port, probe->authorization, FunctionZrn(function));
    auto posted = client.Invoke(kSecretManagerZrn, "RequestResponse", payload);
    EXPECT_EQ(posted.status, 200) << posted.error << posted.body;
    return client.GetResult(kSecretManagerZrn, posted.Header("x-zth-invocationid").value_or(""), 60s);
  }

  Installation inst;
  Daemon daemon;
};

TEST_F(SecretManagerE2E, AFunctionGetsTheSecretItsPolicyNamesAndOthersAreRefused) {
  const auto got = ask("reader", R"({"SecretId":"db"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("x-zth-function-error").value_or(""), "");
  EXPECT_EQ(got.body, std::string(R"({"ZRN":")") + kSecretZrn +
                          R"(","Name":"db","VersionId":"v1","SecretBinary":null,"SecretString":")" + kSecretValue +
                          R"(","VersionStages":["ZANTHCURRENT"],"CreatedDate":1700000000})");

  EXPECT_EQ(ask("stranger", R"({"SecretId":"db"})").body, R"({"Status":401,"Message":"Unauthorized Request"})");
  EXPECT_EQ(ask("reader", R"({"SecretId":"db","VersionStage":"ZANTHPREVIOUS"})").body,
            R"({"Status":404,"Message":"Resource Not Found"})");

  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(inst.write + "/var/log", ec)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(e.path().string()).find(kSecretValue), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace fg::e2e
