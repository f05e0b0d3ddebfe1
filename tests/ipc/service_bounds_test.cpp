// The bounds the functions API's HTTP routes set from a request's header, on the real HTTP
// server with the real work manager and functions API behind it.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "ipc/functions_api.h"
#include "ipc/service_harness.h"

namespace fg::ipc {
namespace {

using servicetest::BasicAuth;
using servicetest::Exchange;
using servicetest::FunctionsRequest;
using servicetest::kUserFn;

class ServiceBoundsTest : public servicetest::CallerTest {};

// A poll for work, a wait for a result and an initialization result are small by nature: one
// whose header announces a body beyond the bound is answered 413 from the header alone (the
// body is never sent here, so a server that waited for it would never answer), and an
// initialization result at the bound is served.
TEST_F(ServiceBoundsTest, RequestsSmallByNatureAreRefusedFromTheirHeaderBeyondTheirBound) {
  h_.Start();
  const std::string fn(kUserFn);
  auto headerOnly = [&](std::string_view method, const std::string& path, uint64_t length) {
    return fmt::format(
        "{} /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n"
        R"({{"Success":false,"x":[0,0)",
        method, path, BasicAuth(caller_), length);
  };
  const std::string head = R"({"Success":true,"x":")";
  const std::string atBound = head + std::string(kMaxInitializationResultBytes - head.size() - 2, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"an initialization result of 8 KiB + 1", headerOnly("PUT", fn + "/initialized", kMaxInitializationResultBytes + 1),
       413},
      {"an initialization result of 1 MiB", headerOnly("PUT", fn + "/initialized", 1 << 20), 413},
      {"a poll with 1 MiB", headerOnly("GET", fn + "/work", 1 << 20), 413},
      {"a result wait with 64 KiB", headerOnly("GET", fn, 64 << 10), 413},
      {"an initialization result at the bound", FunctionsRequest("PUT", fn + "/initialized", caller_, "", atBound),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(h_.Port(), c.request);
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 413) {
      EXPECT_EQ(r->body, "request body too large\n");
    }
  }
}

}  // namespace
}  // namespace fg::ipc
