// The role providers and the token client against the stand-in token service over real TLS:
// assume-role over a source's static keys (then the issued keys used for a signed call),
// multi-factor codes, web identity from a token file (rotated, missing, refused, retried),
// unsigned and signed calls with every signature checked by the independent signing reference,
// retried and refused replies. And, without a peer, the provider's request fields (duration,
// jitter, session name, expiry window) through a recording client.
#include "cloudsdk/rolecredentials/providers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/signer/signer.h"
#include "cloudsdk/tokenservice/client.h"
#include "fakes/cloud.h"
#include "support/child_program.h"
#include "support/core_client.h"
#include "support/files.h"
#include "support/signatures.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::rolecredentials {
namespace {

using namespace std::chrono_literals;
using commons::Duration;
using Json = nlohmann::json;
using tokenservice::Tokenvend;

constexpr const char* kRegion = "eu-north-1";
constexpr const char* kSourceKey = "FGKEYSOURCE0000001";
constexpr const char* kSourceSecret = "source-secret-key";
// Retries come on top of the first attempt, so one call sends at most 2 + 1 = 3 requests.
constexpr int kMaxRetries = 2;

// The account number inside the name is the one GetCallerIdentity is expected to report once a
// role has been assumed.
std::string roleZrn(const std::string& name) { return "zrn:zanth:access::150987654321:role/" + name; }

// The session's side: what a configuration provider hands a new token client.
class TestConfigProvider final : public client::ConfigProvider {
 public:
  TestConfigProvider(config::Config cfg, std::string endpoint) : cfg_(std::move(cfg)), endpoint_(std::move(endpoint)) {}
  // Both arguments are ignored: whichever service asks, and whatever extra configurations it
  // passes, it gets the settings given to the constructor.
  client::Config ClientConfig(std::string_view, const std::vector<config::Config>&) override {
    request::Handlers handlers = defaults::Handlers();
    // Adds parameter checks to the default handlers. The test of an input without a role relies on
    // a refusal before anything is sent.
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    // The configuration is copied for each client, so a client that changes its own copy does not
    // affect the next one.
    return client::Config{std::make_shared<config::Config>(cfg_), handlers, "zanth", endpoint_, kRegion, "tokens"};
  }

 private:
  config::Config cfg_;
  std::string endpoint_;
};

class AgainstStandIn : public ::testing::Test {
 protected:
  // The cloud has to exist before the HTTP client built from it, and the source key must be known
  // to the token service before a call signed with it can be verified.
  static void SetUpTestSuite() {
    cloud_ = new fakes::StandInCloud();
    http_ = new std::shared_ptr<const httpclient::HttpClient>(testing::CoreHttpClient(*cloud_));
    cloud_->StartTokenService().Know(kSourceKey, kSourceSecret);
  }
  // Releases in the reverse order of creation: the client was built from the cloud, so it goes
  // first.
  static void TearDownTestSuite() {
    delete http_;
    delete cloud_;
  }
  // Signatures are checked after every test, whatever the test itself looked at. Replies still
  // queued are then dropped, or the next test's first request would receive them.
  void TearDown() override {
    verifySignatures();
    service().Replies().Clear();
  }

  // Called throughout to reach the running service, so StartTokenService has to hand back the same
  // instance with its roles, keys and received requests intact.
  static fakes::FakeTokenService& service() { return cloud_->StartTokenService(); }

  // The empty sleep function makes retries immediate, so tests that use up the retry limit do not
  // wait out the delays. Without given credentials the source's static keys are used.
  config::Config Config(std::shared_ptr<credentials::Credentials> creds) {
    config::Config cfg = defaults::Config();
    cfg.WithHTTPClient(*http_).WithRegion(kRegion).WithMaxRetries(kMaxRetries).WithSleepDelay([](Duration) {});
    cfg.WithCredentials(creds ? creds : credentials::NewStaticCredentials(kSourceKey, kSourceSecret, ""));
    return cfg;
  }
  TestConfigProvider Provider(std::shared_ptr<credentials::Credentials> creds = nullptr) {
    return TestConfigProvider(Config(std::move(creds)), service().Endpoint());
  }
  // Builds a fresh client on each call. The signing handler is passed in explicitly, and the
  // credentials decide which key it signs with.
  std::shared_ptr<Tokenvend> Client(std::shared_ptr<credentials::Credentials> creds = nullptr) {
    auto p = Provider(std::move(creds));
    return Tokenvend::New(p, signer::SignRequestHandler());
  }

  // Every signed request the service received since the test began carries a signature the
  // reference computes alike with the secret of the key it names.
  void verifySignatures() {
    // The trailing underscore is needed because "signed" is a C++ keyword.
    std::vector<testing::SignedRequest> signed_;
    const auto received = service().Received();
    for (size_t i = receivedBefore_; i < received.size(); ++i) {
      const auto& r = received[i];
      // Web identity calls go out unsigned and name no key, so there is no secret to check them
      // with.
      if (r.accessKeyId.empty()) continue;
      // The target is rebuilt as it was sent: path "/" with query "a=b" gives "/?a=b", and an
      // empty query adds no question mark. The secret is looked up per key, since source keys and
      // issued keys both sign.
      signed_.push_back({r.method, r.query.empty() ? r.path : r.path + "?" + r.query, r.headers, r.body,
                         service().SecretOf(r.accessKeyId)});
    }
    testing::ExpectSignaturesVerify(signed_);
  }

  // Returns a copy of the requests from this test on. It is a snapshot: after further calls it has
  // to be taken again.
  std::vector<fakes::TokenRequest> ReceivedSince() const {
    auto all = service().Received();
    return std::vector<fakes::TokenRequest>(all.begin() + static_cast<std::ptrdiff_t>(receivedBefore_), all.end());
  }

  static bool hasHeader(const fakes::TokenRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (fakes::IsHeader(n, name)) return true;
    }
    return false;
  }

  // Held as plain pointers so that creation and destruction happen in the suite's set-up and
  // tear-down, not at static initialisation and program exit.
  static fakes::StandInCloud* cloud_;
  static std::shared_ptr<const httpclient::HttpClient>* http_;
  // Evaluated when each test object is constructed, which googletest does after SetUpTestSuite, so
  // cloud_ is already set. The number marks where this test's own requests begin.
  size_t receivedBefore_ = service().Received().size();
};

fakes::StandInCloud* AgainstStandIn::cloud_ = nullptr;
std::shared_ptr<const httpclient::HttpClient>* AgainstStandIn::http_ = nullptr;

// Follows the whole chain: the source's static keys sign AssumeRole, the reply's keys become the
// credentials, and those keys sign the next call.
TEST_F(AgainstStandIn, AssumesARoleOverTheSourcesStaticKeysAndTheIssuedKeysSign) {
  service().Role(roleZrn("edge"));
  auto provider = Provider();
  // The function in braces adjusts the provider before it is used. Only the session name is set,
  // so the other request fields checked below show the defaults.
  auto creds = NewCredentials(provider, signer::SignRequestHandler(), roleZrn("edge"),
                              {[](AssumeRoleProvider& p) { p.RoleSessionName = "edge-session"; }});
  auto value = creds->Get();
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  const auto issued = service().Issued();
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(value->AccessKeyID, issued.back().accessKeyId);
  EXPECT_EQ(value->SecretAccessKey, issued.back().secretAccessKey);
  EXPECT_EQ(value->SessionToken, issued.back().sessionToken);
  EXPECT_EQ(value->ProviderName, "AssumeRoleProvider");
  auto expires = creds->ExpiresAt();
  ASSERT_TRUE(expires.has_value());
  // Compared in whole seconds, so a fraction of a second lost on the way through the reply does
  // not matter. The equality also shows that without an ExpiryWindow nothing is taken off the
  // service's expiry.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*expires),
            std::chrono::floor<std::chrono::seconds>(issued.back().expiration));
  // Cached: no second call.
  ASSERT_TRUE(creds->Get().has_value());
  auto received = ReceivedSince();
  // Two calls to Get have been made, but one request arrived, because the second was answered from
  // the cached value.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].accessKeyId, kSourceKey);
  EXPECT_EQ(received[0].form.at("Action"), "AssumeRole");
  EXPECT_EQ(received[0].form.at("DurationSeconds"), "900");
  EXPECT_EQ(received[0].form.at("RoleSessionName"), "edge-session");
  // The device field is left out altogether, not sent empty, when no SerialNumber is set.
  EXPECT_EQ(received[0].form.count("SerialNumber"), 0u);

  // The assumed role's keys sign the next call, with its session token.
  auto caller = Client(creds)->GetCallerIdentity({});
  ASSERT_FALSE(caller.Err) << caller.Err->Message();
  EXPECT_EQ(caller.Output->Account, "150987654321");
  EXPECT_EQ(caller.Output->UserId, issued.back().accessKeyId);
  // The earlier copy does not grow, so the list is fetched again to see the second request.
  received = ReceivedSince();
  ASSERT_EQ(received.size(), 2u);
  // The key id shows that the issued key signed this call and not the source key. TearDown then
  // verifies the signature with that key's secret.
  EXPECT_EQ(received[1].accessKeyId, issued.back().accessKeyId);
}

// A role guarded by a device and a code. The table covers where the code comes from, how often the
// source is asked, and whether a request leaves at all.
TEST_F(AgainstStandIn, AssumesARoleWithAMultiFactorCode) {
  const std::string role = roleZrn("guarded");
  service().Role(role, std::make_pair(std::string("device-000123"), std::string("654321")));
  struct Case {
    const char* name;
    std::optional<std::string> tokenCode;
    std::optional<Result<std::string>> fromSource;  // none: no code source
    std::string code;                               // empty: success
    // Counts calls of the code source. A fixed code must leave it at 0, as a source may well
    // prompt a person.
    int sourceCalls;
    size_t sent;
  };
  const Case cases[] = {
      {"fixed code wins over the source", "654321", Result<std::string>("000000"), "", 0, 1},
      {"code from the source", std::nullopt, Result<std::string>("654321"), "", 1, 1},
      {"wrong code", std::nullopt, Result<std::string>("000000"), "AccessDenied", 1, 1},
      {"no code at all", std::nullopt, std::nullopt, "AssumeRoleTokenNotAvailable", 0, 0},
      {"the source fails", std::nullopt, Result<std::string>(Fail(errors::New("Cancelled", "no code typed"))),
       "Cancelled", 1, 0},
  };
  for (const auto& c : cases) {
    // The cases share one service and one test, so each needs its own starting count.
    const size_t before = service().Received().size();
    int calls = 0;
    auto creds = NewCredentialsWithClient(NewAssumeRoler(Client()), role, {[&](AssumeRoleProvider& p) {
                                            p.SerialNumber = "device-000123";
                                            p.TokenCode = c.tokenCode;
                                            if (c.fromSource) {
                                              // The lambda holds its own copy of the prepared
                                              // result but refers to the local counter, so the
                                              // credentials must not outlive this turn of the
                                              // loop.
                                              p.TokenProvider = [&, r = *c.fromSource] {
                                                ++calls;
                                                return r;
                                              };
                                            }
                                          }});
    auto value = creds->Get();
    EXPECT_EQ(calls, c.sourceCalls) << c.name;
    // A wrong code is found out by the service and costs one request. A missing code or a failing
    // source stops the call earlier, with none sent.
    EXPECT_EQ(service().Received().size() - before, c.sent) << c.name;
    if (c.code.empty()) {
      ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error().Message();
      const auto last = service().Received().back();
      EXPECT_EQ(last.form.at("SerialNumber"), "device-000123") << c.name;
      EXPECT_EQ(last.form.at("TokenCode"), "654321") << c.name;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.name;
    // The source's own error code, "Cancelled", comes through at the top level instead of being
    // hidden under a general one.
    EXPECT_EQ(errors::Code(value.error()), c.code) << c.name << ": " << value.error().Message();
    // Failures also carry the provider's name, whether they arose locally or in the service's
    // reply.
    EXPECT_EQ(credentials::ProviderNameOf(value.error()), "AssumeRoleProvider") << c.name;
  }
}

TEST_F(AgainstStandIn, TakesTheWebIdentityTokenFromItsFileUnsignedAndRereadsIt) {
  const std::string role = roleZrn("web");
  testing::TempDir dir("web-identity");
  const std::string path = dir / "token";
  // The trailing newline is deliberate: the token must be sent exactly as the file holds it, and
  // the service is told to expect the same bytes.
  testing::WriteFile(path, "header.payload.sig\n");
  service().WebIdentity(role, "header.payload.sig\n");

  // The session has keys: the call still goes out unsigned.
  auto provider = Provider();
  // The empty string is the session name, which makes the provider generate one.
  auto creds = NewWebIdentityCredentials(provider, signer::SignRequestHandler(), role, "", path);
  auto value = creds->Get();
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  EXPECT_EQ(value->ProviderName, "WebIdentityCredentials");
  EXPECT_EQ(value->AccessKeyID, service().Issued().back().accessKeyId);

  testing::WriteFile(path, "rotated.token.sig");
  service().WebIdentity(role, "rotated.token.sig");
  // Drops the cached value. Without this the next Get could be answered from the cache, and the
  // rotated file would not be read.
  creds->Expire();
  value = creds->Get();
  ASSERT_TRUE(value.has_value()) << value.error().Message();

  const auto received = ReceivedSince();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    // The session's static keys are at hand, so the missing header shows that signing was left out
    // for this call and not that keys were lacking.
    EXPECT_FALSE(hasHeader(r, "Authorization"));
    EXPECT_FALSE(hasHeader(r, "X-Zth-Security-Token"));
    EXPECT_EQ(r.form.at("Action"), "AssumeRoleWithWebIdentity");
    // No duration is sent here, unlike plain AssumeRole, which fills in 900 seconds by default.
    EXPECT_EQ(r.form.count("DurationSeconds"), 0u);
  }
  EXPECT_EQ(received[0].form.at("WebIdentityToken"), "header.payload.sig\n");
  EXPECT_EQ(received[1].form.at("WebIdentityToken"), "rotated.token.sig");
  // No session name given: a new one each time.
  EXPECT_NE(received[0].form.at("RoleSessionName"), received[1].form.at("RoleSessionName"));
}

// Goes from failures before sending, through a token that keeps being refused, to one that is
// accepted on the second attempt. The order matters because the request counts add up over the
// test.
TEST_F(AgainstStandIn, ReportsWebIdentityFailuresAndRetriesARefusedTokenOnce) {
  const std::string role = roleZrn("web-failing");
  testing::TempDir dir("web-identity");
  const std::string path = dir / "token";
  service().WebIdentity(role, "expected-token");
  // Gives a new provider and client for each call. Retrieve is called on the provider directly, so
  // no cached credentials come between the cases.
  auto make = [&](std::string file) {
    return std::make_shared<WebIdentityRoleProvider>(Client(), std::make_shared<FetchTokenPath>(std::move(file)), role,
                                                     "session");
  };

  auto missing = make(dir / "absent")->Retrieve();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errors::Code(missing.error()), "WebIdentityErr");
  // The message ends with a colon and a space because the reason is not part of it; the reason is
  // the nested error read next.
  EXPECT_EQ(errors::MessageOf(missing.error()), "failed fetching WebIdentity token: ");
  auto cause = errors::As(missing.error())->OrigErr();
  ASSERT_TRUE(cause);
  // Outer and inner error share the code WebIdentityErr, so only the message tells the failed
  // fetch from the unreadable file.
  EXPECT_EQ(errors::Code(*cause), "WebIdentityErr");
  EXPECT_EQ(errors::MessageOf(*cause), "unable to read file at " + (dir / "absent"));
  EXPECT_EQ(ReceivedSince().size(), 0u);

  // A FIFO in the token file's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so an
  // ordinary open would hang the test.
  auto fifo = make(dir / "fifo")->Retrieve();
  ASSERT_FALSE(fifo.has_value());
  cause = errors::As(fifo.error())->OrigErr();
  ASSERT_TRUE(cause);
  EXPECT_EQ(errors::MessageOf(*cause), "unable to read file at " + (dir / "fifo"));
  EXPECT_EQ(ReceivedSince().size(), 0u);

  // A refused token is retried as a transient failure, up to the retry limit.
  testing::WriteFile(path, "wrong-token");
  auto refused = make(path)->Retrieve();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errors::Code(refused.error()), "WebIdentityErr");
  EXPECT_EQ(errors::MessageOf(refused.error()), "failed to retrieve credentials");
  cause = errors::As(refused.error())->OrigErr();
  ASSERT_TRUE(cause);
  // The service's code and status survive one level down, under the provider's general error.
  EXPECT_EQ(errors::Code(*cause), "InvalidIdentityToken");
  EXPECT_EQ(errors::StatusCode(*cause), 400);
  // The missing file and the FIFO sent nothing, so the total for the test so far is this one call:
  // 2 retries and the first attempt, 3 requests.
  EXPECT_EQ(ReceivedSince().size(), static_cast<size_t>(kMaxRetries + 1));

  // Refused once, then accepted; an identity provider's hiccup is retried the same way.
  testing::WriteFile(path, "expected-token");
  for (const char* code : {"InvalidIdentityToken", "IDPCommunicationError"}) {
    const size_t before = service().Received().size();
    // One queued fault answers the first request. The queue is then empty and the second request
    // gets the service's normal answer, hence two requests for each code.
    service().Replies().Push(fakes::TokenServiceFault::Error(code, "try again"));
    auto value = make(path)->Retrieve();
    ASSERT_TRUE(value.has_value()) << code << ": " << value.error().Message();
    EXPECT_EQ(service().Received().size() - before, 2u) << code;
  }
}

TEST_F(AgainstStandIn, RefusesARejectedInputBeforeSendingAndAReplyWithoutCredentials) {
  auto c = Client();
  // The session name is set but the role is not, so the input fails the parameter checks.
  auto rejected = c->AssumeRole(tokenservice::AssumeRoleInput().SetRoleSessionName("s1"));
  ASSERT_TRUE(rejected.Err);
  EXPECT_EQ(errors::Code(*rejected.Err), "InvalidParameter");
  EXPECT_EQ(ReceivedSince().size(), 0u);

  service().Role(roleZrn("bare"));
  const char* bare =
      "<AssumeRoleResponse><AssumeRoleResult><PackedPolicySize>3</PackedPolicySize></AssumeRoleResult>"
      "</AssumeRoleResponse>";
  // A queued reply takes the place of the service's own answer, which for this registered role
  // would hold credentials.
  service().Replies().Push(fakes::HttpsReply{.status = 200, .body = bare, .contentType = "text/xml"});
  auto out = c->AssumeRole(tokenservice::AssumeRoleInput().SetRoleZrn(roleZrn("bare")).SetRoleSessionName("s1"));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  // At client level a reply without credentials is still a success: the field is empty while the
  // rest of the result is decoded.
  EXPECT_FALSE(out.Output->Credentials);
  EXPECT_EQ(out.Output->PackedPolicySize, 3);

  // Queued again because the first copy was used up by the call above.
  service().Replies().Push(fakes::HttpsReply{.status = 200, .body = bare, .contentType = "text/xml"});
  auto creds = NewCredentialsWithClient(NewAssumeRoler(c), roleZrn("bare"));
  auto value = creds->Get();
  ASSERT_FALSE(value.has_value());
  // The provider is stricter than the client: it has no use for a result without credentials and
  // turns the same reply into an error.
  EXPECT_EQ(errors::Code(value.error()), "InvalidResponse");

  // A service error is a request failure with the service's code, status and request id.
  auto denied = c->AssumeRole(tokenservice::AssumeRoleInput().SetRoleZrn(roleZrn("unknown")).SetRoleSessionName("s1"));
  ASSERT_TRUE(denied.Err);
  // This role was not registered with the service, which is why it is denied.
  EXPECT_EQ(errors::Code(*denied.Err), "AccessDenied");
  EXPECT_EQ(errors::StatusCode(*denied.Err), 403);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(errors::RequestID(*denied.Err).rfind("req-", 0), 0u);
}

// Debug dumps with bodies never show a secret: neither the token a request carries nor the
// credentials a reply holds.
TEST_F(AgainstStandIn, LeavesSecretsOutOfDebugDumps) {
  // Collects the log as one text. The mutex lets Log be called from another thread while the text
  // grows.
  struct Capture : config::Logger {
    void Log(const std::vector<std::string>& values) override {
      std::lock_guard lock(mu);
      for (const auto& v : values) text += v + "\n";
    }
    std::mutex mu;
    std::string text;
  };
  auto capture = std::make_shared<Capture>();
  const std::string role = roleZrn("dumped");
  service().Role(role);
  service().WebIdentity(role, "identity-token-never-logged");
  // The configuration is built by hand here because Provider offers no way to set the log level
  // and logger.
  config::Config cfg = Config(nullptr);
  cfg.WithLogLevel(config::LogDebugWithHTTPBody).WithLogger(capture);
  TestConfigProvider provider(cfg, service().Endpoint());
  auto c = Tokenvend::New(provider, signer::SignRequestHandler());

  auto assumed = c->AssumeRole(tokenservice::AssumeRoleInput().SetRoleZrn(role).SetRoleSessionName("s1"));
  // Both calls have to succeed; otherwise the reply with its credentials might not have been
  // dumped, and the searches below would prove little.
  ASSERT_FALSE(assumed.Err) << assumed.Err->Message();
  auto web = c->AssumeRoleWithWebIdentity(tokenservice::AssumeRoleWithWebIdentityInput()
                                              .SetRoleZrn(role)
                                              .SetRoleSessionName("s1")
                                              .SetWebIdentityToken("identity-token-never-logged"));
  ASSERT_FALSE(web.Err) << web.Err->Message();
  // Takes the same mutex as Log, since the text is read directly from here on.
  std::lock_guard lock(capture->mu);
  // Shows that the request was really logged. An empty log would pass the searches for secrets as
  // well.
  EXPECT_NE(capture->text.find("AssumeRoleWithWebIdentity"), std::string::npos) << capture->text;
  EXPECT_EQ(capture->text.find("identity-token-never-logged"), std::string::npos) << capture->text;
  // Goes through the keys the service has issued, those of this test's two calls among them. The
  // secret and the session token must not appear; the access key id is not checked.
  for (const auto& issued : service().Issued()) {
    EXPECT_EQ(capture->text.find(issued.secretAccessKey), std::string::npos) << capture->text;
    EXPECT_EQ(capture->text.find(issued.sessionToken), std::string::npos) << capture->text;
  }
}

// ---- the provider's request fields, through a recording client ----

class RecordingRoler : public AssumeRolerWithContext {
 public:
  // Both entry points give the same answer and differ in the counter they raise, which reveals the
  // route the provider took.
  tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRole(const tokenservice::AssumeRoleInput& in) override {
    ++plain;
    return answer(in);
  }
  tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRoleWithContext(
      std::stop_token, const tokenservice::AssumeRoleInput& in) override {
    ++withContext;
    return answer(in);
  }

  std::vector<tokenservice::AssumeRoleInput> inputs;
  int plain = 0;
  int withContext = 0;
  // A fixed expiry lets the provider's result be compared exactly, without allowing for the time
  // the test takes.
  commons::WallTime expiration = commons::WallTime(std::chrono::seconds(2000000000));

 private:
  // Records the input before answering, so inputs.back() is the latest request. The reply carries
  // complete credentials and no error.
  tokenservice::Outcome<tokenservice::AssumeRoleOutput> answer(const tokenservice::AssumeRoleInput& in) {
    inputs.push_back(in);
    auto out = std::make_shared<tokenservice::AssumeRoleOutput>();
    out->SetCredentials(std::make_shared<tokenservice::Credentials>(tokenservice::Credentials()
                                                                        .SetAccessKeyId("FGKEYRECORDED00001")
                                                                        .SetSecretAccessKey("s")
                                                                        .SetSessionToken("t")
                                                                        .SetExpiration(expiration)));
    return {out, std::nullopt};
  }
};

TEST(AssumeRoleProvider, FillsDurationJitterSessionNameAndExpiry) {
  auto roler = std::make_shared<RecordingRoler>();
  commons::WallTime now = commons::WallTime(std::chrono::seconds(1700000000));
  // The clock is a function reading the local variable by reference, so the test moves time
  // forward by changing that variable.
  AssumeRoleProvider p([&] { return now; });
  p.Client = roler;
  p.RoleZRN = roleZrn("r");
  p.ExpiryWindow = 60s;
  ASSERT_TRUE(p.Retrieve().has_value());
  // The provider was given no Duration, so this is its default, in seconds.
  EXPECT_EQ(roler->inputs.back().DurationSeconds, 900);
  // The generated name is the clock's time in nanoseconds: 1700000000 seconds times 1000000000.
  EXPECT_EQ(roler->inputs.back().RoleSessionName, "1700000000000000000");
  // The client offers both entry points, and the provider must choose the one that takes a stop
  // token.
  EXPECT_EQ(roler->withContext, 1);
  EXPECT_EQ(roler->plain, 0);
  // Credentials count as expired one window early: 2000000000 - 60 = 1999999940 seconds.
  EXPECT_EQ(p.ExpiresAt(), roler->expiration - 60s);
  EXPECT_FALSE(roler->inputs.back().SerialNumber);

  // The generated name is kept; the lifetime shrinks by at most a tenth.
  now += 5s;
  p.Duration = 1h;
  // One hour is 3600 seconds and a tenth of it is 360, so the lifetime requested lies between 3240
  // and 3600.
  p.MaxJitterFrac = 0.1;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.Retrieve().has_value());
    // A missing duration becomes -1 and so fails the lower bound instead of being read from an
    // empty optional.
    const int64_t d = roler->inputs.back().DurationSeconds.value_or(-1);
    EXPECT_GE(d, 3240);
    EXPECT_LE(d, 3600);
    seen.insert(d);
    // The clock has moved on by 5 seconds, so a name generated afresh would be
    // 1700000005000000000. The old value shows that the first name was kept.
    EXPECT_EQ(roler->inputs.back().RoleSessionName, "1700000000000000000");
  }
  // The bounds alone would also hold for a constant 3600. Two different values in 200 tries show
  // that the jitter is applied.
  EXPECT_GT(seen.size(), 1u);
}

// A client that lacks the stop-token entry point must still work through the plain one, with the
// same defaults filled in.
TEST(AssumeRoleProvider, CallsAClientWithoutContextPlainly) {
  class PlainOnly : public AssumeRoler {
   public:
    tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRole(const tokenservice::AssumeRoleInput& in) override {
      return inner.AssumeRole(in);
    }
    // Held as a member and not as a base class, so the provider cannot discover the recording
    // client's stop-token entry point through PlainOnly.
    RecordingRoler inner;
  };
  auto plain = std::make_shared<PlainOnly>();
  auto creds = NewCredentialsWithClient(plain, roleZrn("r"));
  ASSERT_TRUE(creds->Get().has_value());
  EXPECT_EQ(plain->inner.plain, 1);
  EXPECT_EQ(plain->inner.inputs.back().DurationSeconds, 900);
}

}  // namespace
}  // namespace fg::cloudsdk::rolecredentials
