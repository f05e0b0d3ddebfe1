// The cost of the IPC codec on its hot paths: encoding and decoding an IpcMsg with a small and
// a large payload, one whole request frame built into one buffer, and a request/response round
// trip over a Unix socket pair. As the floor beside the last, the same bytes bounced with bare
// write(2)/read(2) calls and no codec.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"
#include "ipcwire/stream.h"

namespace {

using namespace fg::ipcwire;
using fg::commons::ReadFull;
using fg::commons::WriteAll;

IpcMsg Sample(size_t payload) {
  IpcMsg m;
  m.FunctionName = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
  m.InvocationType = "Event";
  m.InvocationId = "3b241101-e2bb-4255-8caf-4136c566a962";
  m.InvokerZrn = "zrn:zanth:lumo:us-east-1:150987654321:function:publisher:1";
  m.ClientContext = "eyJjdXN0b20iOnsic291cmNlIjoiY2xvdWQiLCJzdWJqZWN0IjoiYS9iL2MifX0=";
  m.Payload = std::string(payload, 'p');
  return m;
}

void BM_Encode(benchmark::State& state) {
  const IpcMsg m = Sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(m.Marshal());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Size()));
}
BENCHMARK(BM_Encode)->Arg(64)->Arg(128 * 1024);

void BM_Decode(benchmark::State& state) {
  const std::string wire = Sample(static_cast<size_t>(state.range(0))).Marshal();
  for (auto _ : state) {
    IpcMsg m;
    benchmark::DoNotOptimize(m.Unmarshal(wire));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Decode)->Arg(64)->Arg(128 * 1024);

void BM_RequestFrame(benchmark::State& state) {
  const IpcMsg m = Sample(64);
  uint64_t id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MarshalRequestFrame(RequestMethodType::PostWorkItem, ++id, m));
}
BENCHMARK(BM_RequestFrame);

void BM_FrameReaderSmallFrames(benchmark::State& state) {
  std::string wire;
  for (uint64_t id = 1; id <= 64; ++id) wire += MarshalResponseFrame(200, id, Sample(64)).value();
  for (auto _ : state) {
    FrameReader r;
    r.Append(wire);
    while (true) {
      auto f = r.NextResponse();
      if (!f || !*f) break;
      benchmark::DoNotOptimize(*f);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
}
BENCHMARK(BM_FrameReaderSmallFrames);

// One request and its response through the codec and the fd readers, a peer thread echoing.
void BM_SocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread peer([fd = fds[1]] {
    while (true) {
      auto req = ReadRequest(fd);
      if (!req) return;
      auto msg = UnmarshalIpcMsg(req->Body);
      if (!msg || !WriteResponse(fd, 200, req->Header.RequestId, *msg)) return;
    }
  });
  const IpcMsg m = Sample(static_cast<size_t>(state.range(0)));
  uint64_t id = 0;
  for (auto _ : state) {
    if (!WriteRequest(fds[0], RequestMethodType::PostWorkItem, ++id, m)) break;
    auto resp = ReadResponse(fds[0]);
    if (!resp) break;
    benchmark::DoNotOptimize(UnmarshalIpcMsg(resp->Body));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SocketRoundTrip)->Arg(64)->Arg(128 * 1024)->UseRealTime();

// The floor: the same frame sizes bounced with plain write/read, nothing encoded or decoded.
void BM_RawSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const size_t size = kHeaderSize + Sample(static_cast<size_t>(state.range(0))).Size();
  std::thread peer([fd = fds[1], size] {
    std::string buf(size, '\0');
    while (ReadFull(fd, buf) && WriteAll(fd, buf)) {
    }
  });
  std::string buf(size, 'x');
  for (auto _ : state) {
    if (!WriteAll(fds[0], buf) || !ReadFull(fds[0], buf)) break;
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawSocketRoundTrip)->Arg(64)->Arg(128 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
