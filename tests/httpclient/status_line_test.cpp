#include "commons/http_status.h"

#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace fg::commons {
namespace {

// The HTTP client names statuses through the same table, so both read alike.
TEST(HttpStatusReason, KnownAndUnknownCodesAndTheClientsStatusLine) {
  const std::pair<int, std::string_view> cases[] = {
      {301, "Moved Permanently"}, {404, "Not Found"}, {418, "I'm a teapot"}, {429, "Too Many Requests"},
      {511, "Network Authentication Required"}, {0, ""}, {299, ""}, {599, ""}, {-1, ""},
  };
  for (const auto& [code, reason] : cases) {
    EXPECT_EQ(HttpStatusReason(code), reason) << code;
    EXPECT_EQ(httpclient::StatusLine(code), reason.empty() ? std::to_string(code) : std::to_string(code) + " " + std::string(reason));
  }
}

}  // namespace
}  // namespace fg::commons
