// The session against a temporary HOME and environment: where region, profile, TLS files and
// monitoring come from, what a client made from it gets, and the failures that refuse a session.
// The TLS cases reach a stand-in HTTPS server signed by a test authority.
#include "cloudsdk/session/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/credentials/signon/provider.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/logs/client.h"
#include "cloudsdk/monitoring/monitoring.h"
#include "cloudsdk/sharedconfig/sharedconfig.h"
#include "fakes/cloud.h"
#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "httpclient/httpclient.h"
#include "support/core_client.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::session {
namespace {

// Keeps what is logged as plain lines, so a test can check both the wording of a message and that
// nothing else was logged.
class RecordingLogger final : public config::Logger {
 public:
  void Log(const std::vector<std::string>& values) override {
    std::string line;
    // The values of one call become one line with single spaces between them: "Enabling" and "CSM"
    // would give "Enabling CSM". The separator depends on the line so far, so an empty first value
    // leaves no leading space.
    for (const auto& v : values) line += (line.empty() ? "" : " ") + v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// A temporary HOME with its .zanth directory, and an environment without any of the SDK's
// variables.
struct Home {
  // Declared before env, so it is built first and destroyed last: the directory exists for as long
  // as the environment that points at it.
  testing::TempDir dir{"session-home"};
  testing::ScopedEnv env{{"ZANTH", "HOME"}};
  Home() {
    env.Set("HOME", dir.path());
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(::mkdir((dir / ".zanth").c_str(), 0700), 0);
  }
  void Credentials(const std::string& text) { testing::WriteFile(dir / ".zanth/credentials", text); }
  void Config(const std::string& text) { testing::WriteFile(dir / ".zanth/config", text); }
};

// A caller's configuration that brings its own credentials, so NewSession has no source of
// credentials to settle and the cases can turn on files and variables alone. An empty region
// counts as none given, which lets the environment or a profile supply it.
config::Config DaemonConfig(std::string region) {
  config::Config c;
  c.WithRegion(std::move(region))
      .WithHTTPClient(httpclient::GenerateHttpClient(nullptr, std::chrono::seconds(5)))
      .WithCredentials(credentials::NewStaticCredentials("ZKIDFGTEST00000001", "SECRET", ""));
  return c;
}

// One row of the table. The two error fields decide the outcome together: both empty means a
// session must be made, either one set means it must be refused.
struct Case {
  std::string name;
  // Runs after the temporary HOME is in place and before NewSession. An ASSERT that fails inside
  // it leaves this function alone; the loop still goes on to make the session.
  std::function<void(Home&)> setup;
  std::string region;     // the caller's
  std::string errorCode;  // empty: the session is made
  // With an errorCode this is the message without its code; without one it is compared with the
  // error's whole text.
  std::string errorMessage;
  // Called for a session that was made. Null where being made, without hanging or failing, is all
  // the case asks.
  std::function<void(Session&, RecordingLogger&)> check;
};

TEST(Session, TakesWhatTheEnvironmentAndTheSharedFilesSay) {
  // The rows come in groups: the shared files and the region, TLS files, monitoring, then HOME
  // values that must lead to no file. Two of them differ just in naming a profile: the same broken
  // credentials file is logged when no profile is named and refuses the session when one is.
  const std::vector<Case> cases = {
      {"unparsable credentials file with caller credentials and no profile",
       [](Home& h) { h.Credentials("[default\n"); }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger& log) {
         EXPECT_EQ(config::StringValue(s.Config->Region), "eu-west-1");
         // ASSERT, since the next check reads the first line and must not run on an empty list.
         ASSERT_EQ(log.lines.size(), 1u);
         // rfind with start position 0 can match at the beginning alone, so this is a prefix test.
         // The rest of the line is not compared because it names the temporary directory.
         EXPECT_EQ(log.lines[0].rfind("ERROR: failed to load CSM configuration, SharedConfigLoadError: failed to load config file, ", 0), 0u)
             << log.lines[0];
       }},
      {"unparsable credentials file with a profile named",
       [](Home& h) { h.Credentials("[default\n"); h.env.Set("ZANTH_PROFILE", "dev"); }, "eu-west-1",
       std::string(sharedconfig::kSharedConfigLoadError), "", nullptr},
      {"profile in no file", [](Home& h) { h.Credentials("[other]\n"); h.env.Set("ZANTH_PROFILE", "dev"); }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger&) { EXPECT_EQ(config::StringValue(s.Config->Region), "eu-west-1"); }},
      {"empty caller region takes the environment's", [](Home& h) { h.env.Set("ZANTH_REGION", "us-west-2"); }, "", "", "",
       [](Session& s, RecordingLogger&) { EXPECT_EQ(config::StringValue(s.Config->Region), "us-west-2"); }},
      {"caller region wins over the environment's", [](Home& h) { h.env.Set("ZANTH_REGION", "us-west-2"); }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger&) { EXPECT_EQ(config::StringValue(s.Config->Region), "eu-west-1"); }},
      {"profile region only with the config file",
       [](Home& h) { h.Config("[profile dev]\nregion = ap-south-1\n"); h.env.Set("ZANTH_PROFILE", "dev"); h.env.Set("ZANTH_SDK_LOAD_CONFIG", "true"); },
       "", "", "",
       [](Session& s, RecordingLogger&) { EXPECT_EQ(config::StringValue(s.Config->Region), "ap-south-1"); }},
      {"profile region ignored without the config file",
       [](Home& h) { h.Config("[profile dev]\nregion = ap-south-1\n"); h.env.Set("ZANTH_PROFILE", "dev"); }, "", "", "",
       [](Session& s, RecordingLogger&) { EXPECT_EQ(config::StringValue(s.Config->Region), ""); }},
      {"CA bundle file missing", [](Home& h) { h.env.Set("ZANTH_CA_BUNDLE", h.dir / "missing.pem"); }, "eu-west-1",
       std::string(kErrCodeLoadCustomCABundle), "failed to open custom CA bundle PEM file", nullptr},
      // Named files are read without waiting on what stands there: a FIFO would block for ever.
      {"CA bundle a FIFO", [](Home& h) {
         // Nobody opens the other end of this FIFO, so an ordinary blocking open for reading would
         // hang the test instead of failing it.
         ASSERT_EQ(::mkfifo((h.dir / "fifo.pem").c_str(), 0600), 0);
         h.env.Set("ZANTH_CA_BUNDLE", h.dir / "fifo.pem");
       }, "eu-west-1", std::string(kErrCodeLoadCustomCABundle), "failed to open custom CA bundle PEM file", nullptr},
      {"shared files that are a FIFO and a device", [](Home& h) {
         ASSERT_EQ(::mkfifo((h.dir / "fifo").c_str(), 0600), 0);
         h.env.Set("ZANTH_SHARED_CREDENTIALS_FILE", h.dir / "fifo");
         // Reading this device never reaches an end, so reading it whole as a file would not
         // finish. The session is expected all the same: neither path gives settings, and neither
         // is an error.
         h.env.Set("ZANTH_CONFIG_FILE", "/dev/zero");
         // Without this the config file is not consulted, as the profile region cases show, and
         // the device would go untested.
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "true");
       }, "eu-west-1", "", "", nullptr},
      {"CA bundle without a certificate", [](Home& h) {
         // The file opens and reads well but holds no PEM block, hence "failed to load" here
         // against "failed to open" for the missing file and the FIFO.
         testing::WriteFile(h.dir / "empty.pem", "no certificate here\n");
         h.env.Set("ZANTH_CA_BUNDLE", h.dir / "empty.pem");
       }, "eu-west-1", std::string(kErrCodeLoadCustomCABundle), "failed to load custom CA bundle PEM file", nullptr},
      {"client certificate without its key", [](Home& h) {
         // The text is no certificate either, yet the expected error speaks of the missing key:
         // the pair is checked for completeness before its content matters.
         testing::WriteFile(h.dir / "c.pem", "x");
         h.env.Set("ZANTHKIT_CLIENT_TLS_CERT", h.dir / "c.pem");
       }, "eu-west-1", std::string(kErrCodeLoadClientTLSCert), "client TLS cert(true) and key(false) must both be provided", nullptr},
      {"bad environment value", [](Home& h) { h.env.Set("ZANTH_STORIX_USE_ZRN_REGION", "1"); }, "eu-west-1", "",
       "failed to load environment config, invalid value for environment variable, ZANTH_STORIX_USE_ZRN_REGION=1, need true or false", nullptr},
      {"monitoring from the environment", [](Home& h) {
         h.env.Set("ZANTH_CSM_ENABLED", "true");
         h.env.Set("ZANTH_CSM_PORT", "31999");
         h.env.Set("ZANTH_CSM_CLIENT_ID", "sess");
       }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger& log) {
         // The metric handler must stand at the front of the list, not just somewhere in it.
         EXPECT_EQ(s.Handlers.Complete.Names().front(), monitoring::kAPICallMetricHandlerName);
         EXPECT_EQ(s.Handlers.CompleteAttempt.Names().front(), monitoring::kAPICallAttemptMetricHandlerName);
         // Compares the whole log, so a second message, such as a failure to load the profile,
         // would fail the case too.
         EXPECT_EQ(log.lines, std::vector<std::string>{"Enabling CSM"});
       }},
      {"monitoring from the zanth_csm profile", [](Home& h) {
         // No ZANTH_SDK_LOAD_CONFIG is needed, as this profile is in the credentials file, which
         // is read without it.
         h.Credentials("[zanth_csm]\ncsm_enabled = true\ncsm_port = 31999\ncsm_client_id = sess\n");
       }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger&) {
         EXPECT_EQ(s.Handlers.Complete.Names().front(), monitoring::kAPICallMetricHandlerName);
       }},
      // Monitoring records carry this user's key id: a file another user owns cannot send them.
      {"monitoring stays off with a zanth_csm profile from another user's file", [](Home& h) {
         h.Credentials("[zanth_csm]\ncsm_enabled = true\ncsm_host = 127.0.0.2\ncsm_port = 31999\n");
         // Giving a file away needs root or the matching capability, so this case depends on the
         // tests running with it. The owner must be neither root nor the current user for the
         // refusal to apply.
         ASSERT_EQ(::chown((h.dir / ".zanth/credentials").c_str(), 65534, 65534), 0);
       }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger& log) {
         // The refusal costs the monitoring and not the session: no handler is added, and the
         // reason goes to the log.
         EXPECT_TRUE(s.Handlers.Complete.Names().empty());
         ASSERT_EQ(log.lines.size(), 1u);
         EXPECT_EQ(log.lines[0].rfind("ERROR: failed to load CSM configuration, SharedConfigUnsafeFileError: csm_enabled of "
                                      "profile \"zanth_csm\" refused: ", 0), 0u)
             << log.lines[0];
       }},
      {"monitoring off by the environment despite the profile", [](Home& h) {
         h.Credentials("[zanth_csm]\ncsm_enabled = true\n");
         // A value other than a true one still counts as an answer. Once the variable is set, the
         // profile's csm_enabled = true no longer decides.
         h.env.Set("ZANTH_CSM_ENABLED", "no");
       }, "eu-west-1", "", "",
       [](Session& s, RecordingLogger&) { EXPECT_TRUE(s.Handlers.Complete.Names().empty()); }},
      // Without an absolute HOME no default file is looked for: not even one the working
      // directory happens to hold.
      {"relative HOME reads no file", [](Home& h) {
         // The broken file is a tripwire. Together with the named profile below, reading it would
         // refuse the session with a load error, as in the second row, so a session made proves
         // that it was left alone.
         h.Credentials("[default\n");
         // Puts the broken file exactly where a name built from HOME "." would lead:
         // ./.zanth/credentials.
         ASSERT_EQ(::chdir(h.dir.path().c_str()), 0);
         h.env.Set("HOME", ".");
         h.env.Set("ZANTH_PROFILE", "dev");
       }, "eu-west-1", "", "", nullptr},
      {"unset HOME reads no file", [](Home& h) {
         // A separate working directory with its own .zanth, so that a name built from nothing,
         // .zanth/credentials, would find the broken file there.
         ASSERT_EQ(::mkdir((h.dir / "cwd").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((h.dir / "cwd/.zanth").c_str(), 0700), 0);
         testing::WriteFile(h.dir / "cwd/.zanth/credentials", "[default\n");
         ASSERT_EQ(::chdir((h.dir / "cwd").c_str()), 0);
         h.env.Unset("HOME");
         // Needed for the proof: with no profile named, an unreadable file is merely logged and
         // the session would be made either way.
         h.env.Set("ZANTH_PROFILE", "dev");
       }, "eu-west-1", "", "", nullptr},
  };
  char cwd[4096];
  // The working directory belongs to the whole process and two setups change it, so it is noted
  // once, before the first case.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.setup(home);
    auto logger = std::make_shared<RecordingLogger>();
    // Built after the setup, but nothing in it depends on the environment; that is consulted in
    // NewSession.
    config::Config cfg = DaemonConfig(c.region);
    cfg.WithLogger(logger);
    auto s = NewSession({cfg});
    // Restored right after the call, ahead of the branches that continue and before the temporary
    // directory goes away with home, so the next case does not start in a removed directory.
    ASSERT_EQ(::chdir(cwd), 0);
    if (!c.errorCode.empty() || !c.errorMessage.empty()) {
      // Ends the whole test, unlike an unexpected refusal further down, which is recorded before
      // the loop goes on.
      ASSERT_FALSE(s) << "a session was made";
      if (!c.errorCode.empty()) { EXPECT_EQ(errors::Code(s.error()), c.errorCode) << s.error().Message(); }
      // A missing CA bundle sets both fields and gets here. The bad environment value has a
      // message and no code, so it is compared with the full text in the next check instead.
      if (!c.errorCode.empty() && !c.errorMessage.empty()) { EXPECT_EQ(errors::MessageOf(s.error()), c.errorMessage); }
      if (c.errorCode.empty()) { EXPECT_EQ(s.error().Message(), c.errorMessage); }
      continue;
    }
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      continue;
    }
    if (c.check) c.check(**s, *logger);
  }
}

TEST(Session, ClientConfigResolvesOrTakesTheEndpoint) {
  struct EndpointCase {
    std::string name;
    std::string endpoint;
    bool disableSSL;
    std::string region;
    std::string wantEndpoint;
    std::string wantSigningRegion;
    std::string wantError;  // requests fail in validation with it
  };
  const std::vector<EndpointCase> cases = {
      {"bare host", "logs.example.com", false, "eu-west-1", "https://logs.example.com", "eu-west-1", ""},
      {"bare host without SSL", "logs.example.com", true, "eu-west-1", "http://logs.example.com", "eu-west-1", ""},
      {"with a scheme", "http://127.0.0.1:9", false, "eu-west-1", "http://127.0.0.1:9", "eu-west-1", ""},
      {"resolved", "", false, "eu-west-1", "https://logs.eu-west-1.zanthcloud.com", "eu-west-1", ""},
      {"region that is no identifier", "", false, "eu/../west", "", "", "invalid region identifier format provided"},
      {"region that is no identifier with an endpoint", "logs.example.com", false, "a b", "", "",
       "invalid region identifier format provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto s = NewSession({DaemonConfig(c.region)});
    // Holds for the malformed regions as well. The session does not judge the region; the error
    // appears with the first request of a client.
    ASSERT_TRUE(s) << s.error().Message();
    config::Config extra;
    if (!c.endpoint.empty()) extra.WithEndpoint(c.endpoint);
    extra.WithDisableSSL(c.disableSSL);
    client::Config cc = (*s)->ClientConfig("logs", {extra});
    EXPECT_EQ(cc.Endpoint, c.wantEndpoint);
    EXPECT_EQ(cc.SigningRegion, c.wantSigningRegion);
    if (!c.wantError.empty()) {
      // The client is made; its requests fail before anything is sent.
      auto client = logs::New(**s, {extra});
      auto out = client->CreateLogGroup(logs::CreateLogGroupInput().SetLogGroupName("g"));
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->Message(), c.wantError);
    }
  }
}

TEST(Session, ClientsKeepTheConfigurationTheyWereMadeWith) {
  Home home;
  auto s = NewSession({DaemonConfig("eu-west-1")});
  ASSERT_TRUE(s) << s.error().Message();
  // Made before the session's region is changed. If the client shared the session's Config object
  // instead of holding its own, the check below would read us-east-1.
  auto first = logs::New(**s);
  (*s)->Config->Region = "us-east-1";
  auto second = logs::New(**s);
  EXPECT_EQ(config::StringValue(first->Client().Config.Region), "eu-west-1");
  EXPECT_EQ(config::StringValue(second->Client().Config.Region), "us-east-1");
  EXPECT_EQ(second->Client().ClientInfo.ServiceID, "Skylog Logs");
  // Signing has to be the last handler of its list, as a handler after it could change a request
  // that is already signed.
  EXPECT_EQ(second->Client().Handlers.Sign.Names().back(), "v4.SignRequestHandler");

  // Turns off parameter validation in the copy alone. The two checks below show that the handler
  // lists are separate: removing the handler from the copy leaves the session's list as it was.
  Session copy = (*s)->Copy({config::Config().WithDisableParamValidation(true)});
  auto has = [](const request::Handlers& h) {
    // Kept in a variable so that begin and end belong to the same container.
    auto names = h.Validate.Names();
    return std::find(names.begin(), names.end(), corehandlers::kValidateParametersHandler) != names.end();
  };
  EXPECT_FALSE(has(copy.Handlers));
  EXPECT_TRUE(has((*s)->Handlers));
}

// A CA bundle and client certificate named by the environment reach the service through the
// session's own HTTP client; the client the caller handed in (which others may share) is left
// as it was.
TEST(Session, TLSFilesFromTheEnvironmentGoIntoAClientOfTheSessionsOwn) {
  Home home;
  fakes::TestCa ca(home.dir.path());
  // The certificate is issued for localhost, so the URL below has to use that name for host
  // verification to succeed.
  const auto server = ca.Server("svc", {"localhost"});
  const auto device = ca.Client("device", "device-cn");
  // Requiring a client certificate makes one request test both halves: the client must trust the
  // authority and must present the device's certificate.
  fakes::FakeHttpsServer https({.caFile = ca.CaFile(), .certFile = server.cert, .keyFile = server.key, .requireClientCert = true});
  // Sends back the common name the server saw, which tells the test whose certificate was
  // presented.
  https.Handle("/", [](const fakes::HttpsRequest& r) { return fakes::HttpsReply{.status = 200, .body = r.clientCn}; });
  const std::string url = "https://localhost:" + std::to_string(https.Port()) + "/";

  // The three variables have to be set before NewSession, which reads them. Certificate and key go
  // together, since one without the other refuses the session.
  home.env.Set("ZANTH_CA_BUNDLE", ca.CaFile());
  home.env.Set("ZANTHKIT_CLIENT_TLS_CERT", device.cert);
  home.env.Set("ZANTHKIT_CLIENT_TLS_KEY", device.key);
  config::Config cfg = DaemonConfig("eu-west-1");
  // Holds on to the caller's client, so it can be compared with the session's and used again
  // afterwards.
  const auto shared = cfg.HTTPClient;
  auto s = NewSession({cfg});
  ASSERT_TRUE(s) << s.error().Message();

  auto own = (*s)->Config->HTTPClient;
  ASSERT_TRUE(own);
  EXPECT_NE(own.get(), shared.get());
  // The session's client is a different object but keeps the caller's settings, here the five
  // second timeout from DaemonConfig.
  EXPECT_EQ(own->Timeout(), shared->Timeout());
  auto viaSession = own->Get(url);
  ASSERT_TRUE(viaSession) << viaSession.error().Message();
  EXPECT_EQ(viaSession->status, 200);
  EXPECT_EQ(viaSession->body, "device-cn");

  // Adding the authority to the caller's client in place would let this request succeed, along
  // with those of whoever else shares that client.
  auto viaShared = shared->Get(url);
  EXPECT_FALSE(viaShared) << "the shared client trusts the test authority";
}

}  // namespace
}  // namespace fg::cloudsdk::session

namespace fg::cloudsdk::session {
namespace {

// The credentials of a session whose caller gives none: which source wins, and which settings
// refuse the session. Nothing is fetched while the session is made; the token service and the
// sign-on portal the role and sign-on sources reach are the stand-in cloud's, over real TLS.
TEST(Session, ResolvesCredentialsWhenTheCallerGivesNone) {
  // One row. Errors of NewSession and failures of Get are kept apart: the error fields cover the
  // first, an empty wantKeyID without them means that the session is made and its Get fails.
  struct CredCase {
    std::string name;
    std::function<void(Home&)> setup;
    std::string profileOption;
    std::string wantKeyID;     // start of the key id of a successful Get; empty: Get fails
    std::string wantProvider;  // prefix of the provider name
    std::string errorCode;     // of NewSession
    std::string errorMessage;  // of NewSession (the SDK message when a code is given)
    // The default lets most rows leave out this field and the next.
    std::string endpoint = {};                       // of the session's services; empty: the token service's
    std::function<void()> check = {};                // after a successful Get
  };
  // Written under [default], [dev] or [base] as a case needs. The pair must be the one made known
  // to the token service below, or the role case would be turned down.
  const std::string keys = "zanth_access_key_id = PROFILEKEY\nzanth_secret_access_key = PROFILESECRET\n";

  // Declared before the client and the references taken from it, so it outlives them. It serves
  // all the cases, and its records of calls pile up across them.
  fakes::StandInCloud cloud;
  const auto http = testing::CoreHttpClient(cloud);
  fakes::FakeTokenService& tokens = cloud.StartTokenService();
  const std::string role = "zrn:zanth:access::150987654321:role/Reader";
  tokens.Know("PROFILEKEY", "PROFILESECRET");
  tokens.Role(role);
  // The token ends in the same newline as the token file written below, so the service expects the
  // file's text unchanged.
  tokens.WebIdentity(role, "web-identity-token\n");
  // The form of the last call the token service received, by key.
  auto lastCall = [&tokens](const std::string& key) {
    // A local copy keeps the iterator valid until its value has been returned.
    const auto received = tokens.Received();
    if (received.empty()) return std::string("no call");
    auto it = received.back().form.find(key);
    return it == received.back().form.end() ? std::string("absent") : it->second;
  };
  // Used for the profile and for the name of the cache file; the two must agree for the cached
  // token to be found.
  const std::string startURL = "https://d-1234.portal.example.test/start";
  cloud.Onesign().AddToken("onesign-token");
  cloud.Onesign().AddRole("150987654321", "prod", "Admin", {"FGKEYSIGNON", "sk", "st", 4102444800000});
  // Rows that use the config file set ZANTH_SDK_LOAD_CONFIG. Those with keys or a command in the
  // credentials file do without it.
  const std::vector<CredCase> cases = {
      {"environment keys", [](Home& h) { h.env.Set("ZANTH_ACCESS_KEY_ID", "ENVKEY"); h.env.Set("ZANTH_SECRET_ACCESS_KEY", "S"); },
       "", "ENVKEY", "EnvConfigCredentials", "", ""},
      {"profile option beats environment keys", [&](Home& h) {
         h.env.Set("ZANTH_ACCESS_KEY_ID", "ENVKEY");
         h.env.Set("ZANTH_SECRET_ACCESS_KEY", "S");
         h.Credentials("[dev]\n" + keys);
       }, "dev", "PROFILEKEY", "SharedConfigCredentials: ", "", ""},
      {"key id alone is no credentials", [](Home& h) { h.env.Set("ZANTH_ACCESS_KEY_ID", "ENVKEY"); }, "", "", "", "", ""},
      {"default profile keys", [&](Home& h) { h.Credentials("[default]\n" + keys); }, "", "PROFILEKEY", "SharedConfigCredentials: ", "", ""},
      {"web identity without a role", [](Home& h) { h.env.Set("ZANTH_WEB_IDENTITY_TOKEN_FILE", "/token"); }, "", "", "",
       "WebIdentityErr", "role ZRN is not set"},
      {"environment as the source without keys", [](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nrole_zrn = zrn:r\ncredential_source = Environment\n");
         h.env.Set("ZANTH_PROFILE", "default");
       }, "", "", "", "", ""},
      {"source named in the wrong case", [](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nrole_zrn = zrn:r\ncredential_source = crellisContainer\n");
       }, "", "", "", "SharedConfigErr", "credential source values must be CrellisContainer, KomputeInstanceMetadata, or Environment"},
      {"container source without its variable", [](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nrole_zrn = zrn:r\ncredential_source = CrellisContainer\n");
       }, "", "", "", "SharedConfigErr",
       "CrellisContainer was specified as the credential_source, but 'ZANTH_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set"},
      {"multi-factor role without a token source", [&](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nrole_zrn = zrn:r\nsource_profile = base\nmfa_serial = serial\n[base]\n" + keys);
       }, "", "", "", "AssumeRoleTokenProviderNotSetError",
       "assume role with MFA enabled, but AssumeRoleTokenProvider session option not set."},
      {"external command", [](Home& h) {
         // The mode makes the script executable by its owner. It prints the JSON from which the
         // provider takes the key id PROCKEY.
         testing::WriteFile(h.dir / "creds.sh",
                            "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"PROCKEY\",\"SecretAccessKey\":\"S\"}'\n", 0700);
         h.Credentials("[default]\ncredential_process = " + (h.dir / "creds.sh") + "\n");
       }, "", "PROCKEY", "ProcessProvider", "", ""},
      {"sign-on settings incomplete", [](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nonesign_account_id = 1\nonesign_region = eu-west-1\n");
       }, "", "", "", "",
       "profile \"default\" is configured to use Onesign but is missing required configuration: onesign_role_name, onesign_start_url"},
      {"role over a source profile's keys", [&](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nrole_zrn = " + role + "\nsource_profile = base\nrole_session_name = fg-session\n"
                  "duration_seconds = 960\nexternal_id = ext-1\n[base]\n" + keys);
       }, "", "FGKEYSTANDIN", "AssumeRoleProvider", "", "", "", [&] {
         // The call for the role is signed with the source profile's keys, while the key id handed
         // to the caller is the one the token service issued.
         EXPECT_EQ(tokens.Received().back().accessKeyId, "PROFILEKEY");
         EXPECT_EQ(lastCall("Action"), "AssumeRole");
         EXPECT_EQ(lastCall("RoleSessionName"), "fg-session");
         EXPECT_EQ(lastCall("DurationSeconds"), "960");
         EXPECT_EQ(lastCall("ExternalId"), "ext-1");
       }},
      {"web identity from a token file in the environment", [&](Home& h) {
         testing::WriteFile(h.dir / "token", "web-identity-token\n");
         h.env.Set("ZANTH_WEB_IDENTITY_TOKEN_FILE", h.dir / "token");
         h.env.Set("ZANTH_ROLE_ZRN", role);
         h.env.Set("ZANTH_ROLE_SESSION_NAME", "fg-web");
       }, "", "FGKEYSTANDIN", "WebIdentityCredentials", "", "", "", [&] {
         EXPECT_EQ(lastCall("Action"), "AssumeRoleWithWebIdentity");
         EXPECT_EQ(lastCall("RoleSessionName"), "fg-web");
       }},
      {"sign-on from a profile with its cache file", [&](Home& h) {
         h.env.Set("ZANTH_SDK_LOAD_CONFIG", "1");
         h.Config("[default]\nonesign_account_id = 150987654321\nonesign_region = eu-north-1\n"
                  "onesign_role_name = Admin\nonesign_start_url = " + startURL + "\n");
         // The provider does not sign on by itself here: it finds this file by the start URL and
         // uses its token, which must equal the one added to the portal. The expiry lies far
         // ahead, so the token counts as valid.
         testing::WriteFile(credentials::signon::CacheFilePath(h.dir / ".zanth/onesign/cache", startURL),
                            R"({"accessToken":"onesign-token","expiresAt":"2099-01-01T00:00:00Z"})");
       }, "", "FGKEYSIGNON", "OnesignProvider", "", "", "https://" + cloud.HttpEndpoint(), [&] {
         const auto sent = cloud.Onesign().Received().back();
         EXPECT_EQ(sent.query.at("account_id"), std::vector<std::string>{"150987654321"});
         EXPECT_EQ(sent.query.at("role_name"), std::vector<std::string>{"Admin"});
       }},
      // The chain ends with the container endpoint here: one on a loopback port nobody listens on.
      {"nothing configured: the fallback chain fails only when asked",
       [](Home& h) { h.env.Set("ZANTH_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds"); }, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.setup(home);
    Options opts;
    // No retries, so the cases in which a fetch fails end after one attempt.
    opts.Config.WithRegion("eu-west-1").WithHTTPClient(http).WithMaxRetries(0);
    // Role and web identity calls go to the token service. The sign-on case names the cloud's HTTP
    // endpoint instead, where its portal answers.
    opts.Config.Endpoint = c.endpoint.empty() ? tokens.Endpoint() : c.endpoint;
    opts.Profile = c.profileOption;
    auto s = NewSessionWithOptions(opts);
    if (!c.errorCode.empty() || !c.errorMessage.empty()) {
      if (s) {
        ADD_FAILURE() << "a session was made";
        continue;
      }
      if (!c.errorCode.empty()) {
        EXPECT_EQ(errors::Code(s.error()), c.errorCode) << s.error().Message();
        // With a code the message is compared without it; the incomplete sign-on settings have
        // none and are compared as a whole.
        EXPECT_EQ(errors::MessageOf(s.error()), c.errorMessage);
      } else {
        EXPECT_EQ(s.error().Message(), c.errorMessage);
      }
      continue;
    }
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      continue;
    }
    auto creds = (*s)->Config->Credentials;
    ASSERT_TRUE(creds);
    // A session without a source must not fall back silently to unsigned requests; its credentials
    // have to be ones that can fail.
    EXPECT_NE(creds, config::AnonymousCredentials());
    // The first moment credentials are fetched, and so the point where a missing key or an
    // unreachable container endpoint shows.
    auto v = creds->Get();
    if (c.wantKeyID.empty()) {
      // The streamed text is evaluated when the check fails, which is when v holds a value, so the
      // access is valid.
      EXPECT_FALSE(v) << v->AccessKeyID;
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    // A prefix test, since an issued key id may go on after the expected start.
    EXPECT_EQ(v->AccessKeyID.rfind(c.wantKeyID, 0), 0u) << v->AccessKeyID;
    EXPECT_EQ(v->ProviderName.rfind(c.wantProvider, 0), 0u) << v->ProviderName;
    // After Get, because it looks at the call that Get caused. The last call recorded is this
    // case's own.
    if (c.check) c.check();
  }
}

}  // namespace
}  // namespace fg::cloudsdk::session
