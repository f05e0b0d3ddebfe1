// The device MQTT server next to the mosquitto broker, both over TLS 1.2 with client
// certificates from one test CA, on loopback in the same run:
//   - device to device at QoS 0, one publisher and one subscriber, 64 B and 1 KiB payloads:
//     messages per second with up to 64 messages in flight, and latency (p50, p99) one at a time;
//   - fifty pairs at once, each publisher sending to its own subscriber (distinct client ids and
//     topics): messages per second in total and latency (p50, p99) of every message, with one
//     and with up to 8 messages in flight per pair (50 and 400 in all);
//   - memory per connection: the server process's RSS growth with 1,000 idle connected devices.
// Our server runs in a process of its own (this program with --serve), as the broker does.
//
//   build/bench/bench_devserver [--count N]   (the pairs send 2N in total)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "fakes/broker.h"
#include "functions/connmanager/mqtt/server_fixture.h"
#include "support/child_program.h"

namespace mq = fg::functions::connmanager::mqtt;
using mq::testing::RawClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdle = 1000;
constexpr int kPairs = 50;

std::string pubId(int i) { return "pub-" + std::to_string(i); }
std::string subId(int i) { return "sub-" + std::to_string(i); }

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// --serve <port> <cert.pem> <key.pem> <fingerprint a> <fingerprint b>
int serve(char** argv) {
  mq::ListenConfig listen;
  listen.Port = static_cast<uint16_t>(std::stoi(argv[2]));
  mq::ServerCertificate cert;
  std::string pem = argv[3];
  cert.Certificate = mq::testing::derChain(pem, pem.substr(0, pem.rfind('/')));
  auto key = fg::httpclient::PemPrivateKey(fg::testing::ReadFile(argv[4]));
  if (!key) return 1;
  cert.PrivateKey = *key;
  mq::ClientCertFingerprints certs{{"dev-a", {argv[5]}}, {"dev-b", {argv[6]}}};
  for (int i = 0; i < kIdle; ++i) certs["idle-" + std::to_string(i)] = {argv[5]};
  for (int i = 0; i < kPairs; ++i) {
    certs[pubId(i)] = {argv[5]};
    certs[subId(i)] = {argv[6]};
  }
  auto registry = std::make_shared<mq::testing::TestRegistry>();
  auto queue = std::make_shared<mq::DeviceMessageQueue>(mq::kDeviceMessageQueueCapacity);
  auto translator = std::make_shared<mq::testing::TestTranslator>(registry, queue);
  auto l = mq::CreateListener(cert, listen);
  if (!l) return 1;
  auto s = mq::NewServer(std::move(*l), certs, mq::ServerDeps{translator, registry, queue, listen});
  if (!s) return 1;
  (*s)->Start();
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) pause();
}

struct Figures {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
  int lost = 0;
};

// Until the subscriber is served (our server registers a device just after its CONNACK).
void warmUp(RawClient& pub, RawClient& sub, const std::string& topic, size_t payload) {
  fg::mqtt::Publish warm{false, 0, false, topic + "/warm", 0, std::string(payload, 'w')};
  for (int i = 0;; ++i) {
    pub.Send(warm);
    if (sub.Read()) break;
    if (i == 10) std::exit(1);
  }
}

// count messages from dev-a to dev-b with at most window in flight.
Figures run(uint16_t port, bool subscribe, const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b,
            size_t payload, int window, int count) {
  RawClient pub(port, a.cert, a.key), sub(port, b.cert, b.key);
  if (pub.Connect("dev-a").returnCode != 0 || sub.Connect("dev-b").returnCode != 0) {
    std::fprintf(stderr, "connect failed on port %u\n", port);
    std::exit(1);
  }
  if (subscribe) {
    sub.Send(fg::mqtt::Subscribe{1, {{"to/dev-b/#", 0}}});
    (void)sub.Read();
  }
  warmUp(pub, sub, "to/dev-b", payload);
  std::atomic<int> received{0};
  std::vector<double> lat;
  lat.reserve(count);
  Clock::time_point last;
  std::thread reader([&] {
    for (int i = 0; i < count; ++i) {
      auto p = sub.Read();
      if (!p) break;
      auto& body = std::get<fg::mqtt::Publish>(*p).payload;
      int64_t sent;
      std::memcpy(&sent, body.data(), sizeof sent);
      last = Clock::now();
      lat.push_back(std::chrono::duration<double, std::micro>(last.time_since_epoch() - Clock::duration(sent)).count());
      received.store(i + 1, std::memory_order_release);
    }
  });
  fg::mqtt::Publish m{false, 0, false, "to/dev-b/bench", 0, std::string(std::max<size_t>(payload, 8), 'x')};
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (i - received.load(std::memory_order_acquire) >= window) std::this_thread::yield();
    int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(m.payload.data(), &now, sizeof now);
    pub.Send(m);
  }
  reader.join();
  Figures f;
  if (received.load() != count) std::fprintf(stderr, "lost %d of %d messages\n", count - received.load(), count);
  f.perSecond = received.load() / std::chrono::duration<double>(last - start).count();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[lat.size() * 99 / 100];
  }
  return f;
}

// kPairs publishers at once, each sending perPair messages to its own subscriber with at most
// window in flight. A message the server drops (QoS 0) does not hold its publisher: the
// window counts from the newest message received, and the subscriber stops at the last one or
// after a second of silence.
Figures runPairs(uint16_t port, bool subscribe, const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b,
                 size_t payload, int window, int perPair) {
  struct Pair {
    std::unique_ptr<RawClient> pub, sub;
    std::atomic<int> next{0};  // one past the newest sequence number received
    int received = 0;
    std::vector<double> lat;
    Clock::time_point last;
  };
  std::vector<Pair> pairs(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    auto& p = pairs[i];
    p.pub = std::make_unique<RawClient>(port, a.cert, a.key);
    p.sub = std::make_unique<RawClient>(port, b.cert, b.key);
    if (p.pub->Connect(pubId(i)).returnCode != 0 || p.sub->Connect(subId(i)).returnCode != 0) {
      std::fprintf(stderr, "pair %d: connect failed on port %u\n", i, port);
      std::exit(1);
    }
    if (subscribe) {
      p.sub->Send(fg::mqtt::Subscribe{1, {{"to/" + subId(i) + "/#", 0}}});
      (void)p.sub->Read();
    }
  }
  for (int i = 0; i < kPairs; ++i) {
    warmUp(*pairs[i].pub, *pairs[i].sub, "to/" + subId(i), payload);
    fg::testing::SetSocketTimeouts(pairs[i].sub->Fd(), 1s);
    pairs[i].lat.reserve(perPair);
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    auto& p = pairs[i];
    threads.emplace_back([&p, &go, perPair] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (p.next.load(std::memory_order_acquire) < perPair) {
        auto packet = p.sub->Read();
        if (!packet) break;
        auto& body = std::get<fg::mqtt::Publish>(*packet).payload;
        int64_t sent;
        int32_t seq;
        std::memcpy(&sent, body.data(), sizeof sent);
        std::memcpy(&seq, body.data() + sizeof sent, sizeof seq);
        p.last = Clock::now();
        auto took = p.last.time_since_epoch() - Clock::duration(sent);
        p.lat.push_back(std::chrono::duration<double, std::micro>(took).count());
        ++p.received;
        p.next.store(seq + 1, std::memory_order_release);
      }
    });
    threads.emplace_back([&p, &go, i, payload, window, perPair] {
      fg::mqtt::Publish m{false, 0, false, "to/" + subId(i) + "/bench", 0,
                          std::string(std::max<size_t>(payload, 12), 'x')};
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int32_t seq = 0; seq < perPair; ++seq) {
        // A lost message would hold the window shut: wait for the subscriber at most a while.
        auto giveUp = Clock::now() + 200ms;
        while (seq - p.next.load(std::memory_order_acquire) >= window && Clock::now() < giveUp)
          std::this_thread::yield();
        int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(m.payload.data(), &now, sizeof now);
        std::memcpy(m.payload.data() + sizeof now, &seq, sizeof seq);
        p.pub->Send(m);
      }
    });
  }
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  Figures f;
  std::vector<double> lat;
  Clock::time_point last = start;
  int received = 0;
  for (auto& p : pairs) {
    received += p.received;
    last = std::max(last, p.last);
    lat.insert(lat.end(), p.lat.begin(), p.lat.end());
  }
  f.lost = kPairs * perPair - received;
  f.perSecond = received / std::chrono::duration<double>(last - start).count();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[lat.size() * 99 / 100];
  }
  return f;
}

double idleKiBPerConnection(uint16_t port, pid_t pid, const fg::fakes::CertFiles& a) {
  long before = rssKiB(pid);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port, a.cert, a.key));
    if (idle.back()->Connect("idle-" + std::to_string(i)).returnCode != 0) {
      std::fprintf(stderr, "idle connection %d refused\n", i);
      std::exit(1);
    }
  }
  std::this_thread::sleep_for(500ms);  // let the server settle its last registrations
  return static_cast<double>(rssKiB(pid) - before) / kIdle;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "--serve") == 0) return serve(argv);
  int count = 50000;
  if (argc == 3 && std::strcmp(argv[1], "--count") == 0) count = std::stoi(argv[2]);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  fg::testing::TempDir dir("fg-devserver-bench");
  fg::fakes::TestCa ca(dir.path());
  auto serverCert = ca.Server("server", {});
  auto a = ca.Client("dev-a", "dev-a"), b = ca.Client("dev-b", "dev-b");
  auto lower = [](std::string s) { return mq::testing::lower(std::move(s)); };

  const uint16_t ourPort = fg::testing::FreePort();
  fg::testing::ChildProgram ours({"/proc/self/exe", "--serve", std::to_string(ourPort), serverCert.cert,
                                  serverCert.key, lower(fg::fakes::CertFingerprint(a.cert)),
                                  lower(fg::fakes::CertFingerprint(b.cert))});
  if (!ours.WaitForOutput("listening")) {
    std::fprintf(stderr, "our server did not start: %s\n", ours.Output().c_str());
    return 1;
  }
  fg::fakes::BrokerOptions bo;
  bo.dir = dir / "broker";
  fg::testing::WriteFile(bo.dir + "/.keep", "");
  bo.caFile = ca.CaFile();
  bo.server = serverCert;
  bo.users = {"dev-a", "dev-b"};
  fg::fakes::MosquittoBroker broker(bo);

  std::printf("device to device, QoS 0, TLS 1.2, %d messages\n", count);
  std::printf("%-10s %-9s %14s %14s %12s %12s\n", "server", "payload", "msgs/s (w=64)", "ratio", "p50 us (w=1)",
              "p99 us (w=1)");
  for (size_t payload : {size_t{64}, size_t{1024}}) {
    auto ourT = run(ourPort, false, a, b, payload, 64, count);
    auto ourL = run(ourPort, false, a, b, payload, 1, count / 10);
    auto mosT = run(broker.Port(), true, a, b, payload, 64, count);
    auto mosL = run(broker.Port(), true, a, b, payload, 1, count / 10);
    std::printf("%-10s %-9zu %14.0f %14.2f %12.0f %12.0f\n", "ours", payload, ourT.perSecond,
                ourT.perSecond / mosT.perSecond, ourL.p50us, ourL.p99us);
    std::printf("%-10s %-9zu %14.0f %14s %12.0f %12.0f\n", "mosquitto", payload, mosT.perSecond, "1.00", mosL.p50us,
                mosL.p99us);
  }
  const int perPair = std::max(1, count * 2 / kPairs);
  std::printf("\n%d pairs at once (publisher i to subscriber i), %d messages each\n", kPairs, perPair);
  std::printf("%-10s %-9s %-3s %14s %14s %12s %12s %8s\n", "server", "payload", "w", "msgs/s total", "ratio",
              "p50 us", "p99 us", "lost");
  for (size_t payload : {size_t{64}, size_t{1024}}) {
    for (int window : {1, 8}) {
      auto ourP = runPairs(ourPort, false, a, b, payload, window, perPair);
      auto mosP = runPairs(broker.Port(), true, a, b, payload, window, perPair);
      std::printf("%-10s %-9zu %-3d %14.0f %14.2f %12.0f %12.0f %8d\n", "ours", payload, window, ourP.perSecond,
                  ourP.perSecond / mosP.perSecond, ourP.p50us, ourP.p99us, ourP.lost);
      std::printf("%-10s %-9zu %-3d %14.0f %14s %12.0f %12.0f %8d\n", "mosquitto", payload, window, mosP.perSecond,
                  "1.00", mosP.p50us, mosP.p99us, mosP.lost);
    }
  }
  std::printf("\n");
  double ourMem = idleKiBPerConnection(ourPort, ours.Pid(), a);
  double mosMem = idleKiBPerConnection(broker.Port(), broker.Pid(), a);
  std::printf("memory per idle connection (%d devices): ours %.1f KiB, mosquitto %.1f KiB (%.2fx)\n", kIdle, ourMem,
              mosMem, ourMem / mosMem);
  return 0;
}
