/*
 * Sends hand-built requests straight into the health, diagnostic and remote-crypto handlers and
 * compares status, body and log lines with exact expected text. Each test fills fake worker and
 * work tables, hands them to a handler as shared pointers, and passes requests through one helper
 * that returns a flat copy of the response. Because the tables stay shared, a test can change them
 * between requests and expect the next answer to follow. Expected JSON is assembled line by line
 * with tabs, so a change in indentation, field order or escaping fails a test. The last two tests
 * cover refused requests and what they leave in the log.
 */
#include "ipc/health.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/timefmt.h"
#include "ipc/fakes.h"
#include "ipc/service.h"
#include "support/log_capture.h"
#include "support/peer_text.h"

namespace fg::ipc {
namespace {

using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using FakeListing = testing::FakeWorkerTable;

// Only the listing carries data. The two getters fail and the three puts accept and drop what they
// are given, so a test sees nothing but the works it placed in the public vector.
class FakeWorks final : public WorkManager {
 public:
  // Returned by copy on each ListWorks call, so a test may change it after the handler is built
  // and the next request shows the change.
  std::vector<WorkItem> items;
  Result<WorkResult> GetResult(const std::string&, std::stop_token) override { return Fail("unused"); }
  Result<WorkItem> GetWork(const std::string&, const std::string&, std::stop_token) override { return Fail("unused"); }
  std::vector<WorkItem> ListWorks() override { return items; }
  Status PutInitializationResult(const std::string&, const InitializationResult&) override { return Ok(); }
  Status PutResult(WorkResult) override { return Ok(); }
  Status PutWork(std::vector<WorkItem>) override { return Ok(); }
};

// Gives a work item a timer that is not null. The listing prints such a timer as an empty object
// and a missing one as null, and both forms are expected below.
class RunningTimer final : public commons::Timer {
 public:
  bool Stop() override { return true; }
};

// Joins with newlines between elements and none at the end, matching JSON bodies that end at the
// closing bracket. The separator depends on text already written, so an empty first element adds
// no line.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// A worker object as the listings indent it at the given depth (the depth of its braces).
std::string workerJson(const WorkerInfo& w, int depth) {
  // Parentheses pick the count-and-character constructor; braces would select the initializer-list
  // one. Depth 1 gives one tab for the braces and two for the fields.
  const std::string in(depth, '\t'), in1(depth + 1, '\t');
  // Values are pasted in unescaped, so this suits only workers whose texts need no JSON escaping;
  // the escape test spells out its expected body instead. No comma follows the brace, so callers
  // add one between elements.
  return lines({in + "{", in1 + "\"FuncZrn\": \"" + w.FuncZrn + "\",", in1 + "\"WorkerId\": \"" + w.WorkerId + "\",",
                in1 + "\"ProcessId\": " + std::to_string(w.ProcessId) + ",",
                in1 + "\"WorkerState\": \"" + w.WorkerState + "\"", in + "}"});
}

// Two workers share zrn:a and one has zrn:b, which lets the filter cases tell several matches, a
// single match and no match apart.
const WorkerInfo kW1{"zrn:a", "w1", 101, "Waiting"};
const WorkerInfo kW2{"zrn:a", "w2", 102, "Working"};
const WorkerInfo kW3{"zrn:b", "w3", 103, "Starting"};

struct Exchange {
  int status;
  std::string body;
  std::string contentType;
};

// A body of nullopt stands for a failed read and sets the request's error, while the default empty
// string is a body that was read and held nothing.
Exchange serve(HttpHandler& h, std::string method, std::string target, std::optional<std::string> body = "") {
  HttpRequest req;
  req.Method = std::move(method);
  req.Target = std::move(target);
  if (body) {
    req.Body = *body;
  } else {
    req.BodyError = Error("connection reset by peer");
  }
  HttpResponse resp;
  h.ServeHTTP(req, resp);
  return {resp.Status, resp.Body, resp.Headers.Get("Content-Type")};
}

TEST(HealthHandler, AnswersPerRequest) {
  auto listing = std::make_shared<FakeListing>();
  listing->SetListing({.workers = {kW1, kW2, kW3}});
  auto made = NewHealthHandler(listing);
  HttpHandler& health = *made;
  const std::string target = "/2016-11-01/health/workers";
  const std::string invalidZrnsNull = "\t\"InvalidZrns\": null";

  struct Case {
    const char* name;
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  // The table holds three workers, which is the limit the filter cases play against. Four ZRNs are
  // refused even though all are the same, so repeats count towards the limit. The list x, y, x has
  // three entries and passes, then reports x once. That case also spells the key in lower case, so
  // key matching must ignore case.
  const std::vector<Case> cases = {
      {"all workers", "GET", target, "", 200, lines({"[", workerJson(kW1, 1) + ",", workerJson(kW2, 1) + ",",
                                                      workerJson(kW3, 1), "]"})},
      {"filtered: two workers of one function, one function without", "POST", target,
       R"({"FuncZrns":["zrn:a","zrn:c"]})", 200,
       lines({"{", "\t\"Workers\": [", workerJson(kW1, 2) + ",", workerJson(kW2, 2), "\t],", "\t\"InvalidZrns\": [",
              "\t\t\"zrn:c\"", "\t]", "}"})},
      {"filtered: every function has workers", "POST", target, R"({"FuncZrns":["zrn:b"]})", 200,
       lines({"{", "\t\"Workers\": [", workerJson(kW3, 2), "\t],", invalidZrnsNull, "}"})},
      {"filtered: no function has workers, repeats listed once", "POST", target,
       R"({"funczrns":["zrn:x","zrn:y","zrn:x"]})", 200,
       lines({"{", "\t\"Workers\": null,", "\t\"InvalidZrns\": [", "\t\t\"zrn:x\",", "\t\t\"zrn:y\"", "\t]", "}"})},
      {"filtered: more ZRNs than workers", "POST", target, R"({"FuncZrns":["zrn:a","zrn:a","zrn:a","zrn:a"]})", 400,
       "Request exceeds max number of workers\n"},
      {"filtered: empty list", "POST", target, R"({"FuncZrns":[]})", 400, "Invalid request\n"},
      {"filtered: no list", "POST", target, R"({"Other":1})", 400, "Invalid request\n"},
      {"filtered: not JSON", "POST", target, "zrn:a", 400, "Invalid request\n"},
      {"filtered: ZRN not a text", "POST", target, R"({"FuncZrns":[1]})", 400, "Invalid request\n"},
      {"filtered: unreadable body", "POST", target, std::nullopt, 400, "Error reading request\n"},
      {"other method", "PUT", target, "", 200, ""},
      {"query appended", "GET", target + "?all", "", 400, ""},
      {"prefix only", "GET", "/2016-11-01/health/", "", 400, ""},
  };
  for (const auto& c : cases) {
    auto got = serve(health, c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.reply) << c.name;
    // The trailing newline tells the two kinds of reply apart: "Invalid request\n" must come as
    // plain text, while JSON and empty bodies end without one and must carry no content type.
    const bool plainText = !c.reply.empty() && c.reply.back() == '\n';
    EXPECT_EQ(got.contentType, plainText ? "text/plain; charset=utf-8" : "") << c.name;
  }
}

TEST(HealthHandler, EmptyTableAndEscapes) {
  auto listing = std::make_shared<FakeListing>();
  auto made = NewHealthHandler(listing);
  HttpHandler& health = *made;
  // A table without workers must give an empty array, not null.
  EXPECT_EQ(serve(health, "GET", "/2016-11-01/health/workers").body, "[]");

  listing->SetListing({.workers = {{"zrn:<odd>&\"name\"", "w", -1, "Waiting"}}});
  EXPECT_EQ(serve(health, "GET", "/2016-11-01/health/workers").body,
            lines({"[", "\t{", "\t\t\"FuncZrn\": \"zrn:\\u003codd\\u003e\\u0026\\\"name\\\"\",", "\t\t\"WorkerId\": \"w\",",
                   "\t\t\"ProcessId\": -1,", "\t\t\"WorkerState\": \"Waiting\"", "\t}", "]"}));
}

TEST(HealthHandler, LogsUnsupportedTargets) {
  fg::testing::LogCapture capture("runtime");
  auto made = NewHealthHandler(std::make_shared<FakeListing>());
  HttpHandler& health = *made;
  serve(health, "GET", "/2016-11-01/health/x");
  EXPECT_TRUE(capture.Contains("Unsupported URI for health requests.\t{\"uri\": \"/2016-11-01/health/x\", \"suppressed\": 0}"));
  // An opened but unfinished array is enough to make JSON parsing fail.
  serve(health, "POST", "/2016-11-01/health/workers", "[");
  EXPECT_TRUE(capture.Contains("Invalid health request error"));
}

TEST(DiagnosticHandler, ListsWorksAndPools) {
  auto listing = std::make_shared<FakeListing>();
  // The id w9 has no worker in the table, so the freelru route must print ids as stored without
  // looking them up.
  listing->SetListing({.workers = {kW1, kW3}, .free = {kW1}, .lru = {"w1", "w9"}});
  auto works = std::make_shared<FakeWorks>();
  auto created = commons::ParseRfc3339("2021-03-04T05:06:07.000000089Z");
  // Stops the test here if parsing fails, since the value is dereferenced below.
  ASSERT_TRUE(created);
  // The explicit length 4 is needed because the input starts with a NUL byte, which would
  // otherwise end the string at once. Bytes 00 ff 68 69 become AP9oaQ== in Base64. The nine-digit
  // fraction checks that nanoseconds survive.
  WorkItem held{"src", "w2", "zrn:a", "zrn:<inv>", std::string("\0\xffhi", 4), "inv-1", "Event", "e30=",
                std::make_shared<FunctionConfig>(FunctionConfig{"zrn:a", 5, true, 3}), *created,
                std::make_shared<RunningTimer>()};
  // The counterpart with nothing filled in: empty texts must stay "" while the null config and
  // timer become null.
  WorkItem waiting{"src", "", "zrn:b", "", "", "inv-2", "RequestResponse", "", nullptr, *created, nullptr};
  works->items = {held, waiting};
  auto made = NewDiagnosticHandler(listing, works);
  HttpHandler& diag = *made;

  const std::string heldJson = lines({
      "\t{",
      "\t\t\"SourceId\": \"src\",",
      "\t\t\"TargetId\": \"w2\",",
      "\t\t\"FuncZrn\": \"zrn:a\",",
      "\t\t\"Invoker\": \"zrn:\\u003cinv\\u003e\",",
      "\t\t\"Input\": \"AP9oaQ==\",",
      "\t\t\"InvocationId\": \"inv-1\",",
      "\t\t\"InvocationType\": \"Event\",",
      "\t\t\"ClientContext\": \"e30=\",",
      "\t\t\"FunctionConfig\": {",
      "\t\t\t\"FunctionZrn\": \"zrn:a\",",
      "\t\t\t\"Priority\": 5,",
      "\t\t\t\"Pinned\": true,",
      "\t\t\t\"Timeout\": 3",
      "\t\t},",
      "\t\t\"CreatedTime\": \"2021-03-04T05:06:07.000000089Z\",",
      "\t\t\"Timer\": {}",
      "\t}",
  });
  const std::string waitingJson = lines({
      "\t{",
      "\t\t\"SourceId\": \"src\",",
      "\t\t\"TargetId\": \"\",",
      "\t\t\"FuncZrn\": \"zrn:b\",",
      "\t\t\"Invoker\": \"\",",
      "\t\t\"Input\": \"\",",
      "\t\t\"InvocationId\": \"inv-2\",",
      "\t\t\"InvocationType\": \"RequestResponse\",",
      "\t\t\"ClientContext\": \"\",",
      "\t\t\"FunctionConfig\": null,",
      "\t\t\"CreatedTime\": \"2021-03-04T05:06:07.000000089Z\",",
      "\t\t\"Timer\": null",
      "\t}",
  });

  struct Case {
    std::string method, target;
    int status;
    std::string reply;
  };
  const std::string base = "/2016-11-01/diagnostic/";
  // Route names must match exactly, so a trailing slash is refused with 400, whereas a known route
  // with another method gets 200 and no body.
  const std::vector<Case> cases = {
      {"GET", base + "works", 200, lines({"[", heldJson + ",", waitingJson, "]"})},
      {"GET", base + "workers", 200, lines({"[", workerJson(kW1, 1) + ",", workerJson(kW3, 1), "]"})},
      {"GET", base + "freeworkers", 200, lines({"[", workerJson(kW1, 1), "]"})},
      {"GET", base + "freelru", 200, lines({"[", "\t\"w1\",", "\t\"w9\"", "]"})},
      {"POST", base + "works", 200, ""},
      {"GET", base + "works/", 400, ""},
      {"GET", base, 400, ""},
      {"GET", "/2016-11-01/health/workers", 400, ""},
  };
  for (const auto& c : cases) {
    auto got = serve(diag, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.reply) << c.method << " " << c.target;
  }

  // The handler reads its sources on each request, so emptying them now must show. Leaving out lru
  // empties that list too.
  works->items.clear();
  listing->SetListing({.workers = {kW1, kW3}, .free = {kW1}});
  EXPECT_EQ(serve(diag, "GET", base + "works").body, "[]");
  EXPECT_EQ(serve(diag, "GET", base + "freelru").body, "[]");
}

// Any caller of these routes may repeat a refused request at will: thousands of them leave a few
// lines of each kind, not one each.
TEST(RefusedRoutes, RequestsRepeatedAtWillAreHeldBackInTheLog) {
  fg::testing::LogCapture capture("runtime");
  auto health = NewHealthHandler(std::make_shared<FakeListing>());
  auto diagnostic = NewDiagnosticHandler(std::make_shared<FakeListing>(), std::make_shared<FakeWorks>());
  auto remoteCrypto = NewAbsentRemoteCryptoHandler();
  // Each row holds a reference to a handler, so the owners declared above must outlive the table.
  const struct {
    HttpHandler& handler;
    std::string method, target;
    int status;
    std::string line;
  } cases[] = {
      {*health, "GET", "/2016-11-01/health/x", 400, "Unsupported URI for health requests."},
      {*diagnostic, "GET", "/2016-11-01/diagnostic/x", 400, "Unsupported URI for diagnostic requests."},
      {*remoteCrypto, "GET", "/2016-11-01/remoteCrypto/certificate/x", 404,
       "Error retrieving certificate data: unknown security principal: x"},
      {*remoteCrypto, "POST", "/2016-11-01/remoteCrypto/sign/x", 500,
       "KS Remote: Error while processing signature request: unknown security principal: x"},
      {*remoteCrypto, "POST", "/2016-11-01/remoteCrypto/decrypt/x", 500,
       "KS Remote: Error while processing decrypt request: unknown security principal: x"},
  };
  // The callback checks the status as well, so holding back log lines must not change the answer a
  // caller gets.
  for (const auto& c : cases) {
    fg::testing::ExpectRepeatsHeldBack(capture, c.line, 3000,
                                       [&] { EXPECT_EQ(serve(c.handler, c.method, c.target).status, c.status); });
  }
}

// A target a caller chose, with control bytes and 30,000 bytes, reaches each line that names it
// escaped and cut, and each answer that repeats it too.
TEST(RefusedRoutes, AHostileTargetReachesTheLogAndTheAnswerEscapedAndCut) {
  // The control bytes and the FORGED marker come first, so the marker can still be found once the
  // text is cut. The whole is 30,018 bytes, far above the 2048 limit used below.
  const std::string hostile = "\x1b[2J\r\nFORGED line\n" + std::string(30000, 'h');
  fg::testing::LogCapture capture("runtime");
  auto health = NewHealthHandler(std::make_shared<FakeListing>());
  auto diagnostic = NewDiagnosticHandler(std::make_shared<FakeListing>(), std::make_shared<FakeWorks>());
  auto remoteCrypto = NewAbsentRemoteCryptoHandler();
  const struct {
    HttpHandler& handler;
    std::string method, target;
    std::string line;
  } cases[] = {
      {*health, "GET", "/2016-11-01/health/" + hostile, "Unsupported URI for health requests."},
      {*diagnostic, "GET", "/2016-11-01/diagnostic/" + hostile, "Unsupported URI for diagnostic requests."},
      {*remoteCrypto, "GET", "/2016-11-01/remoteCrypto/certificate/" + hostile, "unknown security principal"},
      {*remoteCrypto, "POST", "/2016-11-01/remoteCrypto/sign/" + hostile, "unknown security principal"},
      {*remoteCrypto, "POST", "/2016-11-01/remoteCrypto/decrypt/" + hostile, "unknown security principal"},
      {*remoteCrypto, "GET", "/2016-11-01/remoteCrypto/" + hostile, "unexpected URI or method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Several rows look for the same log text, so lines left from an earlier row would spoil the
    // count below.
    capture.appender().Clear();
    const auto got = serve(c.handler, c.method, c.target);
    // An answer that repeats the target at all shows it as the cutter does; any other is clean.
    if (got.body.find("FORGED") != std::string::npos) {
      // The checkers return a description of the fault, so comparing with an empty string prints
      // the reason on failure.
      EXPECT_EQ(fg::testing::PeerTextFault(got.body, 2048, hostile), "");
    } else {
      EXPECT_EQ(fg::testing::UnfitText(got.body, 2048), "");
    }
    std::size_t lines = 0;
    for (const auto& m : capture.Messages()) {
      if (m.find(c.line) == std::string::npos) continue;
      ++lines;
      EXPECT_EQ(fg::testing::LogLineFault(m, 2048, hostile), "");
    }
    // Without this count a missing log line would pass unnoticed, because the loop would have
    // checked nothing.
    EXPECT_EQ(lines, 1u);
  }
}

}  // namespace
}  // namespace fg::ipc
