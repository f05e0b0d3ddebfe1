// The IPC client against the real daemon-side IPC service (built in-process over fakes) and
// against a fixture that speaks the daemon's side itself for what a real daemon never does.
#include "ipcclient/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group/system/system_lumos.h"
#include "ipcwire/stream.h"
#include "ipc/service_harness.h"
#include "ipcclient/daemon_fixture.h"
#include "ipcwire/client_context.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/waiting.h"
#include "commons/uuid.h"

namespace fg::ipcclient {
namespace {

using ipcwire::RequestFrame;
using ipc::servicetest::Harness;
using ipc::servicetest::kShadowFn;
using ipc::servicetest::kUserFn;
using testing::FakeDaemon;

constexpr std::string_view kShadowToken = "5f1e2d3c-4b5a-4968-8776-655443322110";

Token tokenOf(std::string_view uuid) { return commons::UUIDToBytes(uuid).value(); }

// The lines of this package go to the logger of MY_FUNCTION_ZRN.
class Env : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("MY_FUNCTION_ZRN", std::string(kShadowFn).c_str(), 1); }
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Env);

// ---- against the real service ----

class RealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.functions->Add(ipc::servicetest::SystemConfig(kShadowFn));
    h_.functions->Add(ipc::servicetest::UserConfig(kUserFn));
    h_.workers->AddWithToken(std::string(kShadowToken), "shadow", ipc::servicetest::SystemConfig(kShadowFn));
    callerToken_ = h_.workers->Add("caller", ipc::servicetest::UserConfig(kUserFn));
    h_.Start();
  }
  std::shared_ptr<Client> connect(std::string_view token) {
    auto c = NewDsClient(h_.settings.socketFile, tokenOf(token));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  Harness h_;
  std::string callerToken_;
};

TEST_F(RealServiceTest, WorkFlowsBetweenAnInvokerAndTheComponent) {
  auto shadow = connect(kShadowToken);
  auto caller = connect(callerToken_);
  ASSERT_TRUE(shadow && caller);
  ASSERT_TRUE(shadow->PutInitializationResult(kShadowFn, std::nullopt).has_value());

  // Request-response: the invoker waits for the result while the component serves the item.
  auto invoke = [&](std::string payload) {
    return std::async(std::launch::async, [&, payload]() -> Result<WorkResult> {
      auto id = caller->PostWorkItem(kShadowFn, "e30=", "RequestResponse", payload);
      if (!id) return Fail(id.error());
      return caller->GetWorkResult(kShadowFn, *id);
    });
  };
  auto first = invoke("ping");
  auto item = shadow->GetWorkItem(kShadowFn);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(item->InputBody(), "ping");
  EXPECT_EQ(item->Invoker(), kUserFn);
  // The service adds the invoker as the source to the context it was given.
  auto cc = ipcwire::ParseClientContext(item->ClientContext());
  ASSERT_TRUE(cc.has_value()) << cc.error().Message();
  EXPECT_EQ(cc->Get("source"), kUserFn);
  EXPECT_FALSE(item->InvocationId().empty());
  ASSERT_TRUE(shadow->PostWorkResult(kShadowFn, item->InvocationId(), "pong").has_value());
  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Payload, "pong");
  EXPECT_EQ(got->FunctionError, "");

  // A handler's error reaches the invoker as "Handled" with the message in JSON.
  auto second = invoke("fail");
  item = shadow->GetWorkItem(kShadowFn);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  ASSERT_TRUE(shadow->PostHandlerErr(kShadowFn, item->InvocationId(), Error("no <shadow> \"x\"")).has_value());
  got = second.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->FunctionError, "Handled");
  EXPECT_EQ(got->Payload, R"({"errorMessage":"no \u003cshadow\u003e \"x\""})");

  // An event is accepted with 202 and delivered.
  auto posted = caller->PostWorkItem(kShadowFn, "", "Event", "evt");
  ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  item = shadow->GetWorkItem(kShadowFn);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(item->InputBody(), "evt");
  EXPECT_EQ(item->InvocationId(), *posted);
}

// An item fetched with a bound keeps only the start of a longer input, and its whole length; the
// rest is read off the connection, so the items after it arrive whole on the same connection. The
// daemon itself hands the shadow service no more than its bound + 1 bytes of an input, and the
// whole length beside them, which the item gives as its own.
TEST_F(RealServiceTest, AnInputBeyondTheBoundKeepsItsStartAndItsLength) {
  auto shadow = connect(kShadowToken);
  auto caller = connect(callerToken_);
  ASSERT_TRUE(shadow && caller);
  std::string big(3 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i / 4096 % 10);
  struct Case {
    std::string name, input;
    size_t bound;
    std::string want;
  } cases[] = {
      {"far beyond", big, 1000, big.substr(0, 1001)},
      {"one byte beyond", big.substr(0, 1001), 1000, big.substr(0, 1001)},
      {"at the bound", big.substr(0, 1000), 1000, big.substr(0, 1000)},
      {"bound 0", "abc", 0, "a"},
      {"no bound", big.substr(0, 100000), kNoInputBound, big.substr(0, 100000)},
      {"no bound, beyond the function's own", big, kNoInputBound,
       big.substr(0, group::system::kShadowServiceInputBound + 1)},
      {"empty", "", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string context = ipcwire::ClientContextBuilder().WithSubject("s/" + c.name).Build().Encode().value();
    auto id = caller->PostWorkItem(kShadowFn, context, "Event", c.input);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    auto item = shadow->GetWorkItem(kShadowFn, c.bound);
    ASSERT_TRUE(item.has_value()) << item.error().Message();
    EXPECT_EQ(item->InputBody().size(), c.want.size());
    EXPECT_TRUE(item->InputBody() == c.want);
    EXPECT_EQ(item->InputSize(), c.input.size());
    EXPECT_EQ(item->InvocationId(), *id);
    EXPECT_EQ(item->Invoker(), kUserFn);
    auto cc = ipcwire::ParseClientContext(item->ClientContext());
    ASSERT_TRUE(cc.has_value()) << cc.error().Message();
    EXPECT_EQ(cc->Get("subject"), "s/" + c.name);
    ASSERT_TRUE(shadow->PostWorkResult(kShadowFn, item->InvocationId(), "").has_value());
  }
}

// A caller that waits for each result before it posts its next invocation never finds its own
// earlier ones in the way: an invocation's bytes are given back before its result reaches the
// caller, so 30 MiB bodies posted in turn, each answered with 30 MiB, are never refused for the
// function's 32 MiB of queued bytes.
TEST_F(RealServiceTest, BodiesPostedInTurnNeverMeetTheirOwnQueuedBytes) {
  auto caller = connect(callerToken_);
  auto worker = connect(callerToken_);
  ASSERT_TRUE(caller && worker);
  const std::string body(size_t{30} << 20, 'b');
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto served = std::async(std::launch::async, [&]() -> Status {
      auto item = worker->GetWorkItem(kUserFn);
      if (!item) return Fail(item.error());
      return worker->PostWorkResult(kUserFn, item->InvocationId(), body);
    });
    auto id = caller->PostWorkItem(kUserFn, "", "RequestResponse", body);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    auto result = caller->GetWorkResult(kUserFn, *id);
    auto st = served.get();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->Payload.size(), body.size());
  }
}

TEST_F(RealServiceTest, StartIsRefusedForAnUnknownTokenOrAMissingSocket) {
  auto refused = NewDsClient(h_.settings.socketFile, tokenOf("00000000-0000-4000-8000-000000000000"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Server reject connection, status code 401");

  auto missing = NewDsClient(h_.dir.path() + "/nothing.sock", tokenOf(kShadowToken));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("Error in start connection ")) << missing.error().Message();
}

// ---- against the fixture ----

TEST(FixtureTest, StartFrameCarriesTheTokenAndARefusalClosesTheConnection) {
  FakeDaemon d([](int) {}, 401);
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "Server reject connection, status code 401");
  std::string want("\x01\x00\x00\x00", 4);
  const Token t = tokenOf(kShadowToken);
  want.append(reinterpret_cast<const char*>(t.data()), t.size());
  EXPECT_EQ(d.StartFrame(), want);
  ASSERT_EQ(d.ClientClosed().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(d.ClientClosed().get());
}

// Reads requests until n have come, then runs answer with them.
std::function<void(int)> afterRequests(size_t n, std::function<void(int, const std::vector<RequestFrame>&)> answer) {
  return [n, answer](int fd) {
    std::vector<RequestFrame> got;
    while (got.size() < n) {
      auto r = ipcwire::ReadRequest(fd);
      if (!r) return;
      got.push_back(std::move(*r));
    }
    answer(fd, got);
  };
}

IpcMsg echoOf(const RequestFrame& f) {
  IpcMsg m;
  m.InvocationId = ipcwire::UnmarshalIpcMsg(f.Body).value().FunctionName;
  return m;
}

TEST(FixtureTest, RepliesOvertakingEachOtherAndUnknownIdsReachTheRightWaiters) {
  fg::testing::LogCapture log(kShadowFn);
  FakeDaemon d(afterRequests(2, [](int fd, const std::vector<RequestFrame>& reqs) {
    const uint64_t unknown = reqs[0].Header.RequestId + reqs[1].Header.RequestId + 1000;
    ASSERT_TRUE(ipcwire::WriteResponse(fd, 200, unknown, IpcMsg{}));
    ASSERT_TRUE(ipcwire::WriteResponse(fd, 200, reqs[1].Header.RequestId, echoOf(reqs[1])));
    ASSERT_TRUE(ipcwire::WriteResponse(fd, 200, reqs[0].Header.RequestId, echoOf(reqs[0])));
  }));
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto a = std::async(std::launch::async, [&] { return (*c)->GetWorkItem("a"); });
  auto b = std::async(std::launch::async, [&] { return (*c)->GetWorkItem("b"); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(ra->InvocationId(), "a");
  EXPECT_EQ(rb->InvocationId(), "b");
  EXPECT_TRUE(log.appender().WaitFor("Received response from unknown responder"));
  EXPECT_EQ(log.appender().Messages(logging::LogLevel::Warn).size(), 1u);
}

// Answers every request with the status written in its function name ("s202" → 202), echoing
// its invocation id and carrying a payload and a function error.
void statusByName(int fd) {
  for (;;) {
    auto r = ipcwire::ReadRequest(fd);
    if (!r) return;
    auto msg = ipcwire::UnmarshalIpcMsg(r->Body).value();
    IpcMsg reply;
    reply.InvocationId = "inv-" + msg.FunctionName;
    reply.Payload = "out";
    reply.FunctionError = "Unhandled";
    if (!ipcwire::WriteResponse(fd, std::stoi(msg.FunctionName.substr(1)), r->Header.RequestId, reply)) return;
  }
}

TEST(FixtureTest, EachOperationAcceptsOnlyItsStatus) {
  FakeDaemon d(statusByName);
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  Client& cl = **c;
  struct Case {
    std::string name;
    std::function<Status(const std::string& fn)> op;
    std::string fn;
    bool ok;
  };
  auto post = [&](std::string type) {
    return [&cl, type](const std::string& fn) -> Status {
      auto id = cl.PostWorkItem(fn, "", type, "p");
      if (!id) return Fail(id.error());
      EXPECT_EQ(*id, "inv-" + fn);
      return Ok();
    };
  };
  const std::vector<Case> cases = {
      {"event accepted", post("Event"), "s202", true},
      {"event answered 200", post("Event"), "s200", false},
      {"request-response accepted", post("RequestResponse"), "s200", true},
      {"request-response answered 202", post("RequestResponse"), "s202", false},
      {"no type, any status", post(""), "s500", true},
      {"other type, any status", post("Other"), "s404", true},
      {"get work item 404", [&](const std::string& fn) -> Status {
         auto r = cl.GetWorkItem(fn);
         return r ? Ok() : Status(Fail(r.error()));
       }, "s404", false},
      {"get work result", [&](const std::string& fn) -> Status {
         auto r = cl.GetWorkResult(fn, "id");
         if (!r) return Fail(r.error());
         EXPECT_EQ(r->Payload, "out");
         EXPECT_EQ(r->FunctionError, "Unhandled");
         return Ok();
       }, "s200", true},
      {"post work result 500", [&](const std::string& fn) { return cl.PostWorkResult(fn, "id", "x"); }, "s500", false},
      {"post handler error 403", [&](const std::string& fn) { return cl.PostHandlerErr(fn, "id", Error("e")); },
       "s403", false},
      {"init result 429", [&](const std::string& fn) { return cl.PutInitializationResult(fn, std::nullopt); }, "s429",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.op(tc.fn);
    EXPECT_EQ(st.has_value(), tc.ok);
    if (!st) {
      const int code = std::stoi(tc.fn.substr(1));
      EXPECT_EQ(st.error().Message(), fmt::format("[{}]: response status code: {}", tc.fn, code));
      EXPECT_EQ(ResponseErrorCode(st.error()), code);
    }
  }
}

// A connection holds one thread, its reader: each caller writes its own frame, whole, under the
// connection's write lock. Callers at once still each get their own reply.
TEST(FixtureTest, AConnectionHoldsOneThreadAndServesCallersAtOnce) {
  FakeDaemon d(statusByName);
  const size_t before = fg::testing::ThreadCount();
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(fg::testing::ThreadCount(), before + 1);
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&c] { return (*c)->PostWorkItem("s200", "", "RequestResponse", std::string(100000, 'p')); }));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto id = call.get();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, "inv-s200");
  }
}

// A thread lent through ReadRepliesUntil reads the replies in place of the reader, which ends
// meanwhile and is back once the lender's descriptor is readable: the connection costs the lender's
// thread alone, and every call is answered before, during and after the loan.
TEST(FixtureTest, ALentThreadReadsTheRepliesInPlaceOfTheReader) {
  FakeDaemon d(statusByName);
  const size_t before = fg::testing::ThreadCount();
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto call = [&c] {
    auto id = (*c)->PostWorkItem("s200", "", "RequestResponse", "p");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, "inv-s200");
  };
  call();
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  commons::UniqueFd stopRead(stop[0]), stopWrite(stop[1]);
  std::promise<void> returned;
  std::thread lender([&] {
    (*c)->ReadRepliesUntil(stopRead.Get());
    returned.set_value();
  });
  // The lender, and no reader beside it.
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return fg::testing::ThreadCount() == before + 1; }, std::chrono::seconds(10)));
  for (int i = 0; i < 3; ++i) call();
  ASSERT_EQ(::write(stopWrite.Get(), "x", 1), 1);
  ASSERT_EQ(returned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  lender.join();
  // The reader again. A joined thread can still be listed for a moment after its join returns.
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return fg::testing::ThreadCount() == before + 1; }, std::chrono::seconds(10)))
      << fg::testing::ThreadCount() << " threads, " << before + 1 << " wanted";
  call();
}

TEST(FixtureTest, HandlerErrorsAndInitialisationResultsAreSentAsJson) {
  std::promise<std::vector<RequestFrame>> seen;
  FakeDaemon d([&](int fd) {
    std::vector<RequestFrame> reqs;
    while (reqs.size() < 4) {
      auto r = ipcwire::ReadRequest(fd);
      if (!r) break;
      ASSERT_TRUE(ipcwire::WriteResponse(fd, 200, r->Header.RequestId, IpcMsg{}));
      reqs.push_back(std::move(*r));
    }
    seen.set_value(reqs);
  });
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE((*c)->PostHandlerErr("fn", "inv-1", Error("bad & worse")).has_value());
  ASSERT_TRUE((*c)->PutInitializationResult("fn", std::nullopt).has_value());
  ASSERT_TRUE((*c)->PutInitializationResult("fn", Error("no db")).has_value());
  // An error whose text shows a peer's text cut is posted with that text as it came.
  const Error shown = Error::WithCause("refused: a\\nb", Error("refused: a\\nb"))
                          .Tagged(kHandlerErrorMessage, std::string("refused: a\nb\x01", 13));
  ASSERT_TRUE((*c)->PostHandlerErr("fn", "inv-2", shown).has_value());
  auto reqs = seen.get_future().get();
  ASSERT_EQ(reqs.size(), 4u);
  struct Want {
    RequestMethodType method;
    std::string invocationId, functionError, payload;
  };
  const Want want[] = {
      {RequestMethodType::PostWorkResult, "inv-1", "Handled", R"({"errorMessage":"bad \u0026 worse"})"},
      {RequestMethodType::PutInitializationResult, "", "", R"({"Success":true,"Response":""})"},
      {RequestMethodType::PutInitializationResult, "", "", R"({"Success":false,"Response":"no db"})"},
      {RequestMethodType::PostWorkResult, "inv-2", "Handled", R"({"errorMessage":"refused: a\nb\u0001"})"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto msg = ipcwire::UnmarshalIpcMsg(reqs[i].Body).value();
    EXPECT_EQ(reqs[i].Header.RequestMethod, want[i].method);
    EXPECT_EQ(msg.FunctionName, "fn");
    EXPECT_EQ(msg.InvocationId, want[i].invocationId);
    EXPECT_EQ(msg.FunctionError, want[i].functionError);
    EXPECT_EQ(msg.GetPayload(), want[i].payload);
  }
  // Ids are taken from one counter, in order.
  EXPECT_EQ(reqs[1].Header.RequestId, reqs[0].Header.RequestId + 1);
  EXPECT_EQ(reqs[2].Header.RequestId, reqs[1].Header.RequestId + 1);
}

// The daemon takes an initialization result of 8 KiB at most: a long error, of control bytes
// that JSON writes six times as long too, is sent with its start and its end, within that.
TEST(FixtureTest, ALongInitialisationErrorIsSentCutWithinTheDaemonsBound) {
  std::promise<RequestFrame> seen;
  FakeDaemon d([&](int fd) {
    auto r = ipcwire::ReadRequest(fd);
    if (!r) return;
    (void)ipcwire::WriteResponse(fd, 200, r->Header.RequestId, IpcMsg{});
    seen.set_value(std::move(*r));
  });
  auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const std::string text = "opening the store failed: " + std::string(100000, '\x01') + " final cause";
  ASSERT_TRUE((*c)->PutInitializationResult("fn", Error(text)).has_value());
  auto req = seen.get_future().get();
  auto msg = ipcwire::UnmarshalIpcMsg(req.Body).value();
  EXPECT_LE(msg.GetPayload().size(), 8u * 1024);
  EXPECT_TRUE(msg.GetPayload().starts_with(R"({"Success":false,"Response":"opening the store failed: )"))
      << msg.GetPayload().substr(0, 100);
  EXPECT_TRUE(msg.GetPayload().ends_with(R"( final cause"})")) << msg.GetPayload();
}

TEST(FixtureTest, MissingMessageIsRefusedWithoutSending) {
  FakeDaemon d([](int) {});
  auto s = NewIPCSocket(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto r = (*s)->SendRequest(nullptr, RequestMethodType::GetWorkItem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ipc message cannot be nil");
}

// ---- the loss of the connection ends the process ----

using fg::testing::FdAppender;

using fg::testing::ChildEnd;

// Runs body in a forked child whose lines of this package go to the parent; the child is ended
// after 20 s at the latest.
ChildEnd runChild(const std::function<void()>& body) {
  return fg::testing::RunInChild([&](int fd) {
    (void)logging::GetLogger(kShadowFn).AddAppender("CHILD_PIPE", std::make_shared<FdAppender>(fd));
    body();
  });
}

TEST(ConnectionLossTest, EndsTheProcessWithStatusOneAfterTheFatalLine) {
  struct Case {
    std::string name;
    std::function<void(int)> daemon;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"closed", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, "[FATAL]-Error in reading header"},
      {"bad header", [](int fd) {
         (void)commons::WriteAll(fd, std::string(ipcwire::kHeaderSize, '\x07'));
         ::shutdown(fd, SHUT_RDWR);
       }, "[FATAL]-Error in parsing header"},
      {"short payload", [](int fd) {
         ipcwire::ResponseHeader h{200, 1, 10};
         (void)commons::WriteAll(fd, h.Marshal().value() + "abc");
         ::shutdown(fd, SHUT_RDWR);
       }, "[FATAL]-Error in reading payload"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeDaemon d(tc.daemon);
    auto end = runChild([&] {
      auto c = NewDsClient(d.path(), tokenOf(kShadowToken));
      if (!c) ::_exit(3);
      for (;;) ::pause();
    });
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 1);
    EXPECT_NE(end.out.find(tc.line), std::string::npos) << end.out;
  }
}

}  // namespace
}  // namespace fg::ipcclient
