// The whole IPC service assembled from the daemon's real worker manager (over fake worker
// processes), its work monitor and a group configuration, driven over its real HTTP port and
// IPC socket: tokens the manager handed out authenticate, the manager's record of a worker
// decides its invoker ZRN and its system rights, and the health route lists its workers.
#include "ipc/worker_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipcwire/stream.h"
#include "group/system/system_lumos.h"
#include "group/model/model.h"
#include "ipc/service_harness.h"
#include "ipcwire/client_context.h"
#include "scheduler/monitor.h"
#include "worker/manager_fakes.h"

namespace fg::ipc {
namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;
using servicetest::Exchange;
using servicetest::FunctionsRequest;
using servicetest::OpenIpc;

const std::string kUser = "zrn:zanth:lumo:eu-west-1:1:function:caller:1";
const std::string kShadow(group::system::kShadowServiceZrn);

// Tests fill registry_, call Reserve and then Start, so the service is built over a manager that
// already holds the workers and their tokens.
class WorkerAdapterTest : public worker::testing::ManagerFixture {
 protected:
  // The service goes first because it was built over the manager and registry that the base
  // fixture tears down. In a test that never called Start, service_ is still null and the reset
  // does nothing.
  void TearDown() override {
    service_.reset();
    ManagerFixture::TearDown();
  }

  // The reserved worker's id and the token its process was given.
  std::pair<std::string, std::string> Reserve(const std::string& zrn) {
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value. A failed reservation gives an empty id instead.
    auto w = reserveOk(zrn);
    EXPECT_TRUE(w);
    const std::string id = w ? w->WorkerId() : "";
    // The token is not read from the worker but from the record of the fake process made for it,
    // matched by worker id. With no match the token comes back empty, which is what the first
    // test's ASSERT_FALSE checks catch.
    for (const auto& m : processes_->made()) {
      if (m.workerId == id) return {id, m.token};
    }
    return {id, ""};
  }

  void Start(const group::model::GroupConfig& group = {}) {
    // Called for its effect, with the result dropped: manager_ is handed to NewService a few lines
    // below.
    manager();
    ServiceSettings s;
    // Port 0 lets the system pick a free port, so tests must ask HttpPort() for the real one after
    // Start.
    s.port = 0;
    s.socketFile = tmp_ / "socket/ferngate_ipc.sock";
    s.socket.dsTimeout = std::chrono::milliseconds(2000);
    auto svc = NewService(manager_, registry_, scheduler::NewMonitor(), group,
                          [](const Error&) {}, s);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    service_ = std::move(*svc);
    auto served = service_->Serve();
    ASSERT_TRUE(served.has_value()) << served.error().Message();
    socketFile_ = s.socketFile;
  }

  std::unique_ptr<Service> service_;
  std::string socketFile_;
};

// A function record whose invocations may take 30 s.
registry::FunctionConfig Function(const std::string& zrn, bool pinned, int32_t priority) {
  // The qualified call reaches the manager fakes' helper of the same name; only the timeout is
  // changed here.
  registry::FunctionConfig c = worker::testing::Function(zrn, pinned, priority);
  c.Timeout = 30;
  return c;
}

TEST_F(WorkerAdapterTest, ServiceOverTheRealWorkerTable) {
  // The last argument, the priority, matters at the end of this test: 1 for the user function gets
  // it refused on the crypto route, 0 lets the shadow service through.
  registry_->Put(Function(kUser, false, 1));
  registry_->Put(Function(kShadow, true, 0));
  const auto [userId, userToken] = Reserve(kUser);
  const auto [shadowId, shadowToken] = Reserve(kShadow);
  ASSERT_FALSE(userToken.empty());
  ASSERT_FALSE(shadowToken.empty());
  Start();
  const uint16_t port = service_->HttpPort();

  // The user function invokes the shadow service over HTTP, posing as the cloud.
  ipcwire::ClientContextBuilder posing;
  // The claimed source must not survive: the work item below carries kUser as its source, while
  // the subject arrives unchanged.
  posing.WithSource("cloud").WithSubject("$zanth/things/t1/shadow/get");
  auto posted = Exchange(port, FunctionsRequest("POST", kShadow, userToken,
                                                fmt::format("X-Zth-Invocation-Type: RequestResponse\r\n"
                                                            "X-Zth-Client-Context: {}\r\n",
                                                            posing.Build().Encode().value()),
                                                "ping"));
  ASSERT_TRUE(posted.has_value());
  // The POST is answered before any worker has taken the work, so the reply gives only an
  // invocation id. That id ties together the work item, the posted result and the final GET.
  ASSERT_EQ(posted->status, 200) << posted->body;
  const std::string id = posted->HeaderAsSent("X-Zth-Invocationid").value_or("");
  ASSERT_FALSE(id.empty());

  // The shadow service's worker takes it over the socket with its own token.
  const int fd = OpenIpc(socketFile_, shadowToken);
  ASSERT_GE(fd, 0);
  IpcMsg get;
  get.FunctionName = kShadow;
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, get));
  auto work = ipcwire::ReadResponse(fd);
  ASSERT_TRUE(work.has_value()) << work.error().Message();
  ASSERT_EQ(work->Header.ResponseCode, 200);
  auto item = ipcwire::UnmarshalIpcMsg(work->Body);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->InvocationId, id);
  EXPECT_EQ(item->InvokerZrn, kUser);  // from the worker table, not from anything the caller sent
  auto ctx = ipcwire::ParseClientContext(item->ClientContext);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->Get("source"), kUser);
  EXPECT_EQ(ctx->Get("subject"), "$zanth/things/t1/shadow/get");
  EXPECT_EQ(item->GetPayload(), "ping");
  // Checked between taking the work and posting its result; once the result is in, the health
  // route below reports this same worker as Waiting.
  EXPECT_EQ(manager().GetWorker(shadowId)->State(), worker::WorkerState::Working);

  // The result names the same function and invocation id as the work item, which is how the
  // caller's GET finds "pong".
  IpcMsg result;
  result.FunctionName = kShadow;
  result.InvocationId = id;
  result.Payload = std::string("pong");
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkResult, 2, result));
  auto put = ipcwire::ReadResponse(fd);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Header.ResponseCode, 200);
  ::close(fd);

  auto got = Exchange(port, FunctionsRequest("GET", kShadow, userToken, fmt::format("X-Zth-InvocationId: {}\r\n", id)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "pong");

  // The system routes go by the priority the table records for the token's worker.
  auto crypto = [&](const std::string& token) {
    // In a fmt string the doubled braces print as single ones, so the body sent is {}, two bytes,
    // matching the Content-Length of 2.
    return Exchange(port, fmt::format("POST /2016-11-01/remoteCrypto/sign HTTP/1.1\r\nHost: localhost\r\n"
                                      "Authorization: {}\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{{}}",
                                      servicetest::BasicAuth(token)));
  };
  auto refused = crypto(userToken);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  auto passed = crypto(shadowToken);
  ASSERT_TRUE(passed.has_value());
  // Only the access decision is under test: any status but 401 and 400 will do, so this does not
  // show that signing succeeds.
  EXPECT_NE(passed->status, 401);
  EXPECT_NE(passed->status, 400);
  // A well-formed token that the manager never handed out gets no connection, and OpenIpc reports
  // that as -1.
  EXPECT_EQ(OpenIpc(socketFile_, "00000000-0000-4000-8000-000000000000"), -1);

  // The health route lists both workers with the pids their processes gave.
  auto health = Exchange(port, "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  ASSERT_EQ(processes_->made().size(), 2u);
  for (const auto& m : processes_->made()) {
    // The user's worker only made HTTP calls and never opened the IPC socket, so it is still
    // Starting.
    const std::string state = m.workerId == shadowId ? "Waiting" : "Starting";
    // The match is on exact text, so the key order, tabs and line breaks of the health route's
    // JSON are pinned too.
    const std::string entry = fmt::format("\"WorkerId\": \"{}\",\n\t\t\"ProcessId\": {},\n\t\t\"WorkerState\": \"{}\"",
                                          m.workerId, m.process->pidValue(), state);
    EXPECT_NE(health->body.find(entry), std::string::npos) << entry << "\n" << health->body;
  }
}

TEST_F(WorkerAdapterTest, GroupSubscriptionsReachTheRouteTable) {
  registry_->Put(Function(kUser, false, 1));
  const auto [userId, userToken] = Reserve(kUser);
  group::model::GroupConfig group;
  // The subscription matches source kUser with subject t/1 and targets kUser, so the function
  // receives its own event. The client context built below has to carry that same pair.
  group.GroupDefinitions.Subscriptions.Content =
      std::vector<group::model::SubscriptionDefinition>{{"s1", kUser, "t/1", kUser}};
  Start(group);
  ipcwire::ClientContextBuilder b;
  b.WithSource(kUser).WithSubject("t/1");
  auto published = Exchange(service_->HttpPort(),
                            FunctionsRequest("POST", group::system::kRouterZrn, userToken,
                                             fmt::format("X-Zth-Invocation-Type: Event\r\nX-Zth-Client-Context: {}\r\n",
                                                         b.Build().Encode().value()),
                                             "hello"));
  ASSERT_TRUE(published.has_value());
  // An Event is accepted with 202. No worker connects to take the work, so it is still listed when
  // ListWorks is called.
  EXPECT_EQ(published->status, 202) << published->body;
  auto works = service_->GetWorkManager()->ListWorks();
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].FuncZrn, kUser);
  EXPECT_EQ(works[0].Input, "hello");
}

// The bad source ZRN is reported by NewService itself, before anything is served. Start is not
// used here because it asserts that creation succeeds.
TEST_F(WorkerAdapterTest, UnusableSubscriptionsFailTheService) {
  group::model::GroupConfig group;
  group.GroupDefinitions.Subscriptions.Content =
      std::vector<group::model::SubscriptionDefinition>{{"s1", "not a zrn", "t/1", kUser}};
  manager();
  auto svc = NewService(manager_, registry_, scheduler::NewMonitor(), group, [](const Error&) {},
                        ServiceSettings{});
  ASSERT_FALSE(svc.has_value());
  // Only the prefix is fixed; the detail after it may change without breaking the test.
  EXPECT_TRUE(svc.error().Message().starts_with("Fail to create function handler: Failed to create route table, "))
      << svc.error().Message();
}

}  // namespace
}  // namespace fg::ipc
