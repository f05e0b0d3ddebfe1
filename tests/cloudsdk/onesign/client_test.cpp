// The sign-on portal client against the stand-in portal over real TLS: each operation's request
// on the wire (method, path, bearer header, query, no body, no signature), validation before
// anything is sent, typed and untyped errors, paged walks that never change the caller's input,
// and texts and debug dumps that never show the token or the role's secrets.
#include "cloudsdk/onesign/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/onesign/errors.h"
#include "cloudsdk/reflection/reflection.h"
#include "fakes/cloud.h"
#include "support/core_client.h"

namespace fg::cloudsdk::onesign {
namespace {

// Three distinct strings that occur nowhere else in requests or replies, so finding one in a text
// or a log means that very value leaked.
constexpr const char* kToken = "tok-SECRET-4711";
constexpr const char* kSecretKey = "sk-SECRET-0815";
constexpr const char* kSessionToken = "st-SECRET-1234";

// Collects what the client logs, one value per line. Log appends under mu, so a test must hold mu
// as well while it reads all.
struct CapturingLogger final : config::Logger {
  std::mutex mu;
  std::string all;
  void Log(const std::vector<std::string>& values) override {
    std::lock_guard lock(mu);
    for (const auto& v : values) all += v + "\n";
  }
};

class OnesignAgainstPortal : public ::testing::Test {
 protected:
  // Six accounts in total, which the paged walks count on: two to a page makes three pages. Only
  // the Admin role of 150987654321 has secrets to hand out.
  void SetUp() override {
    portal().AddToken(kToken);
    portal().AddRole("150987654321", "prod", "Admin", {"ZKIDFGTEST00000001", kSecretKey, kSessionToken, 1893456000000});
    for (const char* id : {"100", "200", "300", "400", "500"}) portal().AddRole(id, std::string("acct") + id, "Reader", {});
  }

  fakes::FakeOnesignPortal& portal() { return cloud.Onesign(); }

  std::unique_ptr<Onesign> Client(config::Config extra = {}) {
    config::Config cfg = defaults::Config();
    cfg.WithHTTPClient(testing::CoreHttpClient(cloud)).WithRegion(fakes::kDemoRegion).WithMaxRetries(0);
    if (extra.Logger) cfg.WithLogger(extra.Logger).WithLogLevel(*extra.LogLevel);
    request::Handlers handlers = defaults::Handlers();
    // Validation is added by hand to the handler list passed to NewClient; the test that refuses
    // invalid input before sending depends on it.
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    return Onesign::NewClient(std::move(cfg), std::move(handlers), "zanth", "https://" + cloud.HttpEndpoint(),
                              fakes::kDemoRegion, "");
  }

  // A new cloud for each test, so the portal's list of received requests starts empty.
  fakes::StandInCloud cloud;
};

// A configuration provider that hands out a fixed signing name, derived or given.
struct FixedProvider final : client::ConfigProvider {
  std::string signingName;
  bool derived = false;
  // The service name the client asked its configuration for, kept so the test can check the lookup
  // key.
  std::string asked;
  client::Config ClientConfig(std::string_view serviceName, const std::vector<config::Config>&) override {
    asked = std::string(serviceName);
    client::Config c;
    c.Config = std::make_shared<config::Config>();
    c.Endpoint = "https://portal.example.test";
    c.SigningName = signingName;
    c.SigningNameDerived = derived;
    return c;
  }
};

// A configured signing name is used only if it is non-empty and was not derived. So "portalsigner"
// is kept when given, but the same text marked as derived gives way to "zanthonesignportal".
TEST(Onesign, TakesItsIdentityAndTheSigningNameRule) {
  struct Case {
    const char* name;
    std::string configured;
    bool derived;
    std::string want;
  } cases[] = {
      {"a configured name", "portalsigner", false, "portalsigner"},
      {"the same name only derived", "portalsigner", true, "zanthonesignportal"},
      {"the endpoint id derived", "portal.onesign", true, "zanthonesignportal"},
      {"no name", "", false, "zanthonesignportal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedProvider provider;
    provider.signingName = c.configured;
    provider.derived = c.derived;
    auto client = Onesign::New(provider);
    // Configuration is looked up under "portal.onesign", which differs from the ServiceName
    // "Onesign" that the client reports about itself.
    EXPECT_EQ(provider.asked, "portal.onesign");
    const request::ClientInfo& info = client->Client().ClientInfo;
    EXPECT_EQ(info.SigningName, c.want);
    EXPECT_EQ(info.ServiceName, "Onesign");
    EXPECT_EQ(info.ServiceID, "Onesign");
    EXPECT_EQ(info.APIVersion, "2019-06-10");
  }
  // NewClient takes the signing name directly, with no derived flag: an empty one falls back to
  // the default and any other is kept.
  EXPECT_EQ(Onesign::NewClient({}, {}, "zanth", "https://p.test", "eu-west-1", "")->Client().ClientInfo.SigningName,
            "zanthonesignportal");
  EXPECT_EQ(Onesign::NewClient({}, {}, "zanth", "https://p.test", "eu-west-1", "given")->Client().ClientInfo.SigningName,
            "given");
}

TEST_F(OnesignAgainstPortal, GetRoleCredentialsSendsTheTokenInItsHeaderAndNothingElse) {
  auto c = Client();
  GetRoleCredentialsInput in;
  // The token is padded with blanks on purpose; the header check below expects it without them.
  in.SetAccessToken(std::string("  ") + kToken + " ").SetAccountId("150987654321").SetRoleName("Admin");
  auto out = c->GetRoleCredentials(in);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  ASSERT_TRUE(out.Output->RoleCredentials);
  EXPECT_EQ(out.Output->RoleCredentials->AccessKeyId, "ZKIDFGTEST00000001");
  EXPECT_EQ(out.Output->RoleCredentials->SecretAccessKey, kSecretKey);
  EXPECT_EQ(out.Output->RoleCredentials->SessionToken, kSessionToken);
  EXPECT_EQ(out.Output->RoleCredentials->Expiration, 1893456000000);

  // Exactly one request, so the checks on its first entry cover everything that was sent.
  auto got = portal().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/federation/credentials");
  // The whole query map is compared, so an extra parameter, such as the token, would fail the
  // test.
  EXPECT_EQ(got[0].query, (std::map<std::string, std::vector<std::string>>{{"account_id", {"150987654321"}},
                                                                          {"role_name", {"Admin"}}}));
  EXPECT_EQ(got[0].body, "");
  // Records that the token header was seen at all. Without it the loop would pass on a request
  // that lacks the header, since the value is only compared when the name matches.
  bool bearer = false;
  for (const auto& [name, value] : got[0].headers) {
    EXPECT_FALSE(fakes::IsHeader(name, "Authorization")) << "signed: " << value;
    if (fakes::IsHeader(name, fakes::kOnesignTokenHeader)) {
      bearer = true;
      EXPECT_EQ(value, kToken);  // blanks at either end removed
    }
    if (fakes::IsHeader(name, "Content-Type")) { EXPECT_EQ(value, "application/json"); }
  }
  EXPECT_TRUE(bearer);
}

// The client carries the version-4 signer, however it is made. The portal's calls pass it over
// (they carry no credentials): only a call handed credentials of its own by an option is signed.
TEST_F(OnesignAgainstPortal, CarriesTheSignerWhichPassesThePortalsCallsOver) {
  FixedProvider provider;
  // Both ways of making a client are covered: NewClient through the fixture, and New with a
  // configuration provider.
  const std::shared_ptr<Onesign> made[] = {Client(), Onesign::New(provider)};
  for (const auto& c : made) {
    const std::vector<std::string> sign = c->Client().Handlers.Sign.Names();
    ASSERT_FALSE(sign.empty());
    // The signer must be last in the Sign list and present once; the count catches a construction
    // path that adds it twice.
    EXPECT_EQ(sign.back(), "v4.SignRequestHandler");
    EXPECT_EQ(std::count(sign.begin(), sign.end(), "v4.SignRequestHandler"), 1);
  }

  auto c = Client();
  // An option changes the single request it is passed with, not the client, so the same client can
  // send one call unsigned and the next one signed.
  const request::Option withKeys = [](request::Request& r) {
    r.Config.Credentials = credentials::NewStaticCredentials("ZKIDFGTEST00000002", "sk-of-the-test", "");
  };
  for (const bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "with keys" : "as made");
    std::vector<request::Option> opts;
    if (keys) opts.push_back(withKeys);
    auto out = c->ListAccountsWithContext(std::stop_token(), ListAccountsInput().SetAccessToken(kToken), opts);
    ASSERT_FALSE(out.Err) << out.Err->Message();
    // The portal keeps every request it has received, so back() is the one this round just sent.
    // The unsigned round runs first.
    const auto got = portal().Received();
    ASSERT_FALSE(got.empty());
    std::string authorization;
    for (const auto& [name, value] : got.back().headers) {
      if (fakes::IsHeader(name, "Authorization")) authorization = value;
    }
    if (keys) {
      // Only the start of the header is compared, up to the access key ID; what follows depends on
      // the time of signing.
      EXPECT_TRUE(authorization.starts_with("ZANTH4-HMAC-SHA256 Credential=ZKIDFGTEST00000002/")) << authorization;
    } else {
      EXPECT_EQ(authorization, "");
    }
  }
}

TEST_F(OnesignAgainstPortal, RefusesInvalidInputBeforeSending) {
  auto c = Client();
  // Each case makes one call and returns its error. The wanted text is looked for inside the
  // message, so what surrounds it is not checked. MaxResults 0 sits just below the minimum, and
  // the value 1 is tried after the loop to fix the boundary from both sides.
  struct Case {
    const char* name;
    std::function<std::optional<Error>(Onesign&)> call;
    std::string want;
  } cases[] = {
      {"no token",
       [](Onesign& o) { return o.GetRoleCredentials(GetRoleCredentialsInput().SetAccountId("a").SetRoleName("r")).Err; },
       "- missing required field, GetRoleCredentialsInput.AccessToken."},
      {"MaxResults 0",
       [](Onesign& o) { return o.ListAccounts(ListAccountsInput().SetAccessToken(kToken).SetMaxResults(0)).Err; },
       "- minimum field value of 1, ListAccountsInput.MaxResults."},
      {"no account",
       [](Onesign& o) { return o.ListAccountRoles(ListAccountRolesInput().SetAccessToken(kToken)).Err; },
       "- missing required field, ListAccountRolesInput.AccountId."},
      {"logout without token", [](Onesign& o) { return o.Logout(LogoutInput()).Err; },
       "- missing required field, LogoutInput.AccessToken."},
  };
  for (const auto& c2 : cases) {
    auto err = c2.call(*c);
    ASSERT_TRUE(err) << c2.name;
    EXPECT_EQ(errors::Code(*err), "InvalidParameter") << c2.name;
    EXPECT_NE(err->Message().find(c2.want), std::string::npos) << c2.name << ": " << err->Message();
  }
  // Proves that the refusals came from validation in the client: none of the calls above reached
  // the portal.
  EXPECT_TRUE(portal().Received().empty());
  // MaxResults 1 passes.
  EXPECT_FALSE(c->ListAccounts(ListAccountsInput().SetAccessToken(kToken).SetMaxResults(1)).Err);
}

TEST_F(OnesignAgainstPortal, ErrorRepliesBecomeTypedErrorsOrRequestFailures) {
  auto c = Client();
  // Keeps the account fixed so that only the token or the role decides which error comes back.
  auto get = [&](const std::string& token, const std::string& role) {
    return c->GetRoleCredentials(GetRoleCredentialsInput().SetAccessToken(token).SetAccountId("150987654321").SetRoleName(role));
  };
  auto unauthorized = get("nope", "Admin");
  ASSERT_TRUE(unauthorized.Err);
  // ErrorShape yields a value only when the error is of the named type, so this checks the type
  // and not just the text.
  auto u = ErrorShape<UnauthorizedException>(*unauthorized.Err);
  ASSERT_TRUE(u) << unauthorized.Err->Message();
  EXPECT_EQ(u->StatusCode(), 401);
  EXPECT_EQ(unauthorized.Err->Message(), "UnauthorizedException: Session token not found or invalid");

  auto missing = get(kToken, "Nobody");
  ASSERT_TRUE(missing.Err);
  auto m = ErrorShape<ResourceNotFoundException>(*missing.Err);
  ASSERT_TRUE(m) << missing.Err->Message();
  EXPECT_EQ(m->Message(), "No access");
  EXPECT_EQ(m->StatusCode(), 404);

  // The pushed reply answers the next request in place of the portal's own logic; this token and
  // role would otherwise succeed. A code the client has no type for still keeps its code and HTTP
  // status.
  portal().Replies().Push(fakes::HttpsReply{.status = 418, .body = R"({"code":"TeapotException","message":"short"})"});
  auto other = get(kToken, "Admin");
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(errors::Code(*other.Err), "TeapotException");
  EXPECT_EQ(errors::StatusCode(*other.Err), 418);

  // A body that is not JSON offers no error code to read, so the failure to parse becomes the
  // error, with the code SerializationError.
  portal().Replies().Push(fakes::HttpsReply{.status = 400, .body = "<html>"});
  auto garbled = get(kToken, "Admin");
  ASSERT_TRUE(garbled.Err);
  EXPECT_EQ(errors::Code(*garbled.Err), "SerializationError");
  EXPECT_EQ(errors::MessageOf(*garbled.Err), "failed to unmarshal response error");
}

TEST_F(OnesignAgainstPortal, PagedWalksFollowTheTokenAndLeaveTheInputAlone) {
  auto c = Client();
  // With pages of two, six accounts give three requests. Starting at "300" leaves 300 and 400 on
  // one page and 500 on the next, so two requests and the last flags false, true. Stopping after
  // the first page leaves its flag false, because more pages were still to come.
  struct Case {
    const char* name;
    std::optional<std::string> start;
    int stopAfter;  // the callback says stop after this many pages; 0: never
    std::vector<std::string> accounts;
    std::vector<bool> last;
    size_t requests;
  } cases[] = {
      {"three pages", std::nullopt, 0, {"100", "150987654321", "200", "300", "400", "500"}, {false, false, true}, 3},
      {"stop after the first", std::nullopt, 1, {"100", "150987654321"}, {false}, 1},
      {"from the caller's token", std::string("300"), 0, {"300", "400", "500"}, {false, true}, 2},
  };
  for (const auto& k : cases) {
    // Requests add up over the cases, so each case counts from where the one before it ended.
    const size_t before = portal().Received().size();
    ListAccountsInput in;
    in.SetAccessToken(kToken).SetMaxResults(2);
    in.NextToken = k.start;
    // Taken before the walk starts, for the comparison afterwards.
    const auto copy = reflection::CopyOf(in);
    std::vector<std::string> accounts;
    std::vector<bool> last;
    auto st = c->ListAccountsPages(in, [&](const ListAccountsOutput& page, bool isLast) {
      for (const auto& a : *page.AccountList) accounts.push_back(*a->AccountId);
      last.push_back(isLast);
      // The page was already recorded in last, so with stopAfter 1 the first page compares 1 < 1
      // and ends the walk.
      return k.stopAfter == 0 || static_cast<int>(last.size()) < k.stopAfter;
    });
    ASSERT_TRUE(st) << k.name << ": " << st.error().Message();
    EXPECT_EQ(accounts, k.accounts) << k.name;
    EXPECT_EQ(last, k.last) << k.name;
    EXPECT_EQ(portal().Received().size() - before, k.requests) << k.name;
    // The walk has to send a new NextToken for every page, and it must do so without writing to
    // the caller's input. This comparison would show a token left behind.
    EXPECT_TRUE(reflection::DeepEqual(ListAccountsInput::Shape(), &in, copy.get())) << k.name;
    // The caller's page size has to go out with each page's request, not only with the first.
    for (size_t i = before; i < portal().Received().size(); ++i) {
      EXPECT_EQ(portal().Received()[i].query.at("max_result"), std::vector<std::string>{"2"}) << k.name;
    }
  }

  // An empty next token ends the walk like an absent one; a failing page ends it with its error.
  portal().Replies().Push(fakes::HttpsReply{.body = R"({"roleList":[{"roleName":"A"}],"nextToken":""})"});
  // Counts the callbacks, since the check on isLast inside would also hold if the callback were
  // never run.
  int pages = 0;
  EXPECT_TRUE(c->ListAccountRolesPages(ListAccountRolesInput().SetAccessToken(kToken).SetAccountId("100"),
                                       [&](const ListAccountRolesOutput&, bool isLast) {
                                         ++pages;
                                         EXPECT_TRUE(isLast);
                                         return true;
                                       }));
  EXPECT_EQ(pages, 1);
  // The pushed reply is used up by now, so the portal itself answers and refuses the unknown
  // token. The error of the first page becomes the result of the walk.
  auto st = c->ListAccountRolesPages(ListAccountRolesInput().SetAccessToken("nope").SetAccountId("100"),
                                     [&](const ListAccountRolesOutput&, bool) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorShape<UnauthorizedException>(st.error()));
}

// A portal that hands back the token it just gave would have the walk fetch the same page for
// ever: the walk ends on it, handing the repeating page over as the last.
TEST_F(OnesignAgainstPortal, APageRepeatingTheTokenEndsTheWalk) {
  auto c = Client();
  // The first page gives the token "again" and the second, fetched with it, gives "again" once
  // more. The walk then stops with success, and role B is still delivered, flagged as last.
  portal().Replies().Push(fakes::HttpsReply{.body = R"({"roleList":[{"roleName":"A"}],"nextToken":"again"})"});
  portal().Replies().Push(fakes::HttpsReply{.body = R"({"roleList":[{"roleName":"B"}],"nextToken":"again"})"});
  std::vector<std::string> roles;
  std::vector<bool> last;
  auto st = c->ListAccountRolesPages(ListAccountRolesInput().SetAccessToken(kToken).SetAccountId("100"),
                                     [&](const ListAccountRolesOutput& page, bool isLast) {
                                       for (const auto& r : *page.RoleList) roles.push_back(*r->RoleName);
                                       last.push_back(isLast);
                                       return true;
                                     });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(roles, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(last, (std::vector<bool>{false, true}));
}

TEST_F(OnesignAgainstPortal, LogoutDropsTheReplyBodyAndEndsTheSession) {
  auto c = Client();
  auto out = c->Logout(LogoutInput().SetAccessToken(kToken));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(portal().Received().back().method, "POST");
  EXPECT_EQ(portal().Received().back().path, "/logout");
  // The same token that logged out is tried again: the refusal shows that the session ended at the
  // portal, not only in the client.
  auto after = c->ListAccounts(ListAccountsInput().SetAccessToken(kToken));
  ASSERT_TRUE(after.Err);
  EXPECT_TRUE(ErrorShape<UnauthorizedException>(*after.Err));
}

TEST_F(OnesignAgainstPortal, TextsAndDebugDumpsNeverShowTheTokenOrTheRolesSecrets) {
  GetRoleCredentialsInput in;
  in.SetAccessToken(kToken).SetAccountId("150987654321").SetRoleName("Admin");
  // The text form still shows the account and the role, so it stays useful for debugging while the
  // token is left out.
  const std::string text = in.String();
  EXPECT_NE(text.find("AccountId: \"150987654321\""), std::string::npos) << text;
  EXPECT_NE(text.find("RoleName: \"Admin\""), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;

  auto logger = std::make_shared<CapturingLogger>();
  config::Config debug;
  // Logging with bodies is the case that matters most, because the role's secrets arrive in the
  // reply body and the token goes out in a header.
  debug.WithLogger(logger).WithLogLevel(config::LogDebugWithHTTPBody);
  auto c = Client(debug);
  auto out = c->GetRoleCredentials(in);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  const std::string shown = out.Output->String();
  EXPECT_NE(shown.find("AccessKeyId: \"ZKIDFGTEST00000001\""), std::string::npos) << shown;
  for (const char* secret : {kToken, kSecretKey, kSessionToken}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    // The lock lasts for one round of the loop and is released before the one below is taken;
    // std::mutex must not be locked twice by the same thread.
    std::lock_guard lock(logger->mu);
    EXPECT_EQ(logger->all.find(secret), std::string::npos) << logger->all;
  }
  std::lock_guard lock(logger->mu);
  // Shows that the request really was logged. Without this the searches for secrets would also
  // pass on an empty log.
  EXPECT_NE(logger->all.find("GET /federation/credentials?account_id=150987654321&role_name=Admin"), std::string::npos)
      << logger->all;
}

}  // namespace
}  // namespace fg::cloudsdk::onesign
