// The secret manager's handler over a vault built by the daemon's builder, with the data key
// unwrapped through the daemon's remote-crypto route (a real HTTP server on loopback) and the
// policies read from the group's extracts: authorised functions get their secrets, others
// are refused, and no secret value reaches a log line.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "group/model/extracts.h"
#include "ipc/http_server.h"
#include "keyserver/remoteserver/server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "secrets/downloader/secretdownloader.h"
#include "components/secretmanager/handler.h"
#include "secrets/support/key_server.h"
#include "support/fake_context.h"
#include "support/served_component.h"

namespace fg::components::secretmanager {
namespace {

namespace dl = secrets::downloader;

// The ZRNs here are written out again inside the two JSON extracts and in the expected replies, so
// a change to one has to be made in every place. The extracts and the vault meet only through this
// text: a policy that named a slightly different ZRN would turn a served secret into a 401.
constexpr std::string_view kReader = "zrn:zanth:lumo:::function:reader:1";
constexpr std::string_view kStranger = "zrn:zanth:lumo:::function:stranger:1";
constexpr std::string_view kDbZrn = "zrn:zanth:secretkeep:::secret:db-AbCd";
constexpr std::string_view kCertZrn = "zrn:zanth:secretkeep:::secret:cert-EfGh";
constexpr std::string_view kOtherZrn = "zrn:zanth:secretkeep:::secret:other-IjKl";
// Besides being the stored value of db, this text stands inside one malformed payload and in the
// expected reply, which spell it out by hand. The log checks search for it.
constexpr std::string_view kDbValue = "db-pass-Zq81";

// The extracts as the daemon writes them for the system functions (the members read here).
constexpr std::string_view kResourcesJson =
    R"({"Content":[)"
    R"({"Id":"res-db","Type":"SECRETKEEP_SECRET","Data":{"ZRN":"zrn:zanth:secretkeep:::secret:db-AbCd"}},)"
    R"({"Id":"res-cert","Type":"SECRETKEEP_SECRET","Data":{"ZRN":"zrn:zanth:secretkeep:::secret:cert-EfGh"}},)"
    R"({"Id":"res-other","Type":"SECRETKEEP_SECRET","Data":{"ZRN":"zrn:zanth:secretkeep:::secret:other-IjKl"}},)"
    R"({"Id":"vol","Type":"LOCAL_VOLUME","Data":{"SourcePath":"/src","DestinationPath":"/dst"}}]})";
// The grants behind the expected answers: reader may use db and cert, stranger holds a volume
// only, and nobody is granted res-other although the vault holds that secret. That gap is what
// tells a refused secret (401) from an unknown one (404).
constexpr std::string_view kLumosJson =
    R"({"Content":[)"
    R"({"FunctionZrn":"zrn:zanth:lumo:::function:reader:1","DeploymentConfiguration":{"Environment":)"
    R"({"ResourceAccessPolicies":[{"ResourceId":"res-db","Permission":"ro"},{"ResourceId":"vol","Permission":"rw"},)"
    R"({"ResourceId":"res-cert","Permission":"rw"}]}}},)"
    R"({"FunctionZrn":"zrn:zanth:lumo:::function:stranger:1","DeploymentConfiguration":{"Environment":)"
    R"({"ResourceAccessPolicies":[{"ResourceId":"vol","Permission":"ro"}]}}}]})";

constexpr std::string_view kSelf = "zrn:zanth:lumo:::function:FGSecretManager:1";

fg::testing::FakeContext FakeContext(std::string_view invoker) {
  return fg::testing::FakeContext({}, std::string(invoker), std::string(kSelf), "req-1");
}

// Builds a version without a value; the caller sets SecretString, SecretBinary or both. The fixed
// date reappears as 1700000123 in the expected replies.
dl::PersistSecretRequest version(std::string_view zrn, std::string name, std::string id,
                                 std::vector<std::string> stages) {
  dl::PersistSecretRequest r;
  r.SecretZrn = std::string(zrn);
  r.SecretName = std::move(name);
  r.VersionId = std::move(id);
  r.VersionStages = std::move(stages);
  r.CreatedDate = 1700000123;
  return r;
}

// Each test gets its own vault, key server and manager, while the keys are made once for the whole
// suite. SetUp goes from writing the vault, through starting the key server and reading the
// policies, to opening the vault, and each stage relies on the ones before it.
class SecretManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keysDir_ = new fg::testing::TempDir("fg-vault-keys");
    keys_ = new secrets::testing::VaultKeys(keysDir_->path());
  }
  // The keys were built on the directory's path, so they are deleted before the directory object.
  static void TearDownTestSuite() {
    delete keys_;
    delete keysDir_;
  }

  void SetUp() override {
    // The same location serves the downloader that writes the vault and the key server started
    // below. With two different keys the data key wrapped by one could not be unwrapped by the
    // other.
    const std::string location = keys_->HasToken() ? secrets::testing::kTokenKeyLocation : "file://rsa.key";
    const auto daemonKeys = keys_->Loader(location);
    auto db = version(kDbZrn, "db", "v2", {"ZANTHCURRENT", "blue"});
    db.SecretString = kDbValue;
    // A second version under the same ZRN, told apart by its stage alone: asking for ZANTHPREVIOUS
    // yields v1, asking for no stage yields v2.
    auto dbOld = version(kDbZrn, "db", "v1", {"ZANTHPREVIOUS"});
    dbOld.SecretString = "db-old";
    auto cert = version(kCertZrn, "cert", "c1", {"ZANTHCURRENT"});
    // The length is given because the value begins with a zero byte, where a plain C string would
    // end. The bytes 00 ff 10 come back in base64 as AP8Q.
    cert.SecretBinary = std::string("\x00\xff\x10", 3);
    // Set next to a binary value on purpose: the expected reply for cert carries an empty
    // SecretString, so this text must not show up.
    cert.SecretString = "ignored";
    auto other = version(kOtherZrn, "other", "o1", {"ZANTHCURRENT"});
    other.SecretString = "other-value";
    // The downloader gets the directory and dbPath_ names secrets.db inside it, so the two paths
    // have to change together. The vault is written, flipped and cleaned up before the accessor
    // opens it further down.
    auto d = dl::NewSecretDownloaderWithPath({.KeyLoader = daemonKeys}, dir_.path() + "/secretkeep");
    ASSERT_TRUE(d->Init());
    ASSERT_TRUE(d->PersistSecrets({db, dbOld, cert, other}));
    ASSERT_TRUE(d->Flip());
    d->CleanUp();

    // The daemon's remote-crypto route over the daemon's key server.
    server_ = std::make_unique<ipc::HttpServer>(keyserver::remote::NewRemoteCryptoHandler(keys_->Loader(location)));
    // Port 0 lets the system pick a free port, so the number is known only after Listen has
    // succeeded. It then goes into FG_DAEMON_PORT, which is set before the accessor is built.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    // The thread uses server_ through this, so the server has to stay alive until the thread is
    // joined; stopServer keeps that order.
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    ::setenv("FG_DAEMON_PORT", std::to_string(server_->Port()).c_str(), 1);

    auto functions = group::model::NewLumoDefinitionsFromRaw(kLumosJson);
    ASSERT_TRUE(functions) << functions.error().Message();
    auto registry = group::model::NewResourceRegistryFromRaw(kResourcesJson);
    ASSERT_TRUE(registry) << registry.error().Message();
    auto policies = secretmanager::CreateAuthZPoliciesFromCliqueDefinition(*functions, *registry);
    ASSERT_TRUE(policies) << policies.error().Message();
    std::shared_ptr<authz::AuthZManager> authz = authz::NewAuthZManager();
    ASSERT_TRUE(authz->RegisterPolicies(*policies));

    // The vault already exists here, so this call must leave its contents alone: the four versions
    // written above are read through the same path next.
    ASSERT_TRUE(SetUpEmptySecretDbIfAbsent(dbPath_));
    std::shared_ptr<secrets::vault::ISecretsAccessor> accessor =
        secrets::vault::NewEncryptedSecretsAccessor(dbPath_, NewDefaultEdkAccessorWithPath(dbPath_), Logger());
    ASSERT_TRUE(accessor->Init());
    auto metadata = accessor->ListSecretsMetadata();
    ASSERT_TRUE(metadata);
    // The name store is filled from the metadata just listed, which is how a request can say "db"
    // in place of the full ZRN.
    auto manager = NewSecretManager(accessor, NewSecretManagerAuthz(authz), secretmanager::NewSecretNameZrnStore(*metadata));
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = *manager;
  }

  // GoogleTest runs this even when SetUp stopped early or skipped the test, so it has to cope with
  // a server that was not started.
  void TearDown() override {
    stopServer();
    ::unsetenv("FG_DAEMON_PORT");
  }
  // Shutdown comes first so that Serve can return; assigning an empty jthread then joins the old
  // one, and the server is destroyed last, when no thread uses it. A second call finds server_
  // null and does nothing, which lets a test stop the server itself before TearDown does so again.
  void stopServer() {
    if (!server_) return;
    server_->Shutdown();
    serving_ = {};
    server_.reset();
  }

  Result<std::string> ask(std::string_view invoker, std::string_view payload) {
    return manager_->Handle(payload, FakeContext(invoker));
  }

  static fg::testing::TempDir* keysDir_;
  static secrets::testing::VaultKeys* keys_;
  // Members are initialised in the order of declaration and dbPath_ reads dir_, so dir_ must stay
  // above it. Likewise serving_ stands below server_ so that it is destroyed, and thereby joined,
  // first.
  fg::testing::TempDir dir_{"fg-vault-sm"};
  std::string dbPath_ = dir_.path() + "/secretkeep/secrets.db";
  std::unique_ptr<ipc::HttpServer> server_;
  std::jthread serving_;
  std::shared_ptr<SecretManager> manager_;
};
fg::testing::TempDir* SecretManagerTest::keysDir_;
secrets::testing::VaultKeys* SecretManagerTest::keys_;

TEST_F(SecretManagerTest, AuthorisedFunctionsGetTheirSecretsAndOthersAreRefused) {
  fg::testing::LogCapture capture(kDefaultLoggerName);
  const std::string dbReply = R"({"ZRN":"zrn:zanth:secretkeep:::secret:db-AbCd","Name":"db","VersionId":"v2",)"
                              R"("SecretBinary":null,"SecretString":"db-pass-Zq81","VersionStages":["ZANTHCURRENT","blue"],)"
                              R"("CreatedDate":1700000123})";
  // The cases pin down several rules: member names and stages match whatever their case, a
  // VersionId does not select a version, and "%" as a stage is matched as plain text, not as a
  // wildcard. A caller without a grant, or without a name, gets the same 401 for a secret that
  // exists.
  struct Case {
    std::string_view invoker;
    std::string payload, want;
  } cases[] = {
      {kReader, R"({"SecretId":"db"})", dbReply},
      {kReader, R"({"secretid":"zrn:zanth:secretkeep:::secret:db-AbCd","VERSIONSTAGE":"Blue"})", dbReply},
      {kReader, R"({"SecretId":"db","VersionId":"v1"})", dbReply},  // versions go by stage only
      {kReader, R"({"SecretId":"db","VersionStage":"ZANTHPREVIOUS"})",
       R"({"ZRN":"zrn:zanth:secretkeep:::secret:db-AbCd","Name":"db","VersionId":"v1","SecretBinary":null,)"
       R"("SecretString":"db-old","VersionStages":["ZANTHPREVIOUS"],"CreatedDate":1700000123})"},
      {kReader, R"({"SecretId":"cert"})",
       R"({"ZRN":"zrn:zanth:secretkeep:::secret:cert-EfGh","Name":"cert","VersionId":"c1","SecretBinary":"AP8Q",)"
       R"("SecretString":"","VersionStages":["ZANTHCURRENT"],"CreatedDate":1700000123})"},
      {kReader, R"({"SecretId":"other"})", R"({"Status":401,"Message":"Unauthorized Request"})"},
      {kStranger, R"({"SecretId":"db"})", R"({"Status":401,"Message":"Unauthorized Request"})"},
      {"", R"({"SecretId":"db"})", R"({"Status":401,"Message":"Unauthorized Request"})"},
      {kReader, R"({"SecretId":"missing"})", R"({"Status":404,"Message":"Resource Not Found"})"},
      {kReader, R"({"SecretId":"db","VersionStage":"green"})", R"({"Status":404,"Message":"Resource Not Found"})"},
      {kReader, R"({"SecretId":"db","VersionStage":"%"})", R"({"Status":404,"Message":"Resource Not Found"})"},
      {kReader, R"({"SecretId":""})", R"({"Status":400,"Message":"Bad Request"})"},
      {kReader, R"({"SecretId":7})", R"({"Status":400,"Message":"Bad Request"})"},
      {kReader, R"(["db"])", R"({"Status":400,"Message":"Bad Request"})"},
      {kReader, "db-pass-Zq81 is not JSON", R"({"Status":400,"Message":"Bad Request"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.invoker) + " " + c.payload);
    // Refusals are successful results whose body carries the status, so even the 401, 404 and 400
    // cases must pass this assertion.
    auto reply = ask(c.invoker, c.payload);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, c.want);
  }
  // One of the payloads is the secret value followed by text that is no JSON, so a handler that
  // logged its bad input would be caught here, as would one that logged its reply.
  for (const auto& line : capture.Messages()) EXPECT_EQ(line.find(kDbValue), std::string::npos) << line;
}

TEST_F(SecretManagerTest, ABodyBeyondTheRequestBoundIsRefusedUnread) {
  fg::testing::LogCapture capture(kDefaultLoggerName);
  // The message itself contains a parenthesis followed by a quote, which would end a plain raw
  // string early; hence the x in the delimiter.
  const std::string tooLarge =
      R"x({"Status":400,"Message":"Bad Request: the payload exceeds the maximum size allowed (65536 bytes)"})x";
  const std::string badRequest = R"({"Status":400,"Message":"Bad Request"})";
  // A valid request padded with white space to n bytes, and a request that never ends, of n bytes.
  auto padded = [](size_t n) {
    std::string body = R"({"SecretId":"db"})";
    // The spaces go in right after the opening brace, where JSON allows them, so the request stays
    // valid at any length. The bare request has 17 bytes, so 65537 bytes take 65520 spaces; n must
    // not be below 17, or the unsigned subtraction wraps.
    body.insert(1, n - body.size(), ' ');
    return body;
  };
  auto unended = [](size_t n) {
    std::string body = R"({"SecretId":"db","VersionId":")";
    // The last string is not closed, so this is invalid JSON at any length. Beyond the bound it
    // must still get the size reply, which shows that size is judged before syntax.
    return body + std::string(n - body.size(), 'x');
  };
  struct Case {
    std::string name, payload, want;
    // Whether the body is within the bound and so gets parsed. An empty want stands for a request
    // that is served, whose reply is checked just for the secret value.
    bool parsed;
  } cases[] = {
      {"valid, one byte beyond", padded(kMaxRequestSize + 1), tooLarge, false},
      {"invalid, one byte beyond", unended(kMaxRequestSize + 1), tooLarge, false},
      {"valid, far beyond", padded(16 * kMaxRequestSize), tooLarge, false},
      {"valid, at the bound", padded(kMaxRequestSize), "", true},
      {"invalid, at the bound", unended(kMaxRequestSize), badRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log checks below search all captured lines, so lines left from the case before would
    // answer for this one.
    capture.appender().Clear();
    auto reply = ask(kReader, c.payload);
    ASSERT_TRUE(reply) << reply.error().Message();
    if (c.want.empty()) {
      EXPECT_NE(reply->find(kDbValue), std::string::npos) << *reply;
    } else {
      EXPECT_EQ(*reply, c.want);
    }
    // Only a body that was read can fail to unmarshal or name its secret.
    EXPECT_EQ(capture.Contains("failed to unmarshal the input"), c.parsed && c.want == badRequest);
    EXPECT_EQ(capture.Contains("Getting Secret"), c.parsed && c.want.empty());
    // Exactly the oversized cases log this line, so a body is either refused by size or parsed,
    // not both.
    EXPECT_EQ(capture.Contains("Refusing a request larger than the bound unread"), !c.parsed);
  }

  // Served as the daemon serves it, on one busy core, three bodies of 30 MiB are each refused
  // with the same reply within the function's time-out, while none of them ever lies whole in
  // the component's memory: its peak grows by less than 8 MiB over the three, where holding one
  // whole would take 30. The daemon hands the component only the bound's worth of each, with the
  // whole length, which the log names; a request within the bound is still read.
  fg::testing::ServedComponent served(kSelf, kReader, "SecretManagerComponent.*", true);
  ASSERT_TRUE(served.Started()) << served.Output();
  // 30 MiB are 31457280 bytes, the number looked for in the component's output below.
  const std::string body = padded(size_t{30} << 20);
  // Both starting values are taken once the component is up, so what it reads and allocates while
  // starting does not count.
  const uint64_t startKb = served.ResetPeakKb();
  const uint64_t readBefore = served.BytesRead();
  for (int i = 0; i < 3; ++i) {
    auto r = served.Invoke(body);
    ASSERT_TRUE(r) << r.error().Message();
    // The refusal is an ordinary payload with an empty FunctionError, so the invoker does not see
    // it as a crash of the function.
    EXPECT_EQ(r->Payload, tooLarge);
    EXPECT_EQ(r->FunctionError, "");
  }
  const uint64_t grownKb = served.PeakKb() - startKb;
  EXPECT_LT(grownKb, 8u * 1024) << "peak from " << startKb << " kB";
  // The three bodies add up to 90 MiB, while the bound's worth of each comes to 192 KiB in all; 4
  // MiB leaves room for the rest of the traffic.
  EXPECT_LT(served.BytesRead() - readBefore, uint64_t{4} << 20);
  EXPECT_TRUE(served.WaitForOutput("Received request: 31457280 bytes")) << served.Output();
  // After three refusals the same process still has to serve a normal request.
  auto read = served.Invoke(R"({"SecretId":"db"})");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_NE(read->Payload.find(kDbValue), std::string::npos) << read->Payload;
  RecordProperty("peakGrowthKb", static_cast<int>(grownKb));
}

// Any function may invoke the secret manager: thousands of refused requests leave a few lines,
// not one each.
TEST_F(SecretManagerTest, RefusalsRepeatedAtWillAreHeldBackInTheLog) {
  fg::testing::LogCapture capture(kDefaultLoggerName);
  // One payload for each way to be refused, paired with the log line it causes. The last one is
  // nothing but spaces, which is enough because its size is judged before its contents.
  const struct {
    std::string payload, line;
  } cases[] = {
      {"not JSON", "failed to unmarshal the input"},
      {R"({"SecretId":""})", "SecretId field is nil"},
      {R"({"SecretId":"db","VersionStage":"green"})", "failed to get Secret"},
      {std::string(kMaxRequestSize + 1, ' '), "Refusing a request larger than the bound unread"},
  };
  for (const auto& c : cases) {
    fg::testing::ExpectRepeatsHeldBack(capture, c.line, 3000, [&] {
      auto reply = ask(kReader, c.payload);
      // The prefix fits both 400 and 404, since the cases differ in their status.
      EXPECT_TRUE(reply && reply->starts_with(R"({"Status":4)"));
    });
  }
}
// The component of the served part above: this fixture's secret manager on the real runtime, in a
// fresh run of this program. It runs only there.
class SecretManagerComponent : public SecretManagerTest {
 protected:
  // Hides the fixture's own version so that an ordinary run makes no keys for a test that will be
  // skipped. The tear-down has the same condition, which keeps creation and deletion paired.
  static void SetUpTestSuite() {
    if (fg::testing::InServedComponent()) SecretManagerTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    if (fg::testing::InServedComponent()) SecretManagerTest::TearDownTestSuite();
  }
  void SetUp() override {
    // Outside the served run this skips before anything is built, leaving server_ null for
    // TearDown.
    if (!fg::testing::InServedComponent()) GTEST_SKIP() << "run by ABodyBeyondTheRequestBoundIsRefusedUnread";
    SecretManagerTest::SetUp();
  }
};

// The body test starts this through the filter "SecretManagerComponent.*", so renaming the fixture
// means changing that string as well.
TEST_F(SecretManagerComponent, Serves) { fg::testing::ServeAsComponent(manager_); }

TEST_F(SecretManagerTest, WithoutTheKeyServerEveryRequestIsAnInternalError) {
  // The accessor was set up while the server still ran, and the request fails all the same once it
  // is gone, so the data key is unwrapped when a secret is asked for. Unlike the 4xx refusals,
  // this comes back as an error whose message is the status body.
  stopServer();
  auto reply = ask(kReader, R"({"SecretId":"db"})");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrorInternalError));
  EXPECT_EQ(reply.error().Message(), R"({"Status":500,"Message":"Internal Error"})");
}

TEST_F(SecretManagerTest, TheVaultAndItsDirectoryAreForTheOwnerOnly) {
  struct stat st{};
  ASSERT_EQ(::stat(dbPath_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/secretkeep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A first start without a vault makes an empty one that answers 404, and loose modes of an
  // existing vault are tightened.
  fg::testing::TempDir fresh("fg-vault-sm");
  // Neither a nor b exists yet, so the call has to make the directories as well as the file.
  const std::string path = fresh.path() + "/a/b/secrets.db";
  ASSERT_TRUE(SetUpEmptySecretDbIfAbsent(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Loosened by hand so that the second call meets an existing vault with the wrong mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SetUpEmptySecretDbIfAbsent(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::shared_ptr<secrets::vault::ISecretsAccessor> empty =
      secrets::vault::NewEncryptedSecretsAccessor(path, NewDefaultEdkAccessorWithPath(path), Logger());
  // No policies are registered and no names are known, yet the answer is 404 and not 401: an
  // unknown name is settled before any grant matters.
  auto manager = NewSecretManager(empty, NewSecretManagerAuthz(authz::NewAuthZManager()),
                                  secretmanager::NewSecretNameZrnStore({}));
  ASSERT_TRUE(manager);
  EXPECT_EQ(*(*manager)->Handle(R"({"SecretId":"db"})", FakeContext(kReader)),
            R"({"Status":404,"Message":"Resource Not Found"})");
}

}  // namespace
}  // namespace fg::components::secretmanager
