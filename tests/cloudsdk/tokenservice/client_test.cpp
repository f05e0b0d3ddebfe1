// The token service client without a peer: its tables, the validation of its inputs, the golden
// form bodies of its operations, which ones go out unsigned, and the text forms of its shapes.
// (Calls against the stand-in token service are in tests/cloudsdk/rolecredentials.)
#include "cloudsdk/tokenservice/client.h"

#include <gtest/gtest.h>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/protocol/validate.h"
#include "cloudsdk/session/session.h"
#include "cloudsdk/signer/signer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::tokenservice {
namespace {

using namespace std::chrono;

TEST(Tokenvend, HasItsOperationsAndShapes) {
  // These counts pin the tables, so adding or removing an operation or a shape has to change them
  // too.
  EXPECT_EQ(TokenvendAPIMethodCount(), 24);
  EXPECT_EQ(AllShapes().size(), 21u);
}

// The endpoint and signing region are handed over directly, so no endpoint is resolved. The tests
// using this client build requests or inspect them but do not send them.
std::unique_ptr<Tokenvend> newClient() {
  config::Config cfg;
  cfg.WithRegion("eu-north-1").WithCredentials(credentials::NewStaticCredentials("FGKEYSTATIC0000001", "secret", ""));
  return Tokenvend::NewClient(cfg, request::Handlers{}, "zanth", "https://tokens.test", "eu-north-1", "tokens",
                              request::NamedHandler{});
}

// The built body of a request form.
template <class O>
std::string bodyOf(Prepared<O>& p) {
  auto st = p.Request->Build();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // A missing body becomes "?", which cannot match an expected form.
  return p.Request->BodyBytes().value_or("?");
}

TEST(Tokenvend, WritesGoldenFormBodies) {
  auto c = newClient();
  // RoleZrn, which Validate requires, is left out and the build still succeeds, so building with
  // this client does not check the input.
  auto assume = c->AssumeRoleRequest(std::make_shared<AssumeRoleInput>(
      AssumeRoleInput().SetRoleSessionName("session").SetDurationSeconds(3600)));
  // Parameters are ordered by name, with Action and Version sorted in among the input's own
  // fields; fields that were not set are left out.
  EXPECT_EQ(bodyOf(assume), "Action=AssumeRole&DurationSeconds=3600&RoleSessionName=session&Version=2011-06-15");
  EXPECT_EQ(assume.Request->HTTPRequest->Method, "POST");
  EXPECT_EQ(assume.Request->HTTPRequest->URL.Path, "/");

  auto lists = c->AssumeRoleRequest(std::make_shared<AssumeRoleInput>(
      AssumeRoleInput()
          .SetRoleZrn("zrn:zanth:access::150987654321:role/demo")
          .SetPolicyZrns({PolicyDescriptorType().SetZrn("zrn:zanth:access::150987654321:policy/p")})
          .SetTags({Tag().SetKey("team").SetValue("edge"), Tag().SetKey("site").SetValue("north")})
          .SetTransitiveTagKeys({"team", "site"})));
  // Lists are flattened to Name.member.N with N counted from 1, and a structure in a list adds its
  // field name after that. The policy's field is written as lower-case zrn, unlike Key and Value.
  // Colons and slashes in values are percent-encoded, as %3A and %2F.
  EXPECT_EQ(bodyOf(lists),
            "Action=AssumeRole&PolicyZrns.member.1.zrn=zrn%3Azanth%3Aaccess%3A%3A150987654321%3Apolicy%2Fp"
            "&RoleZrn=zrn%3Azanth%3Aaccess%3A%3A150987654321%3Arole%2Fdemo"
            "&Tags.member.1.Key=team&Tags.member.1.Value=edge&Tags.member.2.Key=site&Tags.member.2.Value=north"
            "&TransitiveTagKeys.member.1=team&TransitiveTagKeys.member.2=site&Version=2011-06-15");

  // A list that is set but empty is still written, as a name with no value, whereas the first body
  // above shows that an unset list leaves no trace.
  auto empty = c->AssumeRoleRequest(std::make_shared<AssumeRoleInput>(AssumeRoleInput().SetTransitiveTagKeys({})));
  EXPECT_EQ(bodyOf(empty), "Action=AssumeRole&TransitiveTagKeys=&Version=2011-06-15");

  // A null input is accepted and yields just the action and the version.
  auto caller = c->GetCallerIdentityRequest(nullptr);
  EXPECT_EQ(bodyOf(caller), "Action=GetCallerIdentity&Version=2011-06-15");
}

TEST(Tokenvend, SendsTheAssertionCarryingCallsUnsigned) {
  auto c = newClient();
  // Compared by equality with the shared unsigned credentials. The two calls that carry an
  // assertion or identity token must hold them in place of the client's static credentials,
  // because that token is the caller's proof; the other two must not.
  const auto& unsignedCreds = credentials::UnsignedCredentials();
  EXPECT_EQ(c->AssumeRoleWithWebIdentityRequest(nullptr).Request->Config.Credentials, unsignedCreds);
  EXPECT_EQ(c->AssumeRoleWithSAMLRequest(nullptr).Request->Config.Credentials, unsignedCreds);
  EXPECT_NE(c->AssumeRoleRequest(nullptr).Request->Config.Credentials, unsignedCreds);
  EXPECT_NE(c->GetCallerIdentityRequest(nullptr).Request->Config.Credentials, unsignedCreds);
  // Every request retries the identity provider's transient failure.
  auto p = c->GetSessionTokenRequest(nullptr);
  EXPECT_NE(std::find(p.Request->RetryErrorCodes.begin(), p.Request->RetryErrorCodes.end(), "IDPCommunicationError"),
            p.Request->RetryErrorCodes.end());
}

// The entries of a failed Validate, as "<Field>: <Code> <message>".
std::vector<std::string> entries(const ::fg::Status& st) {
  std::vector<std::string> out;
  // Success gives an empty list, so an empty want in the table means the input is valid.
  if (st) return out;
  auto record = errors::As(st.error());
  EXPECT_TRUE(record) << st.error().Message();
  if (!record) return out;
  for (const auto& e : record->OrigErrs()) out.push_back(e ? e->Message() : "<none>");
  return out;
}

// Each limit is probed from just below: 899 against 900 seconds, an empty policy against 1
// character, "abc" against 4 and "12345" against 6. A set but empty policy fails while an unset
// one passes, so length limits apply only to fields that are present. In the nested case the
// indexes count from 0, unlike the form bodies: the second tag lacks its value and is reported as
// Tags[1], and the absent third tag adds no entry.
TEST(Tokenvend, ValidatesInputsAgainstTheirMarks) {
  const std::string role = "zrn:zanth:access::150987654321:role/demo";
  struct Case {
    const char* name;
    ::fg::Status st;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both required fields missing", AssumeRoleInput().Validate(),
       {"ParamRequiredError: missing required field, AssumeRoleInput.RoleZrn.",
        "ParamRequiredError: missing required field, AssumeRoleInput.RoleSessionName."}},
      {"duration at its minimum", AssumeRoleInput().SetRoleZrn(role).SetRoleSessionName("s1").SetDurationSeconds(900).Validate(),
       {}},
      {"duration below it", AssumeRoleInput().SetRoleZrn(role).SetRoleSessionName("s1").SetDurationSeconds(899).Validate(),
       {"ParamMinValueError: minimum field value of 900, AssumeRoleInput.DurationSeconds."}},
      {"present empty policy", AssumeRoleInput().SetRoleZrn(role).SetRoleSessionName("s1").SetPolicy("").Validate(),
       {"ParamMinLenError: minimum field size of 1, AssumeRoleInput.Policy."}},
      {"nested entries after the outer ones",
       AssumeRoleInput()
           .SetRoleZrn("short")
           .SetRoleSessionName("s1")
           .SetPolicyZrns({PolicyDescriptorType().SetZrn("p")})
           .SetTags(std::vector<std::optional<Tag>>{Tag().SetKey("k").SetValue("v"), Tag().SetKey("k2"), std::nullopt})
           .Validate(),
       {"ParamMinLenError: minimum field size of 20, AssumeRoleInput.RoleZrn.",
        "ParamMinLenError: minimum field size of 20, AssumeRoleInput.PolicyZrns[0].Zrn.",
        "ParamRequiredError: missing required field, AssumeRoleInput.Tags[1].Value."}},
      {"web identity token", AssumeRoleWithWebIdentityInput().SetRoleZrn(role).SetRoleSessionName("s1").SetWebIdentityToken("abc").Validate(),
       {"ParamMinLenError: minimum field size of 4, AssumeRoleWithWebIdentityInput.WebIdentityToken."}},
      {"session token code", GetSessionTokenInput().SetTokenCode("12345").Validate(),
       {"ParamMinLenError: minimum field size of 6, GetSessionTokenInput.TokenCode."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(c.st), c.want) << c.name;
    // Only a failed status has an error to read, so the code is checked just for cases that expect
    // entries.
    if (!c.want.empty()) { EXPECT_EQ(errors::Code(c.st.error()), "InvalidParameter") << c.name; }
  }
}

TEST(Tokenvend, NeverRendersSecretsByValue) {
  Credentials creds;
  creds.SetAccessKeyId("FGKEYSTANDIN000001")
      .SetSecretAccessKey("the-secret")
      .SetSessionToken("the-session-token")
      .SetExpiration(protocol::TimePoint(seconds(1614834367)));
  AssumeRoleOutput out;
  // The output holds a copy of the credentials, so the redaction is tested both nested in another
  // shape and on its own.
  out.SetCredentials(std::make_shared<Credentials>(creds));
  AssumeRoleWithWebIdentityInput web;
  web.SetWebIdentityToken("the-identity-token").SetRoleSessionName("s");
  AssumeRoleWithSAMLInput saml;
  saml.SetSAMLAssertion("the-assertion");
  AssumeRoleInput mfa;
  mfa.SetSerialNumber("device-123").SetTokenCode("123456");
  for (const std::string& text : {out.String(), out.GoString(), creds.String(), web.String(), saml.String(),
                                  mfa.String()}) {
    // Each text is searched for all the secrets, not just its own.
    for (const char* secret : {"the-secret", "the-session-token", "the-identity-token", "the-assertion", "123456"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  // The search above would also pass if nothing were rendered, so this shows that the secret's
  // field is present with a marker and that the access key id stays readable.
  EXPECT_NE(out.String().find("SecretAccessKey: <sensitive>"), std::string::npos) << out.String();
  EXPECT_NE(out.String().find("AccessKeyId: \"FGKEYSTANDIN000001\""), std::string::npos) << out.String();
}

// Built from a session that names a region and no endpoint, the client resolves its endpoint id
// through the endpoint model: the legacy regions reach the one global endpoint (signed for its
// scope's region), others and the regional mode the region's own endpoint; the signing name is
// the service id.
TEST(Tokenvend, FromASessionWithoutEndpointResolvesItsOwnId) {
  testing::TempDir home{"tokenvend-home"};
  testing::ScopedEnv env{{"ZANTH", "HOME"}};
  // Pointing HOME at a temporary directory keeps anything in the real home directory from swaying
  // the session.
  env.Set("HOME", home.path());
  struct Case {
    const char* name;
    std::string region;
    endpoints::TokenvendRegionalEndpoint mode;
    // The url is expected both as the client's endpoint and as the scheme and host of the built
    // request. The signing region differs from the region only for eu-west-1, which reaches the
    // global endpoint and signs for us-east-1.
    std::string url, signingRegion;
  } cases[] = {
      {"a legacy region by default", "us-east-1", endpoints::TokenvendRegionalEndpoint::Unset,
       "https://tokenvend.zanthcloud.com", "us-east-1"},
      {"another legacy region", "eu-west-1", endpoints::TokenvendRegionalEndpoint::Legacy,
       "https://tokenvend.zanthcloud.com", "us-east-1"},
      {"a legacy region in the regional mode", "us-east-1", endpoints::TokenvendRegionalEndpoint::Regional,
       "https://tokenvend.us-east-1.zanthcloud.com", "us-east-1"},
      {"a region outside the legacy set", "eu-north-1", endpoints::TokenvendRegionalEndpoint::Unset,
       "https://tokenvend.eu-north-1.zanthcloud.com", "eu-north-1"},
      {"an isolated partition", "cn-north-1", endpoints::TokenvendRegionalEndpoint::Unset,
       "https://tokenvend.cn-north-1.zanthcloud.com.cn", "cn-north-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.WithRegion(c.region).WithCredentials(credentials::NewStaticCredentials("FGKEYSTATIC0000001", "secret", ""));
    // The configuration keeps the mode as an int, hence the cast.
    cfg.TokenvendRegionalEndpoint = static_cast<int>(c.mode);
    auto sess = session::NewSession({cfg});
    ASSERT_TRUE(sess) << sess.error().Message();
    // A real signing handler is passed here, since the test calls Sign below.
    auto client = Tokenvend::New(**sess, signer::SignRequestHandler());
    const request::ClientInfo& info = client->Client().ClientInfo;
    EXPECT_EQ(info.ServiceName, "tokenvend");
    EXPECT_EQ(info.Endpoint, c.url);
    EXPECT_EQ(info.SigningName, "tokenvend");
    EXPECT_EQ(info.SigningRegion, c.signingRegion);

    // The request goes there and is signed for the service's name.
    auto p = client->GetCallerIdentityRequest(nullptr);
    // Build comes first because the signature covers the built request. Nothing is sent; Sign only
    // has to leave its Authorization header behind.
    auto built = p.Request->Build();
    ASSERT_TRUE(built) << built.error().Message();
    auto signedOk = p.Request->Sign();
    ASSERT_TRUE(signedOk) << signedOk.error().Message();
    EXPECT_EQ(p.Request->HTTPRequest->URL.Scheme + "://" + p.Request->HTTPRequest->URL.Host, c.url);
    const std::string auth = p.Request->HTTPRequest->Header.Get("Authorization");
    // The credential scope in the header names the region and then the service, so the eu-west-1
    // case looks for "/us-east-1/tokenvend/".
    EXPECT_NE(auth.find("/" + c.signingRegion + "/tokenvend/"), std::string::npos) << auth;
  }
}

}  // namespace
}  // namespace fg::cloudsdk::tokenservice
