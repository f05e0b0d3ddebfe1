// The environment readers of a system component: the worker token's forms and refusals.
#include "componentruntime/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commons/base64.h"

namespace fg::componentruntime {
namespace {

// Runs the two environment readers against real process variables and compares either the value
// they give or the exact error text. A token value is put in place by a TokenEnv, read while that
// object lives, and gone when it is destroyed. The variables are shared by the whole process, so a
// test has to leave them unset for the next one.
constexpr std::string_view kUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::array<uint8_t, 16> kBytes = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x4a, 0x6b,
                                            0x8c, 0x7d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d};

// Sets the token variable for one test and removes it after.
class TokenEnv {
 public:
  // setenv copies both strings, so the temporary made from kTokenEnv may end with the statement.
  explicit TokenEnv(const std::string& v) { ::setenv(std::string(kTokenEnv).c_str(), v.c_str(), 1); }
  ~TokenEnv() { ::unsetenv(std::string(kTokenEnv).c_str()); }
};

std::string b64(std::string_view s) { return commons::Base64Encode(s); }

TEST(GetTokenFromOSEnvTest, AcceptedFormsGiveTheSameBytes) {
  // What is encoded is the UUID's 36-character text, not its 16 bytes. The prefix is optional, as
  // is the space after it, and braces or "urn:uuid:" inside the encoded text are accepted too.
  const std::vector<std::string> forms = {
      "Basic " + b64(kUuid),
      "Basic" + b64(kUuid),
      "Basic \t" + b64(kUuid) + " \n",
      b64(kUuid),
      "Basic " + b64("{" + std::string(kUuid) + "}"),
      "Basic " + b64("urn:uuid:" + std::string(kUuid)),
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    TokenEnv env(f);
    auto t = GetTokenFromOSEnv();
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(*t, kBytes);
  }
}

TEST(GetTokenFromOSEnvTest, RefusalsNameTheirCauseButNeverTheToken) {
  struct Case {
    std::string value;
    std::string error;
  };
  std::string upper(kUuid);
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"Basic " + b64(upper), "Invalid UUID string"},
      {"Basic " + b64("0a1b2c3d-4e5f-6a6b-8c7d-9e0f1a2b3c4d"), "Invalid UUID string"},  // version 6
      {"Basic " + b64("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"), "Invalid UUID string"},      // no hyphens
      {"Basic " + b64("{" + std::string(kUuid)), "Invalid UUID string"},
      {"Basic " + b64("0a1b2c3g-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "encoding: invalid hexadecimal digit in UUID string"},
      {"Basic not*base64", "malformed base64 at byte 3"},
      // White space before the prefix keeps it: the prefix is taken off before trimming.
      {" Basic " + b64(kUuid), "malformed base64 at byte 5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    TokenEnv env(tc.value);
    auto t = GetTokenFromOSEnv();
    ASSERT_FALSE(t.has_value());
    // Comparing the whole message, not a part, is what shows that no piece of the token leaks into
    // it. In "not*base64" the byte counts from the end of the prefix: n, o, t are 0 to 2, so '*'
    // is byte 3.
    EXPECT_EQ(t.error().Message(), tc.error);
  }
}

TEST(GetOSEnvTest, EmptyIsAValueAndAbsentIsAnError) {
  ::setenv("FG_TEST_EMPTY_VAR", "", 1);
  auto empty = GetOSEnv("FG_TEST_EMPTY_VAR");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  ::unsetenv("FG_TEST_EMPTY_VAR");
  auto absent = GetOSEnv("FG_TEST_EMPTY_VAR");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "OS env var FG_TEST_EMPTY_VAR doesn't exist");

  ::unsetenv(std::string(kTokenEnv).c_str());
  // The absent token gives the same text as any absent variable, here with the token variable's
  // own name.
  auto token = GetTokenFromOSEnv();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "OS env var ZANTH_CONTAINER_AUTHORIZATION_TOKEN doesn't exist");
}

}  // namespace
}  // namespace fg::componentruntime
