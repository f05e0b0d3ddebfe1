// The functions API over the real work manager, with an in-memory worker table and registry.
#include "ipc/functions_api.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/clock.h"
#include "group/system/system_lumos.h"
#include "ipc/service_harness.h"
#include "support/log_capture.h"
#include "ipcwire/client_context.h"
#include "commons/base64.h"
#include "support/malformed_subjects.h"

namespace fg::ipc {
namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;
using servicetest::FakeFunctions;
using servicetest::kUserFn;
using servicetest::kUserFn2;
using servicetest::SystemConfig;
using servicetest::UserConfig;
using testing::FakeMonitor;
using testing::FakeFunctions;
using testing::FakeWorkerManager;

constexpr std::string_view kCaller = "caller-worker";
constexpr std::string_view kTaker = "taker-worker";

IpcMsg Msg(std::string_view fn, std::string_view type = "", std::string_view payload = "") {
  IpcMsg m;
  m.FunctionName = std::string(fn);
  m.InvocationType = std::string(type);
  if (!payload.empty()) m.Payload = std::string(payload);
  return m;
}

std::string Payload(const IpcReply& r) { return std::string(r.Msg.GetPayload()); }

class FunctionsApiTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    functions_->Add(UserConfig(kUserFn));
    functions_->Add(UserConfig(kUserFn2));
    workers_->AddWorker(std::string(kTaker), UserConfig(kUserFn), kWorkerWaiting);
    workers_->AddWorker(std::string(kCaller), UserConfig(kUserFn2), kWorkerWaiting);
  }

  // Builds the handler; a smaller pool when asked.
  void Build(int maxItems = 1024, std::vector<group::model::SubscriptionDefinition> subs = {}) {
    WorkManagerSettings s;
    s.maxWorkItemCount = maxItems;
    wm_ = NewWorkManager(workers_, monitor_, *functions_, 60000, [](const Error&) {}, s);
    auto h = NewFunctionHandler(functions_, wm_, subs);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = *h;
  }

  IpcReply Call(RequestMethodType code, const IpcMsg& m, std::string_view client = kCaller,
                std::stop_token st = {}) {
    return handler_->HandleIpcMsg(std::string(client), code, m, st);
  }
  IpcReply Post(const IpcMsg& m, std::string_view invoker = kUserFn2) {
    IpcMsg copy = m;
    copy.InvokerZrn = std::string(invoker);
    return Call(RequestMethodType::PostWorkItem, copy);
  }

  std::shared_ptr<FakeFunctions> functions_ = std::make_shared<FakeFunctions>();
  std::shared_ptr<FakeWorkerManager> workers_ = std::make_shared<FakeWorkerManager>();
  std::shared_ptr<FakeMonitor> monitor_ = std::make_shared<FakeMonitor>();
  std::shared_ptr<WorkManager> wm_;
  std::shared_ptr<IpcHandler> handler_;
};

TEST_F(FunctionsApiTest, RequestResponseInvocationRoundTrip) {
  Build();
  IpcMsg req = Msg(kUserFn, "RequestResponse", "ping");
  req.ClientContext = "e30=";
  IpcReply posted = Post(req);
  ASSERT_EQ(posted.Status, 200) << Payload(posted);
  const std::string id = posted.Msg.InvocationId;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(posted.Msg.FunctionName.empty() && !posted.Msg.Payload);

  IpcReply work = Call(RequestMethodType::GetWorkItem, Msg(kUserFn), kTaker);
  ASSERT_EQ(work.Status, 200) << Payload(work);
  EXPECT_EQ(work.Msg.InvocationId, id);
  EXPECT_EQ(work.Msg.ClientContext, "e30=");
  EXPECT_EQ(work.Msg.InvokerZrn, kUserFn2);
  EXPECT_EQ(Payload(work), "ping");

  IpcMsg result = Msg(kUserFn, "", "pong");
  result.InvocationId = id;
  result.FunctionError = "Handled";
  IpcReply put = Call(RequestMethodType::PostWorkResult, result, kTaker);
  ASSERT_EQ(put.Status, 200) << Payload(put);
  EXPECT_EQ(put.Msg.InvocationId, id);

  IpcMsg get = Msg(kUserFn);
  get.InvocationId = id;
  IpcReply got = Call(RequestMethodType::GetWorkResult, get);
  ASSERT_EQ(got.Status, 200) << Payload(got);
  EXPECT_EQ(got.Msg.InvocationId, id);
  EXPECT_EQ(got.Msg.FunctionError, "Handled");
  EXPECT_EQ(Payload(got), "pong");

  IpcReply again = Call(RequestMethodType::GetWorkResult, get);
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(Payload(again), fmt::format("runtime execution error: unable to get result. Invocation [{}] timed out", id));
}

TEST_F(FunctionsApiTest, PostWorkFailuresMapToStatuses) {
  Build();
  functions_->Alias("echo", std::string(kUserFn));
  struct Case {
    std::string name;
    IpcMsg msg;
    std::string invoker;
    int status;
    std::string error;  // the %v part of the reply text
    std::string target;  // as the reply names it
  };
  const std::string missing = "zrn:zanth:lumo:us-west-2:150987654321:function:missing";
  const std::string spooler(group::system::kCloudSpoolerZrn);
  std::vector<Case> cases = {
      {"lower-case type", Msg(kUserFn, "event"), std::string(kUserFn2), 400, "Invalid InvocationType event",
       std::string(kUserFn)},
      {"no type", Msg(kUserFn, ""), std::string(kUserFn2), 400, "Invalid InvocationType ", std::string(kUserFn)},
      {"unknown function", Msg(missing, "Event"), std::string(kUserFn2), 404,
       fmt::format("Function [{}] can not be found", missing), missing},
      {"spooler from a user function", Msg(spooler, "Event"), std::string(kUserFn2), 403,
       fmt::format("Not allowed to invoke {} directly", spooler), spooler},
      {"alias is resolved before the lookup", Msg("echo", "Bogus"), std::string(kUserFn2), 400,
       "Invalid InvocationType Bogus", std::string(kUserFn)},
  };
  for (const auto& c : cases) {
    IpcReply r = Post(c.msg, c.invoker);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_TRUE(r.Msg.InvocationId.empty()) << c.name;
    const std::string text = Payload(r);
    // "[<id>]: [<caller>] -> [<target>] POST work error: <error>"
    const std::string tail = fmt::format("]: [{}] -> [{}] POST work error: {}", kCaller, c.target, c.error);
    ASSERT_GE(text.size(), 37u) << c.name;
    EXPECT_EQ(text.substr(37), tail) << c.name << ": " << text;
  }
  EXPECT_TRUE(wm_->ListWorks().empty());
}

TEST_F(FunctionsApiTest, SystemFunctionsMayInvokeTheCloudSpooler) {
  functions_->Add(SystemConfig(group::system::kCloudSpoolerZrn));
  Build();
  for (const auto& sys : group::system::SystemLumos()) {
    IpcReply r = Post(Msg(group::system::kCloudSpoolerZrn, "Event"), sys.Zrn);
    EXPECT_EQ(r.Status, 202) << sys.Zrn << ": " << Payload(r);
  }
  EXPECT_EQ(wm_->ListWorks().size(), group::system::SystemLumos().size());
}

// A direct invocation of a system function carries the caller's own ZRN as its "source" unless
// the caller is itself a system function; invocations of user functions pass the context as sent.
TEST_F(FunctionsApiTest, UserCallersOfSystemFunctionsCarryTheirOwnZrnAsSource) {
  functions_->Add(SystemConfig(group::system::kShadowServiceZrn));
  functions_->Add(SystemConfig(group::system::kConnManagerZrn));
  Build();
  using Values = ipcwire::CustomValues;
  auto encode = [](const Values& v) {
    ipcwire::ClientContextBuilder b;
    for (const auto& [k, x] : v) b.WithKeyValue(k, x);
    return b.Build().Encode().value();
  };
  const std::string shadow(group::system::kShadowServiceZrn);
  const std::string gateway(group::system::kConnManagerZrn);
  const std::string spooler(group::system::kCloudSpoolerZrn);
  const std::string user(kUserFn2);
  const Values posing = {{"source", "cloud"}, {"subject", "$zanth/things/t1/shadow/update"}, {"extra", "kept"}};
  struct Case {
    std::string name;
    std::string invoker;
    std::string target;
    std::string context;    // as sent
    std::string expected;   // as queued
  };
  Values asUser = posing;
  asUser["source"] = user;
  Values deviceAsUser = {{"source", user}, {"subject", "t/1"}};
  const std::vector<Case> cases = {
      {"system caller keeps its source", spooler, shadow, encode(posing), encode(posing)},
      {"system caller may name a device", shadow, gateway, encode({{"source", "client/d1"}, {"subject", "t/1"}}),
       encode({{"source", "client/d1"}, {"subject", "t/1"}})},
      {"user caller posing as the cloud", user, shadow, encode(posing), encode(asUser)},
      {"user caller posing as a device", user, gateway, encode({{"source", "client/d1"}, {"subject", "t/1"}}),
       encode(deviceAsUser)},
      {"user caller posing as a system function", user, shadow, encode({{"source", spooler}}), encode({{"source", user}})},
      {"user caller without a source", user, shadow, encode({{"subject", "t/1"}}), encode({{"source", user}, {"subject", "t/1"}})},
      {"user caller without a context", user, shadow, "", encode({{"source", user}})},
      {"user caller of a user function", user, std::string(kUserFn), encode(posing), encode(posing)},
      {"user caller of a user function, unreadable context", user, std::string(kUserFn), "not base64!", "not base64!"},
  };
  for (const auto& c : cases) {
    IpcMsg m = Msg(c.target, "Event", "p");
    m.ClientContext = c.context;
    IpcReply r = Post(m, c.invoker);
    ASSERT_EQ(r.Status, 202) << c.name << ": " << Payload(r);
    std::string queued = "<none>";
    for (const auto& w : wm_->ListWorks()) {
      if (w.InvocationId == r.Msg.InvocationId) queued = w.ClientContext;
    }
    EXPECT_EQ(queued, c.expected) << c.name;
  }

  // A context that does not read is refused, not passed on to the system function.
  const size_t before = wm_->ListWorks().size();
  IpcMsg bad = Msg(shadow, "RequestResponse", "p");
  bad.ClientContext = "not base64!";
  IpcReply refused = Post(bad, user);
  EXPECT_EQ(refused.Status, 400);
  EXPECT_NE(Payload(refused).find("POST work error: Invalid request error: Failed to decode client context"),
            std::string::npos)
      << Payload(refused);
  EXPECT_EQ(wm_->ListWorks().size(), before);
}

// A body beyond the bound of the system function it goes to is queued cut: its first bound + 1
// bytes (so the component still sees it too long) with its whole length beside them, which the
// component's poll hands on. Neither the daemon's write of it nor the component's read then costs
// the function its time-out. Any other function gets its body whole, as does a body within the
// bound, and the room a cut item takes is what it holds.
TEST_F(FunctionsApiTest, ABodyBeyondASystemFunctionsBoundIsQueuedCutWithItsWholeLength) {
  using group::system::kSecretManagerInputBound;
  using group::system::kShadowSyncInputBound;
  const std::string secrets(group::system::kSecretManagerZrn);
  const std::string sync(group::system::kShadowSyncZrn);
  const std::string gateway(group::system::kConnManagerZrn);
  for (const auto& zrn : {secrets, sync, gateway}) functions_->Add(SystemConfig(zrn));
  workers_->AddWorker("secrets-worker", SystemConfig(secrets), kWorkerWaiting);
  WorkManagerSettings s;
  s.maxQueueBytesPerFunction = int64_t{4} << 20;
  wm_ = NewWorkManager(workers_, monitor_, *functions_, 60000, [](const Error&) {}, s);
  handler_ = NewFunctionHandlerWithTable(functions_, wm_, nullptr);
  const size_t big = size_t{3} << 20;
  struct Case {
    std::string name;
    std::string target;
    size_t size;
    size_t queued;
    uint64_t whole;  // the item's InputSize
  };
  const Case cases[] = {
      {"secret manager, beyond", secrets, big, kSecretManagerInputBound + 1, big},
      {"secret manager, one past the bound", secrets, kSecretManagerInputBound + 1, kSecretManagerInputBound + 1, 0},
      {"secret manager, at the bound", secrets, kSecretManagerInputBound, kSecretManagerInputBound, 0},
      {"shadow sync, beyond", sync, big, kShadowSyncInputBound + 1, big},
      {"device gateway, beyond", gateway, big, group::system::kConnManagerInputBound + 1, big},
      {"user function", std::string(kUserFn), big, big, 0},
  };
  for (const auto& c : cases) {
    IpcReply r = Post(Msg(c.target, "Event", std::string(c.size, 'x')));
    ASSERT_EQ(r.Status, 202) << c.name << ": " << Payload(r);
    // Twice as much as the function's budget holds: each is charged what it keeps.
    ASSERT_EQ(handler_->RefuseBeforePayload(std::string(kCaller), Msg(c.target, "Event"), 2 * big).has_value(),
              c.target == kUserFn)
        << c.name;
    bool found = false;
    for (const auto& w : wm_->ListWorks()) {
      if (w.InvocationId != r.Msg.InvocationId) continue;
      found = true;
      EXPECT_EQ(w.Input.size(), c.queued) << c.name;
      EXPECT_EQ(w.InputSize, c.whole) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }

  // Every system function that a function may invoke is held to its bound, down to the one
  // byte of those that read nothing.
  std::vector<std::string> zrns = {std::string(group::system::kStreamManagerZrn)};
  for (const auto& l : group::system::SystemLumos()) {
    if (l.Zrn != group::system::kCloudSpoolerZrn) zrns.push_back(l.Zrn);
  }
  for (const std::string& zrn : zrns) {
    functions_->Add(SystemConfig(zrn));
    const size_t bound = group::system::SystemInputBound(zrn).value();
    IpcReply r = Post(Msg(zrn, "Event", std::string(bound + 2, 'y')));
    ASSERT_EQ(r.Status, 202) << zrn << ": " << Payload(r);
    bool found = false;
    for (const auto& w : wm_->ListWorks()) {
      if (w.InvocationId != r.Msg.InvocationId) continue;
      found = true;
      EXPECT_EQ(w.Input.size(), bound + 1) << zrn;
      EXPECT_EQ(w.InputSize, bound + 2) << zrn;
    }
    EXPECT_TRUE(found) << zrn;
  }

  // The component's poll: the start, and the whole length in the message.
  IpcReply work = Call(RequestMethodType::GetWorkItem, Msg(secrets), "secrets-worker");
  ASSERT_EQ(work.Status, 200) << Payload(work);
  EXPECT_EQ(work.Msg.GetPayload().size(), kSecretManagerInputBound + 1);
  EXPECT_EQ(work.Msg.PayloadSize, big);
}

// Over HTTP the header holds the client context to its bound; over the IPC socket only the
// functions API does. A context beyond it is refused before anything reads it, and no refused
// context, however long, shows whole in the answer or the log.
TEST_F(FunctionsApiTest, AClientContextIsBoundedAndARefusedOneIsNeverEchoedWhole) {
  functions_->Add(SystemConfig(group::system::kShadowServiceZrn));
  Build();
  auto& log = CaptureLogger("runtime");
  const std::string shadow(group::system::kShadowServiceZrn);
  constexpr size_t kBound = ipcwire::kMaxClientContextSize;
  struct Case {
    std::string name;
    std::string target;
    std::string context;
    int status;
  };
  const Case cases[] = {
      {"base64 at the bound", std::string(kUserFn), std::string(kBound, 'A'), 202},
      {"base64 beyond the bound", std::string(kUserFn), std::string(kBound + 4, 'A'), 400},
      {"not base64 within the bound", shadow, std::string(kBound, '!'), 400},
      {"24 MiB, not base64", shadow, std::string(size_t{24} << 20, '!'), 400},
      {"24 MiB, not base64, to a user function", std::string(kUserFn), std::string(size_t{24} << 20, '!'), 400},
  };
  for (const auto& c : cases) {
    IpcMsg m = Msg(c.target, "Event", "p");
    m.ClientContext = c.context;
    const size_t before = wm_->ListWorks().size();
    IpcReply r = Post(m);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << Payload(r).substr(0, 512);
    EXPECT_LT(Payload(r).size(), 1024u) << c.name;
    if (c.status != 400) continue;
    EXPECT_NE(Payload(r).find("Invalid request error"), std::string::npos) << c.name << ": " << Payload(r);
    EXPECT_EQ(wm_->ListWorks().size(), before) << c.name;
    // The transport's early look answers it the same way, from its header.
    auto early = handler_->RefuseBeforePayload(std::string(kCaller), m, 1);
    ASSERT_TRUE(early.has_value()) << c.name;
    EXPECT_EQ(early->Status, 400) << c.name;
    EXPECT_LT(Payload(*early).size(), 1024u) << c.name;
  }
  for (const auto& line : log.Lines()) EXPECT_LT(line.size(), size_t{4096}) << line.substr(0, 512);
  EXPECT_TRUE(log.Contains("is larger than the bound of 32768 bytes"));
}

// A name a caller sends is repeated in answers and lines: beyond its bound each operation refuses
// it in a few hundred bytes that show its start and end escaped, synchronous or not, and the
// early look of a transport does the same. Within the bound the operation's own answer stands.
TEST_F(FunctionsApiTest, ANameBeyondItsBoundIsRefusedShortAndEscaped) {
  Build();
  auto& log = CaptureLogger("runtime");
  const std::string hostile = "\x1b[2J\r\n\xe2\x80\xae" + std::string(3 << 20, 'n') + "\x1b]END";
  const std::string atBound(ipcwire::kMaxNameBytes, 'f');
  struct Case {
    std::string name;
    RequestMethodType code;
    std::string IpcMsg::*field;
    std::string value;
    int status;
    std::string says;  // what the answer holds
  };
  const std::vector<Case> cases = {
      {"invoke, function name", RequestMethodType::PostWorkItem, &IpcMsg::FunctionName, hostile, 400,
       "a function name of 3145742 bytes is larger than the bound of 1024 bytes"},
      {"invoke, invocation type", RequestMethodType::PostWorkItem, &IpcMsg::InvocationType, hostile, 400,
       "an invocation type"},
      {"invoke, invocation id", RequestMethodType::PostWorkItem, &IpcMsg::InvocationId, hostile, 400,
       "an invocation id"},
      {"poll, function name", RequestMethodType::GetWorkItem, &IpcMsg::FunctionName, hostile, 400, "a function name"},
      {"result wait, invocation id", RequestMethodType::GetWorkResult, &IpcMsg::InvocationId, hostile, 400,
       "an invocation id"},
      {"result post, invocation id", RequestMethodType::PostWorkResult, &IpcMsg::InvocationId, hostile, 400,
       "an invocation id"},
      {"initialisation, function name", RequestMethodType::PutInitializationResult, &IpcMsg::FunctionName, hostile,
       400, "a function name"},
      {"invoke, an unknown name at the bound", RequestMethodType::PostWorkItem, &IpcMsg::FunctionName, atBound, 404,
       "Function [" + atBound + "] can not be found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcMsg m = Msg(kUserFn, "RequestResponse", "p");
    m.InvocationId = "id-1";
    m.*c.field = c.value;
    m.InvokerZrn = std::string(kUserFn2);
    for (bool async : {false, true}) {
      IpcReply r;
      if (async) {
        std::stop_source gone;
        gone.request_stop();  // a wait that is not refused ends at once
        handler_->HandleIpcMsgAsync(std::string(kCaller), c.code, m, gone.get_token(),
                                    [&](IpcReply got) { r = std::move(got); });
        if (c.status != 400) continue;
      } else {
        r = Call(c.code, m);
      }
      EXPECT_EQ(r.Status, c.status) << Payload(r).substr(0, 256);
      EXPECT_NE(Payload(r).find(c.says), std::string::npos) << Payload(r).substr(0, 256);
      if (c.status != 400) continue;
      EXPECT_LT(Payload(r).size() + r.Msg.InvocationId.size() + r.Msg.FunctionName.size(), 512u);
      EXPECT_NE(Payload(r).find("\\x1b[2J\\r\\n\\u202e"), std::string::npos) << Payload(r);
      EXPECT_NE(Payload(r).find("\\x1b]END"), std::string::npos) << Payload(r);
      EXPECT_EQ(Payload(r).find_first_of("\x1b\r\n"), std::string::npos) << Payload(r);
    }
    if (c.code == RequestMethodType::PostWorkItem && c.status == 400) {
      auto early = handler_->RefuseBeforePayload(std::string(kCaller), m, 1);
      ASSERT_TRUE(early.has_value());
      EXPECT_EQ(early->Status, 400);
      EXPECT_LT(Payload(*early).size(), 512u);
    }
  }
  EXPECT_TRUE(wm_->ListWorks().empty());
  for (const auto& line : log.Lines()) EXPECT_LT(line.size(), size_t{3072}) << line.substr(0, 512);
  EXPECT_TRUE(log.Contains("Request with an oversized name refused."));
}

TEST_F(FunctionsApiTest, AliasQueuesUnderTheResolvedZrn) {
  Build();
  functions_->Alias("echo", std::string(kUserFn));
  auto& log = CaptureLogger("runtime");
  IpcReply r = Post(Msg("echo", "Event", "x"));
  ASSERT_EQ(r.Status, 202) << Payload(r);
  auto works = wm_->ListWorks();
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].FuncZrn, kUserFn);
  EXPECT_EQ(works[0].SourceId, kCaller);
  EXPECT_EQ(works[0].Invoker, kUserFn2);
  EXPECT_EQ(works[0].InvocationType, "Event");
  EXPECT_TRUE(log.Contains(fmt::format("\"toFunction\": \"{}\"", kUserFn)));
}

TEST_F(FunctionsApiTest, FullPoolAnswers429AndLeavesNothing) {
  Build(1);
  ASSERT_EQ(Post(Msg(kUserFn, "Event")).Status, 202);
  IpcReply r = Post(Msg(kUserFn, "RequestResponse"));
  EXPECT_EQ(r.Status, 429);
  EXPECT_NE(Payload(r).find("POST work error: Reach maximum work item limit 1, would have overflowed to 2"),
            std::string::npos)
      << Payload(r);
  EXPECT_EQ(wm_->ListWorks().size(), 1u);
}

TEST_F(FunctionsApiTest, PublishRoutesAndHasNoResult) {
  Build(1024, {{"s1", std::string(kUserFn2), "t/1", std::string(kUserFn)}});
  ipcwire::ClientContextBuilder b;
  b.WithSource(kUserFn2).WithSubject("t/1");
  IpcMsg m = Msg(group::system::kRouterZrn, "RequestResponse", "hello");
  m.ClientContext = b.Build().Encode().value();
  IpcReply r = Post(m);
  ASSERT_EQ(r.Status, 200) << Payload(r);
  auto works = wm_->ListWorks();
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].FuncZrn, kUserFn);
  EXPECT_EQ(works[0].InvocationType, "Event");
  EXPECT_EQ(works[0].Input, "hello");
  EXPECT_NE(works[0].InvocationId, r.Msg.InvocationId);  // nothing is queued for the router itself

  IpcMsg get = Msg(group::system::kRouterZrn);
  get.InvocationId = r.Msg.InvocationId;
  EXPECT_EQ(Call(RequestMethodType::GetWorkResult, get).Status, 404);

  // A user function publishes only under its own ZRN.
  ipcwire::ClientContextBuilder other;
  other.WithSource("cloud").WithSubject("t/1");
  m.ClientContext = other.Build().Encode().value();
  IpcReply refused = Post(m);
  EXPECT_EQ(refused.Status, 403) << Payload(refused);
  // An unreadable client context is a bad request.
  m.ClientContext = "";
  EXPECT_EQ(Post(m).Status, 400);
  EXPECT_EQ(wm_->ListWorks().size(), 1u);
}

// A publish routed to a system function gives it only the first bound + 1 bytes and the whole
// length, as an invocation does; a user function routed the same publish gets it whole.
TEST_F(FunctionsApiTest, APublishToASystemFunctionIsQueuedCutWithItsWholeLength) {
  const std::string certs(group::system::kDeviceCertificateManagerZrn);
  functions_->Add(SystemConfig(certs));
  workers_->AddWorker("certs-worker", SystemConfig(certs), kWorkerWaiting);
  Build(1024, {{"s1", std::string(kUserFn2), "t/1", certs}, {"s2", std::string(kUserFn2), "t/1", std::string(kUserFn)}});
  const size_t bound = group::system::kDeviceCertificateManagerInputBound;
  const std::string body(bound + 100, 'p');
  ipcwire::ClientContextBuilder b;
  b.WithSource(kUserFn2).WithSubject("t/1");
  IpcMsg m = Msg(group::system::kRouterZrn, "RequestResponse", body);
  m.ClientContext = b.Build().Encode().value();
  IpcReply r = Post(m);
  ASSERT_EQ(r.Status, 200) << Payload(r);

  struct Case {
    std::string function;
    std::string worker;
    size_t got;
    uint64_t whole;  // the length the poll's message claims beside what it carries (0: it is whole)
  };
  const Case cases[] = {{certs, "certs-worker", bound + 1, body.size()},
                        {std::string(kUserFn), std::string(kTaker), body.size(), 0}};
  for (const auto& c : cases) {
    IpcReply work = Call(RequestMethodType::GetWorkItem, Msg(c.function), c.worker);
    ASSERT_EQ(work.Status, 200) << c.worker << ": " << Payload(work);
    EXPECT_EQ(work.Msg.GetPayload().size(), c.got) << c.worker;
    EXPECT_EQ(work.Msg.PayloadSize, c.whole) << c.worker;
  }
}

TEST_F(FunctionsApiTest, ResultOfAnEventIsAcceptedAndDropped) {
  Build();
  IpcReply posted = Post(Msg(kUserFn, "Event", "e"));
  ASSERT_EQ(posted.Status, 202);
  ASSERT_EQ(Call(RequestMethodType::GetWorkItem, Msg(kUserFn), kTaker).Status, 200);
  IpcMsg result = Msg(kUserFn, "", "done");
  result.InvocationId = posted.Msg.InvocationId;
  EXPECT_EQ(Call(RequestMethodType::PostWorkResult, result, kTaker).Status, 200);
  EXPECT_TRUE(wm_->ListWorks().empty());
}

TEST_F(FunctionsApiTest, OperationFailuresAndTheirTexts) {
  Build();
  IpcMsg unknown = Msg(kUserFn);
  unknown.InvocationId = "nope";
  IpcReply put = Call(RequestMethodType::PostWorkResult, unknown, kTaker);
  EXPECT_EQ(put.Status, 400);
  EXPECT_EQ(Payload(put), "failed to put work result. Unknown invocation ID [nope]");

  IpcReply get = Call(RequestMethodType::GetWorkResult, unknown);
  EXPECT_EQ(get.Status, 404);
  EXPECT_EQ(Payload(get), "runtime execution error: unable to get result. Unknown invocation ID [nope]");

  IpcReply work = Call(RequestMethodType::GetWorkItem, Msg(kUserFn), "ghost");
  EXPECT_EQ(work.Status, 400);
  EXPECT_EQ(Payload(work), "Fail to get work for functionZrn: " + std::string(kUserFn) +
                               ", workerId: ghost. invalid workerId provided ghost");

  for (uint16_t code : {0, 239, 245}) {
    IpcReply r = Call(static_cast<RequestMethodType>(code), Msg(kUserFn, "Event"));
    EXPECT_EQ(r.Status, 400) << code;
    EXPECT_EQ(Payload(r), "Unrecognized request method") << code;
  }
}

TEST_F(FunctionsApiTest, InitializationResultPayloads) {
  Build();
  workers_->AddWorker("starting", UserConfig(kUserFn), kWorkerStarting);
  // Member names match without regard to case; an empty or non-object payload is refused.
  IpcReply bad = Call(RequestMethodType::PutInitializationResult, Msg(kUserFn), "starting");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(Payload(bad).rfind("unable to parse payload from put initialization result request. ", 0), 0u)
      << Payload(bad);
  EXPECT_EQ(Call(RequestMethodType::PutInitializationResult, Msg(kUserFn, "", "[1]"), "starting").Status, 400);
  EXPECT_EQ(Call(RequestMethodType::PutInitializationResult, Msg(kUserFn, "", R"({"success":"yes"})"), "starting").Status,
            400);
  EXPECT_EQ(workers_->Worker("starting")->State(), kWorkerStarting);

  IpcReply ok = Call(RequestMethodType::PutInitializationResult, Msg(kUserFn, "", R"({"success":true})"), "starting");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Msg, IpcMsg{});
  EXPECT_EQ(workers_->Worker("starting")->State(), kWorkerInitialized);

  IpcReply gone = Call(RequestMethodType::PutInitializationResult, Msg(kUserFn, "", R"({"Success":false})"), "ghost");
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(Payload(gone), "invalid workerId provided ghost");
}

// An initialization result is two members and is small by nature: one beyond its bound is
// refused whole, unparsed, with a short answer; one within it is read for its two members
// whatever else it holds, and a shape the parser refuses is refused as before.
TEST_F(FunctionsApiTest, AnInitializationResultIsReadWithinItsSmallBoundAndRefusedBeyondIt) {
  Build();
  // {"Success":true,"x":"aaa..."} of exactly `size` bytes.
  auto padded = [](size_t size) {
    const std::string head = R"({"Success":true,"x":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  const std::string eightMiB = R"({"Success":false,"x":[)" + std::string(8 << 20, '0') + "]}";
  struct Case {
    const char* name;
    std::string payload;
    int status;
    WorkerState state;
  };
  const Case cases[] = {
      {"at the bound", padded(kMaxInitializationResultBytes), 200, kWorkerInitialized},
      {"one byte past the bound", padded(kMaxInitializationResultBytes + 1), 413, kWorkerStarting},
      {"8 MiB", eightMiB, 413, kWorkerStarting},
      {"a failure with its text", R"({"x":{"Success":true},"Success":false,"Response":"no config"})", 200,
       kWorkerFailedInitialization},
      {"names in other cases", R"({"sUCCESS":true,"response":"fine"})", 200, kWorkerInitialized},
      {"a deep array beside", R"({"x":)" + std::string(400, '[') + std::string(400, ']') + R"(,"Success":true})", 200,
       kWorkerInitialized},
      {"an array past the nesting cap", R"({"x":)" + std::string(600, '[') + std::string(600, ']') + R"(,"Success":true})",
       400, kWorkerStarting},
      {"an unclosed deep array", R"({"Success":true,"x":)" + std::string(8000, '['), 400, kWorkerStarting},
      {"null", "null", 200, kWorkerFailedInitialization},
      {"an array", "[1]", 400, kWorkerStarting},
      {"a flag of the wrong type", R"({"Success":"yes"})", 400, kWorkerStarting},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string worker = "starting-" + std::to_string(n++);
    workers_->AddWorker(worker, UserConfig(kUserFn), kWorkerStarting);
    IpcReply r = Call(RequestMethodType::PutInitializationResult, Msg(kUserFn, "", c.payload), worker);
    EXPECT_EQ(r.Status, c.status) << Payload(r).substr(0, 300);
    EXPECT_EQ(workers_->Worker(worker)->State(), c.state);
    if (c.status == 413) {
      EXPECT_EQ(Payload(r), fmt::format("Invalid request error: an initialization result of {} bytes is larger than "
                                        "the bound of {} bytes",
                                        c.payload.size(), kMaxInitializationResultBytes));
    }
  }
}

// A result's payload the caller gives up travels by moves alone, from the message into the
// answer of the wait for it: the buffer the worker handed over is the one the reply holds.
TEST_F(FunctionsApiTest, AResultsPayloadGivenUpIsMovedNotCopied) {
  Build();
  const std::string body(1 << 20, 'b');
  IpcReply posted = Post(Msg(kUserFn, "RequestResponse", "ping"));
  ASSERT_EQ(posted.Status, 200) << Payload(posted);
  IpcReply work = Call(RequestMethodType::GetWorkItem, Msg(kUserFn), kTaker);
  ASSERT_EQ(work.Status, 200) << Payload(work);

  IpcMsg result = Msg(kUserFn, "", body);
  result.InvocationId = work.Msg.InvocationId;
  const char* answered = result.Payload->data();
  IpcReply put = handler_->HandleOwnedIpcMsg(std::string(kTaker), RequestMethodType::PostWorkResult,
                                             std::move(result), {});
  ASSERT_EQ(put.Status, 200) << Payload(put);
  IpcMsg get = Msg(kUserFn);
  get.InvocationId = posted.Msg.InvocationId;
  IpcReply got = Call(RequestMethodType::GetWorkResult, get);
  ASSERT_EQ(got.Status, 200) << Payload(got);
  ASSERT_TRUE(got.Msg.Payload);
  EXPECT_EQ(*got.Msg.Payload, body);
  EXPECT_EQ(got.Msg.Payload->data(), answered) << "the result's payload was copied";
}

// A user function's direct send to the device gateway, and its publish routed to a device, keep
// the mark of a subject that came as text that is not UTF-8 through the daemon's rewrite of the
// context (the caller as its source, the route's device), so the gateway sees it and refuses it
// as it does for a system function's send.
TEST_F(FunctionsApiTest, ASubjectThatCameAsTextThatIsNotUtf8StaysMarkedOnItsWayToADevice) {
  const std::string gateway(group::system::kConnManagerZrn);
  const std::string lamp = "zrn:zanth:ivrel:us-west-2:123456789012:thing/lamp";
  functions_->Add(SystemConfig(gateway));
  Build(1024, {{"s1", std::string(kUserFn2), "bad/#", lamp}});
  // The context of the one item queued for the gateway; every item is dropped after.
  auto queuedContext = [&]() -> std::optional<ipcwire::ClientContext> {
    std::optional<ipcwire::ClientContext> found;
    for (const auto& w : wm_->ListWorks()) {
      if (w.FuncZrn != gateway) continue;
      auto ctx = ipcwire::ParseClientContext(w.ClientContext);
      EXPECT_TRUE(ctx) << ctx.error().Message();
      EXPECT_FALSE(found) << "more than one item";
      if (ctx) found = *ctx;
    }
    for (const auto& w : wm_->ListWorks()) wm_->DropUntaken(w.InvocationId);
    return found;
  };
  for (const auto& form : fg::testing::MalformedSubjects()) {
    SCOPED_TRACE(form.name);
    auto sentCtx = ipcwire::ParseClientContext(commons::Base64Encode(form.json));
    ASSERT_TRUE(sentCtx);
    const std::string subject(sentCtx->Get(ipcwire::kSubjectKey));

    // Straight to the gateway.
    IpcMsg direct = Msg(gateway, "RequestResponse", "p");
    direct.ClientContext = commons::Base64Encode(form.json);
    IpcReply r = Post(direct);
    ASSERT_EQ(r.Status, 200) << Payload(r);
    auto queued = queuedContext();
    ASSERT_TRUE(queued);
    EXPECT_FALSE(queued->WellFormed(ipcwire::kSubjectKey));
    EXPECT_EQ(queued->Get(ipcwire::kSubjectKey), subject);
    EXPECT_EQ(queued->Get(ipcwire::kSourceKey), kUserFn2);

    // Published under its own source, and routed to the lamp.
    std::string published = form.json;
    published.insert(published.find('{', 1) + 1, "\"source\":\"" + std::string(kUserFn2) + "\",");
    IpcMsg publish = Msg(group::system::kRouterZrn, "Event", "p");
    publish.ClientContext = commons::Base64Encode(published);
    IpcReply routed = Post(publish);
    ASSERT_EQ(routed.Status, 202) << Payload(routed);
    auto delivered = queuedContext();
    ASSERT_TRUE(delivered) << "nothing routed";
    EXPECT_FALSE(delivered->WellFormed(ipcwire::kSubjectKey));
    EXPECT_EQ(delivered->Get(ipcwire::kSubjectKey), subject);
    EXPECT_EQ(delivered->Get(ipcwire::kDeviceIdKey), "client/lamp");
  }
}

TEST_F(FunctionsApiTest, CloseSignalEndsALongPollAndAResultWait) {
  Build();
  std::stop_source poller;
  auto work = std::async(std::launch::async, [&] {
    return Call(RequestMethodType::GetWorkItem, Msg(kUserFn), kTaker, poller.get_token());
  });
  IpcReply posted = Post(Msg(kUserFn, "RequestResponse"));
  ASSERT_EQ(posted.Status, 200);
  ASSERT_EQ(work.get().Status, 200);  // the poll took the item

  // A second poll of the same worker would wait; so does a wait for the result.
  std::stop_source waiter;
  IpcMsg get = Msg(kUserFn);
  get.InvocationId = posted.Msg.InvocationId;
  auto result = std::async(std::launch::async, [&] {
    return Call(RequestMethodType::GetWorkResult, get, kCaller, waiter.get_token());
  });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  waiter.request_stop();
  IpcReply ended = result.get();
  EXPECT_EQ(ended.Status, 404);

  // The result is still there for a caller that is.
  IpcMsg answer = Msg(kUserFn, "", "late");
  answer.InvocationId = posted.Msg.InvocationId;
  ASSERT_EQ(Call(RequestMethodType::PostWorkResult, answer, kTaker).Status, 200);
  IpcReply got = Call(RequestMethodType::GetWorkResult, get);
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(Payload(got), "late");
}

// Through the asynchronous call a result wait holds no thread: the call returns at once, and the
// reply comes when the result is posted or the caller's connection closes, as the blocking call's.
TEST_F(FunctionsApiTest, AsyncResultWaitAnswersWhenTheResultComesOrTheCallerGoes) {
  Build();
  IpcReply posted = Post(Msg(kUserFn, "RequestResponse"));
  ASSERT_EQ(posted.Status, 200);
  ASSERT_EQ(Call(RequestMethodType::GetWorkItem, Msg(kUserFn), kTaker).Status, 200);
  const std::string id = posted.Msg.InvocationId;
  IpcMsg get = Msg(kUserFn);
  get.InvocationId = id;
  // The reply of one asynchronous wait, once it has come.
  struct Told {
    std::mutex mu;
    std::optional<IpcReply> reply;
  };
  auto wait = [&](const std::stop_token& st) {
    auto told = std::make_shared<Told>();
    handler_->HandleIpcMsgAsync(std::string(kCaller), RequestMethodType::GetWorkResult, get, st,
                                [told](IpcReply r) {
                                  std::lock_guard lk(told->mu);
                                  told->reply = std::move(r);
                                });
    return told;
  };
  auto replyOf = [](const std::shared_ptr<Told>& t) {
    std::lock_guard lk(t->mu);
    return t->reply;
  };

  std::stop_source gone;
  auto first = wait(gone.get_token());
  EXPECT_FALSE(replyOf(first).has_value());
  gone.request_stop();
  ASSERT_TRUE(replyOf(first).has_value());
  EXPECT_EQ(replyOf(first)->Status, 404);
  EXPECT_EQ(Payload(*replyOf(first)),
            fmt::format("runtime execution error: unable to get result. Invocation [{}] result wait ended: "
                        "connection is closed",
                        id));

  std::stop_source stays;
  auto second = wait(stays.get_token());
  EXPECT_FALSE(replyOf(second).has_value());
  IpcMsg answer = Msg(kUserFn, "", "pong");
  answer.InvocationId = id;
  answer.FunctionError = "Handled";
  ASSERT_EQ(Call(RequestMethodType::PostWorkResult, answer, kTaker).Status, 200);
  ASSERT_TRUE(replyOf(second).has_value());
  EXPECT_EQ(replyOf(second)->Status, 200);
  EXPECT_EQ(replyOf(second)->Msg.InvocationId, id);
  EXPECT_EQ(replyOf(second)->Msg.FunctionError, "Handled");
  EXPECT_EQ(Payload(*replyOf(second)), "pong");

  // An id never posted is answered at once.
  get.InvocationId = "never-posted";
  auto unknown = wait({});
  ASSERT_TRUE(replyOf(unknown).has_value());
  EXPECT_EQ(replyOf(unknown)->Status, 404);
  EXPECT_EQ(Payload(*replyOf(unknown)),
            "runtime execution error: unable to get result. Unknown invocation ID [never-posted]");
}

TEST(FunctionHandlerConstruction, BadSubscriptionStopsStartUp) {
  auto functions = std::make_shared<FakeFunctions>();
  auto wm = NewWorkManager(std::make_shared<FakeWorkerManager>(), std::make_shared<FakeMonitor>(), *functions, 60000,
                           [](const Error&) {});
  auto h = NewFunctionHandler(functions, wm, {{"s", "not a zrn", "t", std::string(kUserFn)}});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message().rfind("Fail to create function handler: Failed to create route table, ", 0), 0u)
      << h.error().Message();
}

}  // namespace
}  // namespace fg::ipc
