// The bounds the IPC socket sets from a request's header: a request small by nature whose header
// announces more is answered without its body being held or handed on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "ipc/fakes.h"
#include "ipc/functions_api.h"
#include "ipc/service_harness.h"
#include "ipc/socket_server.h"
#include "ipcwire/stream.h"

namespace fg::ipc {
namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;

constexpr std::string_view kBoundsToken = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Answers every request 200 with its payload's length, counting the calls.
class CountingHandler final : public IpcHandler {
 public:
  IpcReply HandleIpcMsg(const std::string&, RequestMethodType, const IpcMsg& msg, std::stop_token) override {
    ++calls;
    IpcMsg reply;
    reply.Payload = std::to_string(msg.GetPayload().size());
    return {200, std::move(reply)};
  }
  IpcReply HandleOwnedIpcMsg(const std::string& clientId, RequestMethodType code, IpcMsg&& msg,
                             std::stop_token closeSignal) override {
    ++owned;
    return HandleIpcMsg(clientId, code, msg, std::move(closeSignal));
  }
  std::atomic<int> calls{0};
  std::atomic<int> owned{0};  // of them, the calls that were given the message to take from
};

// A message of the named function whose encoding is exactly `size` bytes.
IpcMsg messageOfSize(uint64_t size) {
  IpcMsg m;
  m.FunctionName = "f";
  m.Payload = std::string();
  const uint64_t bare = m.Size();
  m.Payload = std::string(size - bare - 4, 'p');
  while (m.Size() < size) m.Payload->push_back('p');
  while (m.Size() > size) m.Payload->pop_back();
  return m;
}

// Past its bound a poll, a result wait or an initialization result is answered 413 at once, its
// bytes dropped as they come (none held, none handed to the handler), and the connection serves
// on; at its bound it is served.
TEST(SocketBounds, RequestsSmallByNatureBeyondTheirBoundAreRefusedUnread) {
  servicetest::TempDir dir;
  auto tokens = std::make_shared<testing::FakeWorkerTable>();
  tokens->AddWithToken(std::string(kBoundsToken), "worker-1", "zrn:zanth:lumo:::function:FGShadowService", 0);
  auto handler = std::make_shared<CountingHandler>();
  const std::string path = dir.path() + "/ferngate_ipc.sock";
  DsServer server(path, std::make_shared<DsFuncHandler>(handler), tokens);
  ASSERT_TRUE(server.Serve());
  const int fd = servicetest::OpenIpc(path, std::string(kBoundsToken));
  ASSERT_GE(fd, 0);
  uint64_t id = 0;
  for (RequestMethodType code : {RequestMethodType::GetWorkItem, RequestMethodType::GetWorkResult,
                                 RequestMethodType::PutInitializationResult}) {
    const uint64_t bound = SmallRequestBound(code).value();
    EXPECT_LT(bound, 64u * 1024);
    for (const uint64_t size : {bound, bound + 1, uint64_t{8} << 20}) {
      SCOPED_TRACE(fmt::format("request {}, {} bytes", static_cast<int>(code), size));
      const int before = handler->calls;
      const IpcMsg m = messageOfSize(size);
      ASSERT_EQ(m.Size(), size);
      ASSERT_TRUE(ipcwire::WriteRequest(fd, code, ++id, m));
      auto reply = ipcwire::ReadResponse(fd);
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->Header.RequestId, id);
      auto answer = ipcwire::UnmarshalIpcMsg(reply->Body);
      ASSERT_TRUE(answer);
      if (size <= bound) {
        EXPECT_EQ(reply->Header.ResponseCode, 200);
        EXPECT_EQ(handler->calls, before + 1);
        continue;
      }
      EXPECT_EQ(reply->Header.ResponseCode, 413);
      EXPECT_EQ(handler->calls, before) << "the handler was given the body";
      EXPECT_LT(reply->Body.size(), 256u);
      EXPECT_NE(std::string(answer->GetPayload()).find(fmt::format("of {} bytes is larger than the bound of {} bytes", size, bound)),
                std::string::npos)
          << answer->GetPayload();
      EXPECT_EQ(server.RequestBytes(), 0u);
    }
  }

  // A request that carries a body of its own hands its message over, so its payload is moved on,
  // not copied, whether it is served on the loop or, being large, on a task.
  for (const size_t size : {size_t{1024}, size_t{2} << 20}) {
    const int before = handler->owned;
    IpcMsg result;
    result.FunctionName = "f";
    result.Payload = std::string(size, 'r');
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkResult, ++id, result));
    auto reply = ipcwire::ReadResponse(fd);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->Header.ResponseCode, 200);
    EXPECT_EQ(handler->owned, before + 1) << size;
  }
  ::close(fd);
}

}  // namespace
}  // namespace fg::ipc
