#include "cloudclients/connectivity/client.h"

#include <gtest/gtest.h>

#include <random>

#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/core_client.h"

namespace fg::cloudclients::connectivity {
namespace {

using namespace std::chrono_literals;

std::string randomBytes(size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated; the cast keeps
  // the low 8 bits of each 32-bit number.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ReachbookClient, AnswersTheThingsAddressesOrSaysWhatWasWrong) {
  fakes::StandInCloud cloud;
  ReachbookClient client(cloud.HttpEndpoint(), "https", fg::testing::CoreHttpClient(cloud));
  cloud.ConnectivityInfo().Set("core-1", {{"192.168.1.5", 8883}, {"corehost", 8883}});

  // Also the source of the truncated case: its first 40 characters end inside the key
  // "HostAddress", after "HostAddr", which leaves an unclosed string.
  const std::string good = R"({"ConnectivityInfo":[{"Id":"a","HostAddress":"10.0.0.1","PortNumber":8883,"Metadata":""}],"Extra":1})";
  // Has to stay longer than kMaxQuotedBody, otherwise nothing would be cut and the "..." the case
  // expects would be missing.
  const std::string longGarbage(600, 'x');
  struct Case {
    const char* name;
    std::optional<fakes::HttpsReply> reply;  // none: the service answers
    std::string error;                       // empty: success; else the whole text, or its start when it ends in "*"
    std::optional<bool> retry;               // the verdict the error carries
  };
  // One bad item spoils the whole list: in the port 0 case the first item is valid and the answer
  // is still refused. Only the status code errors carry a verdict, false for 404 and true for 403
  // and 500; an oversized 500 fails while its body is read and so has none.
  const Case cases[] = {
      {"the service's list", std::nullopt, "", {}},
      {"extra keys are ignored", fakes::HttpsReply{200, good}, "", {}},
      {"an empty list", fakes::HttpsReply{200, R"({"ConnectivityInfo": []})"},
       R"(Bad Reachbook response: {"ConnectivityInfo": []})", {}},
      {"no list", fakes::HttpsReply{200, "{}"}, "Bad Reachbook response: {}", {}},
      {"a port of 0",
       fakes::HttpsReply{200, R"({"ConnectivityInfo":[{"Id":"1","HostAddress":"h","PortNumber":1},{"Id":"2","HostAddress":"g","PortNumber":0}]})"},
       "Bad Reachbook response: *", {}},
      {"an item without an id", fakes::HttpsReply{200, R"({"ConnectivityInfo":[{"HostAddress":"h","PortNumber":1}]})"},
       "Bad Reachbook response: *", {}},
      {"not JSON", fakes::HttpsReply{200, "garbage"}, "Unparsable Reachbook response: garbage", {}},
      {"members of the wrong type", fakes::HttpsReply{200, R"({"ConnectivityInfo":[{"Id":1}]})"},
       "Unparsable Reachbook response: *", {}},
      {"a truncated body", fakes::HttpsReply{200, good.substr(0, 40)}, "Unparsable Reachbook response: *", {}},
      {"random bytes", fakes::HttpsReply{200, randomBytes(4096)}, "Unparsable Reachbook response: *", {}},
      {"a long body is quoted cut", fakes::HttpsReply{200, longGarbage},
       "Unparsable Reachbook response: " + longGarbage.substr(0, kMaxQuotedBody) + "...", {}},
      {"404: not to be retried", fakes::HttpsReply{404, R"({"message":"none"})"},
       R"(Reachbook responded with status code: 404, and body: {"message":"none"})", false},
      {"403: retried", fakes::HttpsReply{403, "no"}, "Reachbook responded with status code: 403, and body: no", true},
      {"500: retried", fakes::HttpsReply{500, ""}, "Reachbook responded with status code: 500, and body: ", true},
      {"a huge body", fakes::HttpsReply{200, std::string(kMaxResponseBody + 1, ' ')},
       "Failed to read response body from Reachbook: *", {}},
      {"a huge error body", fakes::HttpsReply{500, std::string(4 * kMaxResponseBody, 'e')},
       "Failed to read response body from Reachbook: *", {}},
      {"a dropped connection", fakes::HttpsReply{.closeWithoutAnswer = true},
       "Failed to get connectivity info from Reachbook: *", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a queued reply the service answers from the two addresses set for core-1 above.
    if (c.reply) cloud.ConnectivityInfo().Replies().Push(*c.reply);
    auto r = client.GetConnectivityInfo({"core-1"});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(r->ConnectivityInfo.ConnectivityInfo.empty());
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_LE(r.error().Message().size(), 1024u);
    // Compares optionals, so an error without a verdict does not pass for one that says false.
    EXPECT_EQ(r.error().ShouldRetry(), c.retry);
  }

  // The table's replies are used up by now, so this also shows the client still works after a
  // dropped connection.
  auto list = client.GetConnectivityInfo({"core-1"});
  ASSERT_TRUE(list);
  // Must stop the test on a mismatch, since the lines below index the second entry.
  ASSERT_EQ(list->ConnectivityInfo.ConnectivityInfo.size(), 2u);
  EXPECT_EQ(list->ConnectivityInfo.ConnectivityInfo[1].HostAddress, "corehost");
  EXPECT_EQ(list->ConnectivityInfo.ConnectivityInfo[1].PortNumber, 8883);
}

TEST(ReachbookClient, AThingNameThatCouldChangeThePathIsNotSent) {
  fakes::StandInCloud cloud;
  ReachbookClient client(cloud.HttpEndpoint(), "https", fg::testing::CoreHttpClient(cloud));
  // Put into a path as they are, "core?x=1" would start a query, "core#1" a fragment, and
  // "core%2f" could be decoded to a slash.
  for (const char* name : {"", "a/../b", "core?x=1", "core%2f", "core#1", "co re"}) {
    SCOPED_TRACE(name);
    auto r = client.GetConnectivityInfo({name});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Cannot create a request to Reachbook: invalid thing name");
  }
  EXPECT_TRUE(cloud.ConnectivityInfo().Calls().empty());
  // A thing the service does not know is its 404.
  auto r = client.GetConnectivityInfo({"zrn:thing_1-a"});
  ASSERT_FALSE(r);
  // An empty optional does not equal false, so this requires an explicit verdict against retrying.
  EXPECT_EQ(r.error().ShouldRetry(), false);
  // The exact list shows two things: the colon, underscore and hyphen arrive unchanged, and the
  // 404 was not followed by a second request.
  EXPECT_EQ(cloud.ConnectivityInfo().Calls(), std::vector<std::string>{"zrn:thing_1-a"});
}

}  // namespace
}  // namespace fg::cloudclients::connectivity
