/*
 * Checks how a request's token, or failing that the owner of its peer connection, turns into an
 * allow or refuse decision and a client identity. Most tests share one worker table, wrap an
 * authorizer in a handler and put a recording handler behind it, so that both the reply and the
 * headers passed on can be compared. The throttle tests instead hold requests inside a blocking
 * handler, where the order of steps matters: a request must be seen inside or waiting before the
 * next one starts. The remaining tests cover header parsing, error values, token secrecy in logs,
 * the process-authorisation reply and the list of system ZRNs.
 */
#include "ipc/authorization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/base64.h"
#include "ipc/authorization_process.h"
#include "ipc/authorization_uid.h"
#include "ipc/auth_fakes.h"
#include "ipc/fakes.h"
#include "support/log_capture.h"

namespace fg::ipc {
namespace {

using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using testing::FakeWorkerTable;
using authtest::Recorder;
using authtest::Basic;

constexpr const char* kSysToken = "0f8e6a52-7d0c-4a55-9a3e-2b7f6e1c9d40";
constexpr const char* kUserToken = "5a1d3c2b-8e9f-4071-b6a5-4c3d2e1f0a9b";
constexpr const char* kGoneToken = "9c8b7a6d-5e4f-4321-8fed-cba987654321";
// The system authorizer has to accept this exact text, or the rows that expect 200 from it would
// turn into 401.
constexpr const char* kSysZrn = "zrn:zanth:lumo:::function:FGShadowService";
constexpr const char* kUserZrn = "zrn:zanth:lumo:us-west-2:150987654321:function:Hello:1";

// A fresh table for each caller with three outcomes: a system worker, an ordinary worker, and a
// token that is known but leads to no worker. The last one makes the two lumo authorizers differ:
// the plain one allows it, the system one refuses.
std::shared_ptr<FakeWorkerTable> workers() {
  auto t = std::make_shared<FakeWorkerTable>();
  t->AddWithToken(kSysToken, "sys-worker", kSysZrn, 0);
  t->AddWithToken(kUserToken, "user-worker", kUserZrn, 10);
  t->AddTokenOnly(kGoneToken, "gone-worker");  // released between the token check and the lookup
  return t;
}

// With nullopt the header is left out altogether, which is not the same as sending it empty.
HttpRequest requestWithAuth(std::optional<std::string> authorization) {
  HttpRequest r;
  r.Method = "GET";
  r.Target = "/2016-11-01/functions/x";
  if (authorization) r.Headers.Set("Authorization", *authorization);
  return r;
}

TEST(GetAuthToken, ReadsTheHeaderForms) {
  const std::string b64 = commons::Base64Encode(kSysToken);
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::string want;
  };
  // An empty result stands for every form that yields no token. "Basic" is cut off with or without
  // a blank after it, then blanks are trimmed and the rest is decoded strictly. For example,
  // "basic " stays in place and its blank is not a base64 character, so the whole text fails.
  // "Basi" is four valid base64 characters, values 1, 26, 44 and 34, which decode to the three
  // bytes 05 ab 22. "YWJjZA==" gives "abcd", but without its padding it is rejected.
  const Case cases[] = {
      {"basic prefix", "Basic " + b64, kSysToken},
      {"bare base64", b64, kSysToken},
      {"prefix without blank", "Basic" + b64, kSysToken},
      {"blanks around", "Basic   " + b64 + "  ", kSysToken},
      {"lower-case prefix is kept and spoils the base64", "basic " + b64, ""},
      {"bearer text", "Bearer abc.def", ""},
      {"missing header", std::nullopt, ""},
      {"prefix only", "Basic", ""},
      {"too short for the prefix, read as base64", "Basi", std::string("\x05\xab\"", 3)},
      {"padded base64", "Basic YWJjZA==", "abcd"},
      {"unpadded base64", "Basic YWJjZA", ""},
      {"tab is not trimmed", "Basic\t" + b64, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getAuthToken(requestWithAuth(c.header)), c.want) << c.name;
  }
}

TEST(GetAuthToken, SocketConnectionTokenWinsOverHeaders) {
  // The header and the connection carry different valid tokens, so the result shows which of them
  // was used.
  auto r = requestWithAuth("Basic " + commons::Base64Encode(kUserToken));
  r.ConnectionToken = kSysToken;
  EXPECT_EQ(getAuthToken(r), kSysToken);
}

TEST(ShortTokenHash, IsAPrefixOfTheSha256) {
  // The hash is cut to its first eight hex digits, which is four bytes. Empty text is hashed like
  // other text and does not give an empty result.
  EXPECT_EQ(ShortTokenHash("abc"), "sha256:ba7816bf");
  EXPECT_EQ(ShortTokenHash(""), "sha256:e3b0c442");
}

// One row per route kind and caller: what the AuthHandler answers and what the handler behind
// it sees.
TEST(AuthHandler, AnswersAndDecoratesPerAuthorizer) {
  auto table = workers();
  auto lumo = NewLumoAuthorizer(table);
  auto system = NewSystemLumoAuthorizer(table);
  // The uid path passes exactly the peer 127.0.0.1:40000 (owned by uid 1000) on daemon port 8000.
  auto uid = NewUidAuthorizerForUids(std::set<uint32_t>{1000}, 8000, [] {
    return Result<std::vector<TcpConnection>>(std::vector<TcpConnection>{{"127.0.0.1", 40000, "127.0.0.1", 8000, 1000},
                                                                         {"127.0.0.1", 40001, "127.0.0.1", 8000, 0}});
  });
  // The token is tried along with the uid: a good token is enough from port 1, which matches no
  // listed connection, while an unknown token still passes from port 40000 because that connection
  // belongs to uid 1000. The client id is then the uid as text, "1000".
  auto orAuth = NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>>{lumo, uid});

  const std::string sys = Basic(kSysToken), user = Basic(kUserToken), gone = Basic(kGoneToken);
  const std::string unknown = Basic("11111111-2222-4333-8444-555555555555");
  struct Case {
    const char* name;
    std::shared_ptr<Authorizer> auth;
    std::optional<std::string> authorization;
    uint16_t peerPort;
    int status;
    std::string body;                        // reply body when refused
    std::optional<std::string> clientId;     // as the handler saw it; nullopt: not served
    std::optional<std::string> invokerZrn;   // nullopt: header absent
  };
  // For the lumo and system authorizers, 400 means that no token could be read from the header and
  // 401 that a token was read but refused. The Or authorizer answers 401 even when the token is
  // missing. A worker gone after the token check is served by the plain authorizer with an invoker
  // ZRN that is present but empty, whereas the system one refuses because there is no ZRN to
  // accept. The blank before the newline in the 401 body is part of the expected text.
  const std::vector<Case> cases = {
      {"functions: worker token", lumo, sys, 1, 200, "served", "sys-worker", kSysZrn},
      {"functions: user token", lumo, user, 1, 200, "served", "user-worker", kUserZrn},
      {"functions: missing token", lumo, std::nullopt, 1, 400, "Request is missing auth token.\n", {}, {}},
      {"functions: bearer value", lumo, "Bearer xyz", 1, 400, "Request is missing auth token.\n", {}, {}},
      {"functions: lower-case prefix", lumo, "basic " + commons::Base64Encode(kSysToken), 1, 400,
       "Request is missing auth token.\n", {}, {}},
      {"functions: unknown token", lumo, unknown, 1, 401, "Client is not authorized. \n", {}, {}},
      {"functions: worker gone after token check", lumo, gone, 1, 200, "served", "gone-worker", ""},
      {"system: system token", system, sys, 1, 200, "served", "sys-worker", kSysZrn},
      {"system: user token", system, user, 1, 401, "Client is not authorized. \n", {}, {}},
      {"system: worker gone after token check", system, gone, 1, 401, "Client is not authorized. \n", {}, {}},
      {"system: missing token", system, std::nullopt, 1, 400, "Request is missing auth token.\n", {}, {}},
      {"system: unknown token", system, unknown, 1, 401, "Client is not authorized. \n", {}, {}},
      {"credentials: worker token", orAuth, user, 1, 200, "served", "user-worker", std::nullopt},
      {"credentials: no token, authorised uid", orAuth, std::nullopt, 40000, 200, "served", "1000", std::nullopt},
      {"credentials: no token, other uid", orAuth, std::nullopt, 40001, 401, "Client is not authorized. \n", {}, {}},
      {"credentials: no token, no row", orAuth, std::nullopt, 40002, 401, "Client is not authorized. \n", {}, {}},
      {"credentials: unknown token, authorised uid", orAuth, unknown, 40000, 200, "served", "1000", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new recorder for each row, so its call count and last headers cannot come from an earlier
    // row.
    auto recorder = std::make_shared<Recorder>();
    auto handlerMade = NewAuthHandler(recorder, c.auth);
    HttpHandler& handler = *handlerMade;
    auto req = requestWithAuth(c.authorization);
    req.PeerAddress = "127.0.0.1";
    req.PeerPort = c.peerPort;
    // Whatever the caller claims is replaced.
    req.Headers.Set("x-zth-client-id", "forged-id");
    // The two forged names use different letter case on purpose: replacing them must not depend on
    // how the caller spelled them.
    req.Headers.Set("X-ZTH-INVOKER-ZRN", "zrn:forged");
    HttpResponse resp;
    handler.ServeHTTP(req, resp);

    SCOPED_TRACE(c.name);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Body, c.body);
    // A refused request must not reach the inner handler, and its reply must be marked as plain
    // text that browsers may not reinterpret.
    if (!c.clientId) {
      EXPECT_EQ(recorder->Calls(), 0);
      EXPECT_EQ(resp.Headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.Headers.Get("X-Content-Type-Options"), "nosniff");
      continue;
    }
    ASSERT_EQ(recorder->Calls(), 1);
    const auto seen = recorder->Last();
    EXPECT_EQ(seen.Get(kClientIdHeader), *c.clientId);
    // Two identity headers, plus Authorization if the row sent one, make 3 or 2 entries. A
    // decorator that added its value beside the forged one would raise the count.
    EXPECT_EQ(seen.Entries().size(), c.authorization ? 3u : 2u) << "one value per identity header";
    if (c.invokerZrn) {
      EXPECT_EQ(seen.Get(kInvokerZrnHeader), *c.invokerZrn);
    } else {
      // The Or and uid decorators write only the client id; the caller's claim stays as sent.
      EXPECT_EQ(seen.Get(kInvokerZrnHeader), "zrn:forged");
    }
  }
}

TEST(Authorizers, RefusalsCarryTheirErrors) {
  auto table = workers();
  auto lumoMade = NewLumoAuthorizer(table);
  Authorizer& lumo = *lumoMade;
  auto systemMade = NewSystemLumoAuthorizer(table);
  SystemLumoAuthorizer& system = *systemMade;
  // An Or authorizer with a single member shows what the wrapper itself does to that member's
  // error.
  auto noneMade = NewOrAuthorizer({NewLumoAuthorizer(table)});
  Authorizer& none = *noneMade;

  auto empty = lumo.Authorize(requestWithAuth(std::nullopt));
  ASSERT_TRUE(empty.Err);
  EXPECT_TRUE(empty.Err->Is(kEmptyTokenErr));
  EXPECT_EQ(empty.Err->Message(), "supplied token was empty");

  const std::string unknownToken = "11111111-2222-4333-8444-555555555555";
  auto invalid = lumo.Authorize(requestWithAuth(Basic(unknownToken)));
  ASSERT_TRUE(invalid.Err);
  EXPECT_TRUE(invalid.Err->Is(kInvalidTokenErr));
  // The message names the token by its short hash, so it can be logged without giving the token
  // away.
  EXPECT_EQ(invalid.Err->Message(), "Request has invalid auth token: " + ShortTokenHash(unknownToken) + ".");
  EXPECT_EQ(invalid.ClientId, "");

  auto user = system.Authorize(requestWithAuth(Basic(kUserToken)));
  EXPECT_FALSE(user.Allowed);
  // The client id is filled in although the request is refused, so a non-empty ClientId does not
  // mean permission; Allowed has to be checked.
  EXPECT_EQ(user.ClientId, "user-worker");
  ASSERT_TRUE(user.Err);
  EXPECT_EQ(user.Err->Message(), "Request not allowed for non-system lumos: user-worker.");

  auto orEmpty = none.Authorize(requestWithAuth(std::nullopt));
  EXPECT_FALSE(orEmpty.Allowed);
  EXPECT_EQ(orEmpty.ClientId, "");
  ASSERT_TRUE(orEmpty.Err);
  // The Or authorizer puts its own error in place of the member's, so callers cannot tell a
  // missing token from a refused one here.
  EXPECT_FALSE(orEmpty.Err->Is(kEmptyTokenErr));
  EXPECT_EQ(orEmpty.Err->Message(), "request not authorized");
}

TEST(Authorizers, TokensStayOutOfLogsAndErrorTexts) {
  fg::testing::LogCapture capture("runtime");
  auto table = workers();
  auto lumo = NewLumoAuthorizer(table);
  // This token is not in the table, which sends each authorizer down its refusal path, where error
  // texts and log lines are produced.
  const std::string secret = "deadbeef-0000-4000-8000-00000000cafe";
  std::vector<std::string> errorTexts;

  for (const auto& auth : std::vector<std::shared_ptr<Authorizer>>{
           lumo, NewSystemLumoAuthorizer(table),
           NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>>{lumo})}) {
    // Each authorizer is used twice: directly, for the text of its error, and through the handler,
    // for the body the caller would receive.
    auto res = auth->Authorize(requestWithAuth(Basic(secret)));
    if (res.Err) errorTexts.push_back(res.Err->Message());
    HttpResponse resp;
    auto req = requestWithAuth(Basic(secret));
    NewAuthHandler(std::make_shared<Recorder>(), auth)->ServeHTTP(req, resp);
    errorTexts.push_back(resp.Body);
  }
  HttpRequest probe;
  probe.Method = "POST";
  // The value can be pasted into the JSON unescaped, since base64 text contains neither quotes nor
  // backslashes.
  probe.Body = R"({"AuthToken":")" + Basic(secret) + R"("})";
  HttpResponse resp;
  NewIsProcessAuthorizedHandler(lumo)->ServeHTTP(probe, resp);
  errorTexts.push_back(resp.Body);

  for (const auto& t : errorTexts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // This also proves that the capture received log lines; with an empty log the loop above would
  // pass without checking anything.
  EXPECT_TRUE(capture.Contains(ShortTokenHash(secret))) << "the process-authorisation log names the hash";
}

// A handler that blocks until released, so a test can hold a client's turn.
class Gate : public HttpHandler {
 public:
  // Counts the client in, wakes those in WaitInside, then sleeps until that client's name has been
  // opened. The wait gives up the mutex, so several requests can be inside together, and a breach
  // of the one-at-a-time rule would show in the count.
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    std::unique_lock lk(mu_);
    const std::string client = request.Headers.Get(kClientIdHeader);
    ++inside_[client];
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_.contains(client); });
    --inside_[client];
    response.Body = "served " + client;
  }
  // Opening is permanent: the name stays in the set, so later requests of that client pass
  // straight through.
  void Open(const std::string& client) {
    std::lock_guard lk(mu_);
    open_.insert(client);
    cv_.notify_all();
  }
  // Waits for exactly n requests, not for at least n, and returns false after ten seconds so that
  // a failure does not hang the test.
  bool WaitInside(const std::string& client, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return inside_[client] == n; });
  }
  int Inside(const std::string& client) {
    std::lock_guard lk(mu_);
    return inside_[client];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> inside_;
  std::set<std::string> open_;
};

// Polls, for conditions that have nothing to notify on, such as the authorizer's Waiting count.
// The condition is tried at least once before the deadline is looked at.
bool waitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SystemLumoThrottle, OneRequestPerClientAtATimeAndInstancesApart) {
  auto table = std::make_shared<FakeWorkerTable>();
  table->AddWithToken(kSysToken, "spooler", "zrn:zanth:lumo:::function:FGCloudSpooler:1", 0);
  table->AddWithToken(kUserToken, "shadow", kSysZrn, 0);
  // Both authorizers read the same table, so if the same client can enter both routes at once, its
  // turn must be kept per authorizer and not per table.
  auto crypto = NewSystemLumoAuthorizer(table);
  auto process = NewSystemLumoAuthorizer(table);
  auto cryptoGate = std::make_shared<Gate>();
  auto processGate = std::make_shared<Gate>();
  auto cryptoMade = NewAuthHandler(cryptoGate, crypto), processMade = NewAuthHandler(processGate, process);
  HttpHandler &cryptoRoute = *cryptoMade, &processRoute = *processMade;

  auto serve = [](HttpHandler& h, const char* token) {
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and no request would ever show up inside the gate.
    return std::async(std::launch::async, [&h, token] {
      auto req = requestWithAuth(Basic(token));
      HttpResponse resp;
      h.ServeHTTP(req, resp);
      return resp.Body;
    });
  };

  // These must be declared before the guard below. Locals are destroyed in reverse order, so the
  // gates open first and the futures, whose destructors wait for their threads, can then finish.
  // The other way round, a failed ASSERT would hang the test.
  std::future<std::string> first, second, other, elsewhere;
  // Lets every held request finish however the test ends, before the futures wait for them.
  struct openAll {
    Gate &a, &b;
    ~openAll() {
      for (auto* g : {&a, &b}) {
        g->Open("spooler");
        g->Open("shadow");
      }
    }
  } guard{*cryptoGate, *processGate};

  first = serve(cryptoRoute, kSysToken);
  ASSERT_TRUE(cryptoGate->WaitInside("spooler", 1));
  second = serve(cryptoRoute, kSysToken);
  // The request holding the turn is not counted as waiting, so two requests of one client give 1
  // here.
  ASSERT_TRUE(waitFor([&] { return crypto->Waiting("spooler") == 1; })) << "the second request waits its turn";
  // Another client on the same route, and the same client on the other route, go straight in.
  other = serve(cryptoRoute, kUserToken);
  ASSERT_TRUE(cryptoGate->WaitInside("shadow", 1));
  elsewhere = serve(processRoute, kSysToken);
  ASSERT_TRUE(processGate->WaitInside("spooler", 1));
  // Still 1: the second request has not slipped in while the others were admitted.
  EXPECT_EQ(cryptoGate->Inside("spooler"), 1);

  // Finishes the two unrelated requests and leaves the first one held, so the Waiting check below
  // shows that their completion does not hand out the spooler's turn.
  cryptoGate->Open("shadow");
  processGate->Open("spooler");
  EXPECT_EQ(other.get(), "served shadow");
  EXPECT_EQ(elsewhere.get(), "served spooler");
  EXPECT_EQ(crypto->Waiting("spooler"), 1u);

  // The first request now leaves and passes its turn on; the second finds the gate already open
  // and runs through.
  cryptoGate->Open("spooler");
  EXPECT_EQ(first.get(), "served spooler");
  EXPECT_EQ(second.get(), "served spooler");
  EXPECT_EQ(crypto->Waiting("spooler"), 0u);
}

TEST(SystemLumoThrottle, TurnIsGivenBackWhenTheHandlerThrows) {
  auto table = workers();
  auto systemMade = NewSystemLumoAuthorizer(table);
  SystemLumoAuthorizer& system = *systemMade;
  HttpRequest req;
  EXPECT_THROW(system.RateLimit(req, "sys-worker", [] { throw std::runtime_error("handler failed"); }),
               std::runtime_error);
  bool ran = false;
  // Takes a turn for the same client, which would block if the throwing call had kept it. It runs
  // on another thread so that the wait can be given a limit. The plain bool is enough, because it
  // is read after the future has become ready.
  auto next = std::async(std::launch::async, [&] { system.RateLimit(req, "sys-worker", [&] { ran = true; }); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran);
}

TEST(NewSystemLumoAuthHandler, GuardsTheRemoteCryptoHandler) {
  auto table = workers();
  auto recorder = std::make_shared<Recorder>();
  // Here the table comes first and the handler second, and the authorizer is made inside. The
  // statuses expected below match the system rows of the AuthHandler test.
  auto handler = NewSystemLumoAuthHandler(table, recorder);
  struct Case {
    std::optional<std::string> auth;
    int status;
  };
  for (const auto& c : {Case{Basic(kSysToken), 200}, Case{Basic(kUserToken), 401}, Case{std::nullopt, 400}}) {
    auto req = requestWithAuth(c.auth);
    HttpResponse resp;
    handler->ServeHTTP(req, resp);
    EXPECT_EQ(resp.Status, c.status) << c.auth.value_or("<none>");
  }
  // The recorder is shared by the three requests, so one call means that both refused ones stopped
  // before it.
  EXPECT_EQ(recorder->Calls(), 1);
  EXPECT_EQ(recorder->Last().Get(kInvokerZrnHeader), kSysZrn);
}

// An authorizer that fails for its own reasons.
class BrokenAuthorizer : public Authorizer {
 public:
  // Returns a plain error, neither of the two token errors, so the handler must tell "could not
  // decide" from "not authorised".
  AuthResult Authorize(const HttpRequest&) override { return {false, {}, Error("token index unavailable")}; }
};

TEST(IsProcessAuthorizedHandler, AnswersPerBody) {
  auto lumo = NewLumoAuthorizer(workers());
  const std::string b64 = commons::Base64Encode(kUserToken);
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;  // nullopt: the body could not be read
    std::shared_ptr<Authorizer> auth;
    int status;
    std::string reply;
  };
  // A refused token is a successful answer here: 200 with false. The same goes for a missing key
  // and a JSON null. Text that is not JSON, a list or a token of the wrong type gives 400, and a
  // failing authorizer gives 500. The raw token is refused because its dashes are not base64,
  // while Basic("x") decodes properly to "x" but is not in the table.
  const std::vector<Case> cases = {
      {"token with prefix", "POST", R"({"AuthToken":"Basic )" + b64 + R"("})", lumo, 200, R"({"IsAuthorized":true})"},
      {"token without prefix", "POST", R"({"AuthToken":")" + b64 + R"("})", lumo, 200, R"({"IsAuthorized":true})"},
      {"key in another case", "POST", R"({"authtoken":")" + b64 + R"(","Other":1})", lumo, 200,
       R"({"IsAuthorized":true})"},
      {"raw token text is not the header form", "POST", R"({"AuthToken":")" + std::string(kUserToken) + R"("})",
       lumo, 200, R"({"IsAuthorized":false})"},
      {"empty token", "POST", R"({"AuthToken":""})", lumo, 200, R"({"IsAuthorized":false})"},
      {"unknown token", "POST", R"({"AuthToken":")" + Basic("x") + R"("})", lumo, 200,
       R"({"IsAuthorized":false})"},
      {"no key", "POST", R"({"Token":"abc"})", lumo, 200, R"({"IsAuthorized":false})"},
      {"null body", "POST", "null", lumo, 200, R"({"IsAuthorized":false})"},
      {"not JSON", "POST", "AuthToken=abc", lumo, 400, "Malformed request\n"},
      {"empty body", "POST", "", lumo, 400, "Malformed request\n"},
      {"token of wrong type", "POST", R"({"AuthToken":5})", lumo, 400, "Malformed request\n"},
      {"a list", "POST", R"(["AuthToken"])", lumo, 400, "Malformed request\n"},
      {"unreadable body", "POST", std::nullopt, lumo, 400, "Error reading request\n"},
      {"GET", "GET", R"({"AuthToken":"Basic )" + b64 + R"("})", lumo, 405, "Unsupported method\n"},
      {"authorizer failure", "POST", R"({"AuthToken":"Basic )" + b64 + R"("})", std::make_shared<BrokenAuthorizer>(),
       500, "Server error\n"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.Method = c.method;
    req.Target = "/2016-11-01/isLocalProcessAuthorized/";
    if (c.body) {
      req.Body = *c.body;
    } else {
      // Body stays empty as in the "empty body" row, yet the reply differs, so the read error has
      // to be looked at before parsing.
      req.BodyError = Error("unexpected EOF");
    }
    HttpResponse resp;
    NewIsProcessAuthorizedHandler(c.auth)->ServeHTTP(req, resp);
    EXPECT_EQ(resp.Status, c.status) << c.name;
    EXPECT_EQ(resp.Body, c.reply) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(resp.Headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

TEST(IsSystemLumo, ExactZrnsOnly) {
  struct Case {
    const char* zrn;
    bool want;
  };
  // The whole text is compared, including letter case and the ":1" at the end. FGConnManager
  // counts without the suffix and FGCloudSpooler with it, so neither prefix matching nor cutting
  // off the suffix would give these results.
  const Case cases[] = {
      {"zrn:zanth:lumo:::function:FGConnManager", true},
      {"zrn:zanth:lumo:::function:FGCloudSpooler:1", true},
      {"zrn:zanth:lumo:::function:FGSecretManager:1", true},
      {"zrn:zanth:lumo:::function:FGShadowSyncManager", true},
      {"zrn:zanth:lumo:::function:fgconnmanager", false},
      {"zrn:zanth:lumo:::function:FGCloudSpooler", false},
      {"zrn:zanth:lumo:::function:FGConnManager:1", false},
      {"zrn:zanth:lumo:::function:FGRouter", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSystemLumo(c.zrn), c.want) << c.zrn;
}

}  // namespace
}  // namespace fg::ipc
