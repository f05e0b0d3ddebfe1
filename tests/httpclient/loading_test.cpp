// libcurl is bound at run time by the first request, never linked.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "httpclient/curl_internal.h"
#include "httpclient/http_server.h"
#include "httpclient/httpclient.h"
#include "support/child_program.h"

using namespace fg::httpclient;
using namespace std::chrono_literals;

namespace {

// Searches this process's own memory map for the name as a plain substring, so part of a path will
// do. A map that cannot be opened reads as empty and gives false.
bool mapped(const std::string& name) {
  std::ifstream in("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return maps.find(name) != std::string::npos;
}

}  // namespace

// What a fresh process does; run by the next test in a program of its own (earlier tests of this
// program have loaded libcurl already), skipped otherwise.
TEST(Loading, FreshProcess) {
  if (std::getenv("FG_HTTPCLIENT_FRESH") == nullptr) GTEST_SKIP() << "run by LibcurlComesWithTheFirstRequest";
  EXPECT_FALSE(mapped("libcurl")) << "mapped at start: linked after all";
  auto client = GenerateHttpClient(nullptr, 10s);
  auto copy = client->WithTimeout(5s);
  // Neither making the client nor copying it with another timeout may load the library; the Get
  // below must be what maps it.
  EXPECT_FALSE(mapped("libcurl")) << "mapped by making a client";
  fg::testpeers::HttpServer server([](const fg::testpeers::HttpReq&) {
    return fg::testpeers::HttpServer::Reply(200, "hello");
  });
  auto r = copy->Get(server.Url());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(mapped("/libcurl.so.4"));
}

TEST(Loading, LibcurlComesWithTheFirstRequestNotWithTheClient) {
  fg::testing::ChildOptions options;
  options.program = "/proc/self/exe";
  options.env["FG_HTTPCLIENT_FRESH"] = "1";
  fg::testing::ChildProgram fresh({"test_httpclient", "--gtest_filter=Loading.FreshProcess"}, options);
  // Exit status 0 alone proves little, as gtest also returns it for a skipped test; the searches
  // of the output below settle that the test ran.
  ASSERT_EQ(fresh.Wait(std::chrono::seconds(60)), 0) << fresh.Output();
  // The child can exit before its last output has been read, so the text is searched after its end
  // has arrived.
  ASSERT_TRUE(fresh.WaitForOutputEnd(std::chrono::seconds(30)));
  // A skipped run would print "0 tests." here.
  EXPECT_NE(fresh.Output().find("[  PASSED  ] 1 test."), std::string::npos) << fresh.Output();
  EXPECT_EQ(fresh.Output().find("SKIPPED"), std::string::npos) << fresh.Output();
}

TEST(Loading, ALibraryThatCannotServeIsAClearError) {
  struct Case {
    const char* library;
    std::string message;
  } cases[] = {
      {"libfg-no-such-library.so.0",
       "cannot load libfg-no-such-library.so.0: libfg-no-such-library.so.0: cannot open shared object file: No "
       "such file or directory"},
      {"libc.so.6", "libc.so.6 lacks curl_global_init: "},
  };
  // The first name fails at loading; libc.so.6 loads but has no curl functions, so it fails at the
  // symbol lookup. Its expected text is just the start, as the loader's own wording follows.
  for (const auto& c : cases) {
    auto api = LoadCurl(c.library);
    ASSERT_FALSE(api) << c.library;
    EXPECT_TRUE(api.error().Message().starts_with(c.message)) << api.error().Message();
  }
  // The real one binds every function.
  auto api = LoadCurl(kCurlLibrary);
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_NE(api->slist_free_all, nullptr);
}
