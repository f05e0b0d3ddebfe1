// What the environment says to a session: each row sets some variables (all others unset) and
// checks the record, or the error, that loading gives.
#include "cloudsdk/envconfig/envconfig.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/scoped_env.h"

namespace fg::cloudsdk::envconfig {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// A row expects either an error or a record: where error is set, check is null and is not reached.
struct Case {
  std::string name;
  Vars vars;
  bool shared = false;  // loadSharedEnvConfig instead of loadEnvConfig
  std::string error;    // empty: loads
  std::function<void(const envConfig&)> check;
};

// The switches do not read their words alike, and the rows pin that down. FALSE leaves endpoint
// discovery on while false turns it off, monitoring takes True as on and yes as off, and the
// object-storage region flag refuses 1 with an error instead of treating it as off.
TEST(EnvConfig, ReadsEachVariableAsDocumented) {
  using endpoints::KomputeIMDSEndpointModeState;
  // Errors are compared in full, including the variable's name. Where two values are bad, the
  // regional setting is the one reported, so the order of the loader's checks is part of what is
  // tested.
  const std::vector<Case> cases = {
      {"second key names", {{"ZANTH_ACCESS_KEY", "ZKIDFGTEST00000001"}, {"ZANTH_SECRET_KEY", "SECRET"}}, false, "",
       [](const envConfig& e) {
         EXPECT_EQ(e.Creds.AccessKeyID, "ZKIDFGTEST00000001");
         EXPECT_EQ(e.Creds.SecretAccessKey, "SECRET");
         // The provider name comes with a complete pair of keys; the row with a key but no secret
         // expects it to be empty.
         EXPECT_EQ(e.Creds.ProviderName, "EnvConfigCredentials");
       }},
      {"first key name wins", {{"ZANTH_ACCESS_KEY_ID", "ONE"}, {"ZANTH_ACCESS_KEY", "TWO"}, {"ZANTH_SECRET_ACCESS_KEY", "S"}, {"ZANTH_SESSION_TOKEN", "T"}}, false, "",
       [](const envConfig& e) {
         // Both names are set to different values, so the result tells which of them was read.
         EXPECT_EQ(e.Creds.AccessKeyID, "ONE");
         EXPECT_EQ(e.Creds.SessionToken, "T");
       }},
      {"key without secret gives no credentials", {{"ZANTH_ACCESS_KEY_ID", "ZKIDFGTEST00000001"}, {"ZANTH_SESSION_TOKEN", "T"}}, false, "",
       [](const envConfig& e) {
         // Half a pair is dropped as a whole. The key id and the session token are both in the
         // environment, yet neither is reported, so a caller sees no credentials instead of a
         // partial set.
         EXPECT_EQ(e.Creds.AccessKeyID, "");
         EXPECT_EQ(e.Creds.SessionToken, "");
         EXPECT_EQ(e.Creds.ProviderName, "");
       }},
      {"default region ignored without the config file", {{"ZANTH_DEFAULT_REGION", "eu-central-1"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.Region, ""); }},
      {"default region with the config file", {{"ZANTH_DEFAULT_REGION", "eu-central-1"}, {"ZANTH_SDK_LOAD_CONFIG", "1"}}, false, "",
       [](const envConfig& e) {
         EXPECT_TRUE(e.EnableSharedConfig);
         // The default region counts here because the config file is switched on; the row before
         // sets the same variable without the switch and gets an empty region.
         EXPECT_EQ(e.Region, "eu-central-1");
       }},
      {"default profile with the shared load", {{"ZANTH_DEFAULT_PROFILE", "dev"}}, true, "",
       [](const envConfig& e) { EXPECT_EQ(e.Profile, "dev"); }},
      {"profile", {{"ZANTH_PROFILE", "ops"}, {"ZANTH_DEFAULT_PROFILE", "dev"}}, true, "",
       [](const envConfig& e) { EXPECT_EQ(e.Profile, "ops"); }},
      {"load-config yes is off", {{"ZANTH_SDK_LOAD_CONFIG", "yes"}}, false, "",
       [](const envConfig& e) { EXPECT_FALSE(e.EnableSharedConfig); }},
      {"endpoint discovery FALSE is on", {{"ZANTH_ENABLE_ENDPOINT_DISCOVERY", "FALSE"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.EnableEndpointDiscovery, std::optional<bool>(true)); }},
      {"endpoint discovery false is off", {{"ZANTH_ENABLE_ENDPOINT_DISCOVERY", "false"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.EnableEndpointDiscovery, std::optional<bool>(false)); }},
      {"monitoring yes is off", {{"ZANTH_CSM_ENABLED", "yes"}, {"ZANTH_CSM_PORT", "9"}, {"ZANTH_CSM_HOST", "h"}, {"ZANTH_CSM_CLIENT_ID", "c"}}, false, "",
       [](const envConfig& e) {
         // A value that does not mean on gives a definite false, whereas an unset variable gives
         // no value at all. The two have to stay distinct.
         EXPECT_EQ(e.CSMEnabled, std::optional<bool>(false));
         // Port, host and client id are read even though monitoring is off.
         EXPECT_EQ(e.CSMPort + e.CSMHost + e.CSMClientID, "9hc");
       }},
      {"monitoring True is on", {{"ZANTH_CSM_ENABLED", "True"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.CSMEnabled, std::optional<bool>(true)); }},
      {"monitoring unset", {}, false, "", [](const envConfig& e) { EXPECT_FALSE(e.CSMEnabled.has_value()); }},
      {"regional token service", {{"ZANTH_TOKENVEND_REGIONAL_ENDPOINTS", "Regional"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.TokenvendRegionalEndpoint, endpoints::TokenvendRegionalEndpoint::Regional); }},
      {"unknown regional word", {{"ZANTH_TOKENVEND_REGIONAL_ENDPOINTS", "nearby"}}, false,
       "failed to load, ZANTH_TOKENVEND_REGIONAL_ENDPOINTS from env config, unable to resolve the value of TokenvendRegionalEndpoint for nearby", nullptr},
      {"unknown object-storage regional word", {{"ZANTH_STORIX_US_EAST_1_REGIONAL_ENDPOINT", "x"}}, false,
       "failed to load, ZANTH_STORIX_US_EAST_1_REGIONAL_ENDPOINT from env config, unable to resolve the value of StorixUsEast1RegionalEndpoint for x", nullptr},
      {"object-storage region flag TRUE", {{"ZANTH_STORIX_USE_ZRN_REGION", "TRUE"}}, false, "",
       [](const envConfig& e) { EXPECT_TRUE(e.StorixUseZRNRegion); }},
      {"object-storage region flag 1", {{"ZANTH_STORIX_USE_ZRN_REGION", "1"}}, false,
       "invalid value for environment variable, ZANTH_STORIX_USE_ZRN_REGION=1, need true or false", nullptr},
      {"metadata mode with blanks", {{"ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT_MODE", " ipv6 "}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.KomputeIMDSEndpointMode, KomputeIMDSEndpointModeState::IPv6); }},
      {"unknown metadata mode", {{"ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT_MODE", "ipv5"}}, false,
       "invalid value for environment variable, ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT_MODE=ipv5, unknown Kompute IMDS endpoint mode, must be either IPv6 or IPv4", nullptr},
      {"bad regional value reported before a bad mode",
       {{"ZANTH_TOKENVEND_REGIONAL_ENDPOINTS", "x"}, {"ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT_MODE", "y"}}, false,
       "failed to load, ZANTH_TOKENVEND_REGIONAL_ENDPOINTS from env config, unable to resolve the value of TokenvendRegionalEndpoint for x", nullptr},
      {"TLS files and web identity",
       {{"ZANTH_CA_BUNDLE", "/ca"}, {"ZANTHKIT_CLIENT_TLS_CERT", "/c"}, {"ZANTHKIT_CLIENT_TLS_KEY", "/k"}, {"ZANTH_ROLE_ZRN", "r"},
        {"ZANTH_ROLE_SESSION_NAME", "s"}, {"ZANTH_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"ZANTH_KOMPUTE_METADATA_SERVICE_ENDPOINT", "http://m"}}, false, "",
       [](const envConfig& e) {
         // The fields are joined to check several at once; as their values differ, a swapped or
         // missing one changes the text.
         EXPECT_EQ(e.CustomCABundle + e.ClientTLSCert + e.ClientTLSKey, "/ca/c/k");
         EXPECT_EQ(e.RoleZRN + e.RoleSessionName + e.WebIdentityTokenFilePath, "rs/t");
         EXPECT_EQ(e.KomputeIMDSEndpoint, "http://m");
       }},
      {"default shared file names under an absolute HOME", {{"HOME", "/home/u"}}, false, "",
       [](const envConfig& e) {
         // Both default names are built on HOME, and just when it is absolute. With home/u, as in
         // a later row, they stay empty, so the files never depend on the working directory.
         EXPECT_EQ(e.SharedCredentialsFile, "/home/u/.zanth/credentials");
         EXPECT_EQ(e.SharedConfigFile, "/home/u/.zanth/config");
       }},
      {"no default shared files without HOME", {}, false, "",
       [](const envConfig& e) {
         // HOME is unset for this row, so the home directory of whoever runs the tests does not
         // leak in.
         EXPECT_EQ(e.SharedCredentialsFile, "");
         EXPECT_EQ(e.SharedConfigFile, "");
       }},
      {"no default shared files under a relative HOME", {{"HOME", "home/u"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.SharedCredentialsFile + e.SharedConfigFile, ""); }},
      {"named shared files", {{"ZANTH_SHARED_CREDENTIALS_FILE", "/c"}, {"ZANTH_CONFIG_FILE", "/f"}}, false, "",
       [](const envConfig& e) { EXPECT_EQ(e.SharedCredentialsFile + e.SharedConfigFile, "/c/f"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for every row, so variables of one row do not reach the next. The two arguments
    // have to cover the names the rows use, the ZANTHKIT ones included.
    testing::ScopedEnv env({"ZANTH", "HOME"});
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    // The shared load takes the default profile into account without ZANTH_SDK_LOAD_CONFIG being
    // set, which the profile rows rely on.
    auto got = c.shared ? loadSharedEnvConfig() : loadEnvConfig();
    if (!c.error.empty()) {
      // Asserted because the error is read next; a row that loads by mistake ends the test, and
      // later rows are not tried.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Tested first, since calling an empty std::function throws std::bad_function_call.
    if (c.check) c.check(*got);
  }
}

}  // namespace
}  // namespace fg::cloudsdk::envconfig
