// The device MQTT server next to the mosquitto broker, both over TLS 1.2 with client
// certificates from one test CA, on loopback in the same run:
//   - device to device at QoS 0, one publisher and one subscriber, 64 B and 1 KiB payloads:
//     messages per second with up to 64 messages in flight, and latency (p50, p99) one at a time;
//   - fifty pairs at once, each publisher sending to its own subscriber (distinct client ids and
//     topics): messages per second in total and latency (p50, p99) of every message, with one
//     and with up to 8 messages in flight per pair (50 and 400 in all);
//   - memory per connection: the server process's RSS growth with 1,000 idle connected devices;
//   - handshakes beside a routed pair, the server's key held by a key server (the daemon's
//     remote-crypto routes, here a stand-in that can hold each key operation): one device sends
//     to another every millisecond while four loops of new devices shake hands, with the key
//     server answering at once and with it holding each key operation 5 s; latency of every
//     message and the longest gap between two deliveries (no broker beside it: it has no key
//     server).
//   - a flood of 3,000 connections that never connect (plain TCP, and TLS handshakes stalled
//     after their ClientHello), from loopback addresses of their own, and a new device during it:
//     the time from its first attempt to its CONNACK, trying again at once after each failure,
//     each server's RSS growth with the flood, and whether a pair connected before it is served;
//   - a flood of 3,000 and of 8,000 connections from 100 loopback addresses that each complete a
//     TLS handshake, are reset and connect again at once, against a server with an RSA-2048 key
//     kept to one CPU: the handshakes per second it serves, and a new device's time from its
//     first attempt to its CONNACK beside the flood (beside no flood as the floor).
// Our server runs in a process of its own (this program with --serve), as the broker does.
//
//   build/bench/bench_devserver [--count N]   (the pairs send 2N in total)
//   build/bench/bench_devserver --handshakes  (only the last)
//   build/bench/bench_devserver --flood [--rounds R]  (only the flood rows, R rounds in turn)
//   build/bench/bench_devserver --reconnect-flood [--rounds R] [--connections N,...]
//       only the reconnecting handshakes, R rounds in turn (default 3) of each flood size
//       (default 3000,8000); with two CPUs or more allowed, the servers run on the first and the
//       flood's threads on up to three of the others (pin the whole run with taskset).
//   build/bench/bench_devserver --pairs [--count N] [--rounds R]
//       only fifty pairs, 64 B, up to 8 in flight per pair: R rounds (default 3), each ours then
//       mosquitto, and one line of JSON with the medians of each and the messages each dropped
//       in all ("sent", "lost"), for bench/run-targets; for ours also the drops the server
//       counted ("counted") and, of those, the ones a full queue forced ("device_queue_full",
//       "connection_queue_full").
// Our server process prints the drops it has counted (Server::Drops, and what the test
// translator could not route) when sent SIGUSR1; each run reads them before and after.
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "components/connmanager/deviceserver/flood.h"
#include "fakes/broker.h"
#include "components/connmanager/deviceserver/key_server_fixture.h"
#include "components/connmanager/deviceserver/server_fixture.h"
#include "support/child_program.h"

namespace mq = fg::components::connmanager::deviceserver;
using mq::testing::RawClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdle = 1000;
constexpr int kPairs = 50;

std::string pubId(int i) { return "pub-" + std::to_string(i); }
std::string subId(int i) { return "sub-" + std::to_string(i); }

long rssKiB(pid_t pid) { return mq::testing::RssKiB(std::to_string(pid)); }

// --serve <port> <cert.pem> <key.pem> <fingerprint a> <fingerprint b>; with --serve-remote the key
// is the key server's (FG_DAEMON_PORT), as the connection manager gets it.
int serve(char** argv, bool remoteKey) {
  // SIGUSR1 asks for the drop counts: blocked before any thread starts, so only sigwait takes it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  mq::ListenConfig listen;
  listen.Port = static_cast<uint16_t>(std::stoi(argv[2]));
  mq::ServerCertificate cert;
  std::string pem = argv[3];
  cert.Certificate = mq::testing::derChain(pem, pem.substr(0, pem.rfind('/')));
  if (remoteKey) {
    auto key = fg::keyserver::GetMqttPrivateKey(*fg::keyserver::remote::GetRemoteSecurityObjectLoader());
    if (!key) {
      std::fprintf(stderr, "no key from the key server: %s\n", key.error().Message().c_str());
      return 1;
    }
    cert.PrivateKey = *key;
    cert.KeyMayWait = true;
  } else {
    auto key = fg::httpclient::PemPrivateKey(fg::testing::ReadFile(argv[4]));
    if (!key) return 1;
    cert.PrivateKey = *key;
  }
  mq::ClientCertFingerprints certs{{"dev-a", {argv[5]}}, {"dev-b", {argv[6]}}};
  for (int i = 0; i < kIdle; ++i) certs["idle-" + std::to_string(i)] = {argv[5]};
  for (int i = 0; i < kPairs; ++i) {
    certs[pubId(i)] = {argv[5]};
    certs[subId(i)] = {argv[6]};
  }
  auto registry = std::make_shared<mq::testing::TestRegistry>();
  auto queue = std::make_shared<mq::DeviceMessageQueue>(mq::kDeviceMessageQueueCapacity);
  auto translator = std::make_shared<mq::testing::TestTranslator>(registry, queue, false);
  auto l = mq::CreateListener(cert, listen);
  if (!l) return 1;
  auto s = mq::NewServer(std::move(*l), certs, mq::ServerDeps{translator, registry, queue, listen});
  if (!s) return 1;
  (*s)->Start();
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&usr1, &sig) != 0) continue;
    const auto d = (*s)->Drops();
    std::printf("drops %llu %llu %llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(d.DeviceQueueFull),
                static_cast<unsigned long long>(d.ConnectionQueueFull), static_cast<unsigned long long>(d.NotConnected),
                static_cast<unsigned long long>(d.ConnectionClosed), static_cast<unsigned long long>(d.Unencodable),
                static_cast<unsigned long long>(d.TooLarge), static_cast<unsigned long long>(d.QosRefused),
                static_cast<unsigned long long>(translator->unrouted.load()));
    std::fflush(stdout);
  }
}

// What our server process counted: its own drops by reason, and the messages the test
// translator found no registered device for.
struct Counted {
  mq::DropCounts server;
  uint64_t unrouted = 0;
  uint64_t Total() const { return server.Total() + unrouted; }
  // Field by field: this plus or minus o.
  Counted Combined(const Counted& o, bool plus) const {
    auto f = [plus](uint64_t x, uint64_t y) { return plus ? x + y : x - y; };
    Counted c;
    c.server.DeviceQueueFull = f(server.DeviceQueueFull, o.server.DeviceQueueFull);
    c.server.ConnectionQueueFull = f(server.ConnectionQueueFull, o.server.ConnectionQueueFull);
    c.server.NotConnected = f(server.NotConnected, o.server.NotConnected);
    c.server.ConnectionClosed = f(server.ConnectionClosed, o.server.ConnectionClosed);
    c.server.Unencodable = f(server.Unencodable, o.server.Unencodable);
    c.server.TooLarge = f(server.TooLarge, o.server.TooLarge);
    c.server.QosRefused = f(server.QosRefused, o.server.QosRefused);
    c.unrouted = f(unrouted, o.unrouted);
    return c;
  }
};
using ReadCounts = std::function<std::optional<Counted>()>;

// Asks our server process for its counts (SIGUSR1) and reads the line it prints.
std::optional<Counted> readCounts(fg::testing::ChildProgram& ours) {
  const size_t from = ours.Output().size();
  ours.Signal(SIGUSR1);
  auto at = ours.WaitForOutput("\ndrops ", 10s, from ? from - 1 : 0);
  if (!at) return std::nullopt;
  ++*at;
  auto end = ours.WaitForOutput("\n", 10s, *at);
  if (!end) return std::nullopt;
  const std::string line = ours.Output().substr(*at, *end - *at);
  unsigned long long v[8];
  if (std::sscanf(line.c_str(), "drops %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &v[7]) != 8)
    return std::nullopt;
  Counted c;
  c.server = mq::DropCounts{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  c.unrouted = v[7];
  return c;
}

struct Figures {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
  int lost = 0;
  std::optional<Counted> counted;  // what our server counted in the run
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

// Reads up to count messages, each stamped with its send time in its first 8 bytes, until one
// does not come; for each, f(arrival time, latency in microseconds).
void readStamped(RawClient& sub, int count, const std::function<void(Clock::time_point, double)>& f) {
  for (int i = 0; i < count; ++i) {
    auto p = sub.Read();
    if (!p) break;
    auto& body = std::get<fg::mqtt::Publish>(*p).payload;
    int64_t sent;
    std::memcpy(&sent, body.data(), sizeof sent);
    const auto at = Clock::now();
    f(at, std::chrono::duration<double, std::micro>(at.time_since_epoch() - Clock::duration(sent)).count());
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
    readStamped(sub, count, [&](Clock::time_point at, double us) {
      last = at;
      lat.push_back(us);
      received.fetch_add(1, std::memory_order_release);
    });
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
                 size_t payload, int window, int perPair, const ReadCounts& counts = {}) {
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
  // After the warm-up: what the run drops is the difference.
  std::optional<Counted> before = counts ? counts() : std::nullopt;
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
  // Every subscriber has its last message or a second of silence: nothing is on its way any more.
  if (before) {
    if (auto after = counts()) f.counted = after->Combined(*before, false);
  }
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

// New devices shaking hands in a loop, one at a time, until stopped.
class HandshakeLoop {
 public:
  HandshakeLoop(uint16_t port, const fg::fakes::CertFiles& c) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(ctx_, c.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, c.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::jthread([this, port](std::stop_token st) {
      while (!st.stop_requested()) {
        auto fd = fg::testing::DialLoopback(port);
        fg::testing::SetSocketTimeouts(fd.Get(), 20s);  // outlasts a held key operation
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd.Get());
        if (SSL_connect(ssl) == 1) ++done;
        SSL_free(ssl);
      }
    });
  }
  ~HandshakeLoop() {
    thread_.request_stop();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::atomic<int> done{0};

 private:
  SSL_CTX* ctx_;
  std::jthread thread_;
};

struct GapFigures {
  double p50us = 0, p99us = 0, maxus = 0, maxGapMs = 0;
  int sent = 0, received = 0, handshakes = 0;
};

// dev-a sends to dev-b every millisecond for span while `loops` handshake loops run; with a
// hold, the key server holds each key operation that long, and the stream starts once it holds
// one.
GapFigures runBesideHandshakes(uint16_t port, const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b,
                               int loops, fg::keyserver::testing::StallingKeyHandler& keys,
                               std::optional<std::chrono::milliseconds> hold, std::chrono::milliseconds span) {
  RawClient pub(port, a.cert, a.key), sub(port, b.cert, b.key);
  if (pub.Connect("dev-a").returnCode != 0 || sub.Connect("dev-b").returnCode != 0) {
    std::fprintf(stderr, "connect failed on port %u\n", port);
    std::exit(1);
  }
  warmUp(pub, sub, "to/dev-b", 64);
  fg::testing::SetSocketTimeouts(sub.Fd(), 10s);
  keys.Delay(hold);
  std::vector<std::unique_ptr<HandshakeLoop>> hs;
  for (int i = 0; i < loops; ++i) hs.push_back(std::make_unique<HandshakeLoop>(port, a));
  if (hold && !keys.WaitHeld(1)) std::fprintf(stderr, "no handshake reached the key server\n");
  const int count = static_cast<int>(span / 1ms);
  std::vector<double> lat;
  std::vector<Clock::time_point> arrivals;
  lat.reserve(count);
  arrivals.reserve(count);
  std::thread reader([&] {
    readStamped(sub, count, [&](Clock::time_point at, double us) {
      arrivals.push_back(at);
      lat.push_back(us);
    });
  });
  fg::mqtt::Publish m{false, 0, false, "to/dev-b/beside", 0, std::string(64, 'x')};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * 1ms);
    int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(m.payload.data(), &now, sizeof now);
    pub.Send(m);
  }
  reader.join();
  GapFigures f;
  f.sent = count;
  f.received = static_cast<int>(lat.size());
  for (auto& h : hs) f.handshakes += h->done.load();
  for (size_t i = 1; i < arrivals.size(); ++i)
    f.maxGapMs = std::max(f.maxGapMs, std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[lat.size() * 99 / 100];
    f.maxus = lat.back();
  }
  keys.Delay(std::nullopt);  // the loops' last handshakes end at once
  return f;
}

constexpr int kFlood = 3000;
constexpr auto kFloodConnectLimit = 30s;

struct FloodFigures {
  // First attempt to CONNACK of a new device, trying again at once after each failure, once a
  // third of the flood is open and while the rest opens, then with the whole flood held;
  // nothing: not within kFloodConnectLimit.
  std::optional<double> whileOpeningMs, heldMs;
  double openMs = 0;        // to open the whole flood
  double rssMiB = 0;        // the server's, flood held and the device in
  size_t ended = 0;         // flood connections the server closed by then
  bool pairServed = false;  // a pair connected before the flood still exchanges messages
};

std::optional<double> newDeviceMs(uint16_t port, const fg::fakes::CertFiles& c) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kFloodConnectLimit) {
    RawClient d(port, c.cert, c.key);
    if (d.HandshakeOk() && d.Connect("idle-0").returnCode == 0)
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  return std::nullopt;
}

// A pair connected before the flood (no keep-alive: the flood may take the broker a while), the
// flood, and a new device ("idle-0" with dev-a's certificate) during it.
FloodFigures runFlood(uint16_t port, pid_t pid, bool subscribe, mq::testing::FloodKind kind,
                      const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b) {
  RawClient pub(port, a.cert, a.key), sub(port, b.cert, b.key);
  if (pub.Connect("dev-a", "MQTT", 4, 0).returnCode != 0 || sub.Connect("dev-b", "MQTT", 4, 0).returnCode != 0) {
    std::fprintf(stderr, "connect failed on port %u\n", port);
    std::exit(1);
  }
  if (subscribe) {
    sub.Send(fg::mqtt::Subscribe{1, {{"to/dev-b/#", 0}}});
    (void)sub.Read();
  }
  warmUp(pub, sub, "to/dev-b", 64);
  FloodFigures f;
  std::atomic<int> opened{0};
  std::optional<mq::testing::Flood> flood;
  const auto t0 = Clock::now();
  std::thread opener([&] {
    flood.emplace(port, kind, kFlood, 30, &opened);
    f.openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  while (opened.load(std::memory_order_acquire) < kFlood / 3) std::this_thread::sleep_for(1ms);
  f.whileOpeningMs = newDeviceMs(port, a);
  opener.join();
  f.heldMs = newDeviceMs(port, a);
  f.rssMiB = static_cast<double>(rssKiB(pid)) / 1024;
  f.ended = flood->Ended();
  pub.Send(fg::mqtt::Publish{false, 0, false, "to/dev-b/flood", 0, "during the flood"});
  auto p = sub.Read();
  f.pairServed = p && std::holds_alternative<fg::mqtt::Publish>(*p);
  return f;
}

// The broker for the flood rows: the TLS set-up of the others (the test CA, the server's
// certificate, a client certificate required, its CN the user name), without their
// dynamic-security plugin (every client may do everything) and logging only errors, as a
// broker in service would.
std::unique_ptr<fg::testing::ChildProgram> startQuietBroker(const std::string& dir, const fg::fakes::TestCa& ca,
                                                            const fg::fakes::CertFiles& serverCert, uint16_t& port) {
  port = fg::testing::FreePort();
  const std::string conf = dir + "/quiet-mosquitto.conf";
  fg::testing::WriteFile(conf, "per_listener_settings false\nuser root\npersistence false\nallow_anonymous true\n"
                               "log_dest stderr\nlog_type error\nlistener " + std::to_string(port) +
                               " 127.0.0.1\ncafile " + ca.CaFile() + "\ncertfile " + serverCert.cert +
                               "\nkeyfile " + serverCert.key +
                               "\nrequire_certificate true\nuse_identity_as_username true\n");
  auto broker = std::make_unique<fg::testing::ChildProgram>(std::vector<std::string>{"mosquitto", "-c", conf});
  if (!fg::testing::WaitUntil([&] { return broker->Exited() || fg::testing::Listening(port); }, 20s) ||
      broker->Exited()) {
    std::fprintf(stderr, "mosquitto did not start: %s\n", broker->Output().c_str());
    std::exit(1);
  }
  return broker;
}

// The flood rows: each kind, our server and the broker in turn for the rounds; medians, a
// device that never got in counted as the limit, and the range of the connect times.
int floodRows(uint16_t ourPort, pid_t ourPid, uint16_t brokerPort, pid_t brokerPid, const fg::fakes::CertFiles& a,
              const fg::fakes::CertFiles& b, int rounds) {
  using mq::testing::FloodKind;
  std::printf("\na new device during a flood of %d connections that never connect (%d rounds in turn, medians)\n",
              kFlood, rounds);
  std::printf("idle RSS before the floods: ours %.1f MiB, mosquitto %.1f MiB\n", rssKiB(ourPid) / 1024.0,
              rssKiB(brokerPid) / 1024.0);
  std::printf("%-10s %-23s %20s %20s %9s %7s %9s %5s\n", "server", "flood", "connect ms, opening",
              "connect ms, held", "open ms", "closed", "RSS MiB", "pair");
  for (FloodKind kind : {FloodKind::PlainTcp, FloodKind::StalledTls}) {
    std::vector<FloodFigures> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(runFlood(ourPort, ourPid, false, kind, a, b));
      std::this_thread::sleep_for(1s);  // the flood's connections gone from both ends
      theirs.push_back(runFlood(brokerPort, brokerPid, true, kind, a, b));
      std::this_thread::sleep_for(1s);
    }
    auto row = [&](const char* server, const std::vector<FloodFigures>& runs) {
      auto median = [&runs](auto field) {
        std::vector<double> v;
        for (const auto& f : runs) v.push_back(field(f));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      // "median (min-max)"; "never" where no attempt got in within the limit.
      auto connect = [&](std::optional<double> FloodFigures::*field) {
        const double limit = std::chrono::duration<double, std::milli>(kFloodConnectLimit).count();
        double lo = limit, hi = 0;
        int in = 0;
        for (const auto& f : runs) {
          if (!(f.*field)) continue;
          ++in;
          lo = std::min(lo, *(f.*field));
          hi = std::max(hi, *(f.*field));
        }
        if (in == 0) return std::string("never");
        const double m = median([&](const FloodFigures& f) { return (f.*field).value_or(limit); });
        return fmt::format("{:.0f} ({:.0f}-{:.0f})", m, lo, hi);
      };
      int served = 0;
      for (const auto& f : runs) served += f.pairServed ? 1 : 0;
      std::printf("%-10s %-23s %20s %20s %9.0f %7.0f %9.1f %3d/%zu\n", server, mq::testing::FloodName(kind),
                  connect(&FloodFigures::whileOpeningMs).c_str(), connect(&FloodFigures::heldMs).c_str(),
                  median([](const FloodFigures& f) { return f.openMs; }),
                  median([](const FloodFigures& f) { return double(f.ended); }),
                  median([](const FloodFigures& f) { return f.rssMiB; }), served, runs.size());
    };
    row("ours", ours);
    row("mosquitto", theirs);
  }
  return 0;
}

// Our server in a process of its own on a free port: mode "--serve" (its key from the file) or
// "--serve-remote" (the key server's).
std::unique_ptr<fg::testing::ChildProgram> startOurs(const char* mode, const fg::fakes::CertFiles& serverCert,
                                                     const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b,
                                                     uint16_t& port) {
  port = fg::testing::FreePort();
  auto fingerprint = [](const std::string& cert) { return mq::testing::lower(fg::fakes::CertFingerprint(cert)); };
  auto ours = std::make_unique<fg::testing::ChildProgram>(std::vector<std::string>{
      "/proc/self/exe", mode, std::to_string(port), serverCert.cert, serverCert.key, fingerprint(a.cert),
      fingerprint(b.cert)});
  if (!ours->WaitForOutput("listening")) {
    std::fprintf(stderr, "our server did not start: %s\n", ours->Output().c_str());
    std::exit(1);
  }
  return ours;
}

// The rows of handshakes beside a routed pair, against a server of its own whose key the key
// server holds.
int handshakeRows(const fg::fakes::CertFiles& serverCert, const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b) {
  mq::testing::KeyServer keys(serverCert.key, serverCert.cert);
  uint16_t port = 0;
  auto ours = startOurs("--serve-remote", serverCert, a, b, port);
  constexpr auto kSpan = 6s;
  constexpr int kLoops = 4;
  std::printf("\nhandshakes beside a routed pair (key held by a key server), one 64 B message a millisecond for %lld s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSpan).count()));
  std::printf("%-44s %10s %10s %10s %10s %12s %10s\n", "beside", "handshakes", "p50 us", "p99 us", "max us",
              "max gap ms", "received");
  struct Row {
    const char* name;
    int loops;
    std::optional<std::chrono::milliseconds> hold;
  };
  const Row rows[] = {
      {"nothing", 0, std::nullopt},
      {"4 handshake loops, key server answering", kLoops, std::nullopt},
      {"4 handshake loops, each key operation held 5 s", kLoops, std::chrono::milliseconds(5000)},
  };
  for (const auto& r : rows) {
    auto f = runBesideHandshakes(port, a, b, r.loops, *keys.handler, r.hold, kSpan);
    std::printf("%-44s %10d %10.0f %10.0f %10.0f %12.1f %5d/%d\n", r.name, f.handshakes, f.p50us, f.p99us, f.maxus,
                f.maxGapMs, f.received, f.sent);
  }
  return 0;
}

// ---- a flood of TLS handshakes that reconnect at once --------------------------------------

constexpr int kReconnectAddresses = 100;
constexpr auto kReconnectConnectLimit = 30s;

// Connections from kReconnectAddresses loopback addresses of their own, each completing a TLS
// handshake with a client certificate, then reset and opened again at once: devices that lose
// their session as soon as it is made and retry without a pause. No session is resumed, so every
// handshake costs the server its full work. A few threads drive them all, non-blocking, on the
// CPUs given.
class ReconnectFlood {
 public:
  ReconnectFlood(uint16_t port, const fg::fakes::CertFiles& c, int connections, const std::vector<int>& cpus)
      : port_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_use_certificate_chain_file(ctx_, c.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, c.key.c_str(), SSL_FILETYPE_PEM);
    const int workers = std::max<int>(1, static_cast<int>(cpus.size()));
    for (int w = 0; w < workers; ++w) {
      const int first = connections * w / workers, count = connections * (w + 1) / workers - first;
      threads_.emplace_back([this, w, first, count, cpus](std::stop_token st) {
        if (!cpus.empty()) pinTo(0, cpus[static_cast<size_t>(w)]);
        run(st, first, count);
      });
    }
  }
  ~ReconnectFlood() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();  // joined
    SSL_CTX_free(ctx_);
  }
  ReconnectFlood(const ReconnectFlood&) = delete;
  ReconnectFlood& operator=(const ReconnectFlood&) = delete;

  uint64_t Handshakes() const { return handshakes_.load(std::memory_order_relaxed); }
  // Attempts that ended before their handshake did: refused, reset or closed by the server.
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }

  // The thread tid (0: the caller) kept to one CPU.
  static void pinTo(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::sched_setaffinity(tid, sizeof set, &set);
  }

 private:
  struct Conn {
    fg::commons::UniqueFd fd;
    SSL* ssl = nullptr;
    bool connecting = false;
  };

  void run(const std::stop_token& st, int first, int count) {
    const fg::commons::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    std::vector<Conn> conns(static_cast<size_t>(count));
    std::vector<size_t> retry;
    // Reset, not closed: nothing lingers, and the server sees the device gone at once.
    auto drop = [&](Conn& c) {
      if (c.ssl) SSL_free(c.ssl);
      c.ssl = nullptr;
      if (c.fd.Valid()) {
        const linger reset{1, 0};
        ::setsockopt(c.fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c.fd.Reset();  // also leaves the epoll set
      }
    };
    auto open = [&](size_t i) {
      Conn& c = conns[i];
      drop(c);
      c.fd = fg::commons::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(c.fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, mq::testing::FloodAddress((first + static_cast<int>(i)) % kReconnectAddresses).c_str(),
                  &from.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(c.fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          (::connect(c.fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        failed_.fetch_add(1, std::memory_order_relaxed);
        drop(c);
        retry.push_back(i);  // after the next wait, not in a tight loop
        return;
      }
      c.connecting = true;
      epoll_event ev{.events = EPOLLOUT, .data = {.u64 = i}};
      ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, c.fd.Get(), &ev);
    };
    auto step = [&](size_t i) {
      Conn& c = conns[i];
      if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(c.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          failed_.fetch_add(1, std::memory_order_relaxed);
          return open(i);
        }
        c.connecting = false;
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, c.fd.Get());
        SSL_set_connect_state(c.ssl);
      }
      const int r = SSL_do_handshake(c.ssl);
      if (r == 1) {
        handshakes_.fetch_add(1, std::memory_order_relaxed);
        return open(i);
      }
      const int e = SSL_get_error(c.ssl, r);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed_.fetch_add(1, std::memory_order_relaxed);
        return open(i);
      }
      epoll_event ev{.events = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT, .data = {.u64 = i}};
      ::epoll_ctl(ep.Get(), EPOLL_CTL_MOD, c.fd.Get(), &ev);
    };
    for (size_t i = 0; i < conns.size(); ++i) open(i);
    epoll_event events[256];
    while (!st.stop_requested()) {
      std::vector<size_t> again;
      again.swap(retry);
      const int n = ::epoll_wait(ep.Get(), events, 256, again.empty() ? 50 : 10);
      for (int k = 0; k < n; ++k) step(static_cast<size_t>(events[k].data.u64));
      for (size_t i : again) open(i);
    }
    for (auto& c : conns) drop(c);
  }

  uint16_t port_;
  SSL_CTX* ctx_;
  std::atomic<uint64_t> handshakes_{0}, failed_{0};
  std::vector<std::jthread> threads_;
};

// Every thread of the process kept to one CPU.
void pinProcess(pid_t pid, int cpu) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ReconnectFlood::pinTo(static_cast<pid_t>(std::stol(t.path().filename().string())), cpu);
}

struct NewDeviceFigures {
  std::optional<double> ms;  // first attempt to CONNACK; nothing: not within kReconnectConnectLimit
  int attempts = 0;
  // Attempts whose TCP connection took a second or more, or was never made: the kernel sent
  // their SYN again (after 1 s, 3 s, ...) because the listening socket's queue was full.
  int queued = 0;
};

// One attempt of a new device from 127.0.0.1 until the deadline: its TCP connection, TLS
// handshake and CONNECT, each waiting as long as the deadline leaves, as a device without time
// limits of its own. True when a CONNACK that accepts it came; queued as above.
bool newDeviceAttempt(uint16_t port, SSL_CTX* ctx, Clock::time_point deadline, bool& queued) {
  fg::commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  fg::testing::SetSocketTimeouts(fd.Get(), std::max<std::chrono::milliseconds>(left, 100ms));  // bounds the connect too
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto t0 = Clock::now();
  const bool connected = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  queued = !connected ? errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT : Clock::now() - t0 >= 1s;
  if (!connected) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.Get());
  bool in = false;
  if (SSL_connect(ssl) == 1) {
    fg::mqtt::Connect connect;
    connect.clientId = "idle-0";
    connect.keepAlive = 10;
    auto bytes = fg::mqtt::Encode(connect);
    unsigned char ack[4];
    int got = 0;
    if (bytes && SSL_write(ssl, bytes->data(), static_cast<int>(bytes->size())) == static_cast<int>(bytes->size())) {
      for (int r = 0; got < 4 && (r = SSL_read(ssl, ack + got, 4 - got)) > 0;) got += r;
    }
    in = got == 4 && ack[0] == 0x20 && ack[3] == 0;
  }
  ERR_clear_error();
  SSL_free(ssl);
  return in;
}

// A new device's way in: attempts one after the other, again at once after each failure, until
// kReconnectConnectLimit; each read of the last attempt may wait what was left when it began, so
// that attempt can end a little past the limit.
NewDeviceFigures newDeviceBeside(uint16_t port, const fg::fakes::CertFiles& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate_chain_file(ctx, c.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
  NewDeviceFigures f;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kReconnectConnectLimit) {
    ++f.attempts;
    bool queued = false;
    const bool in = newDeviceAttempt(port, ctx, t0 + kReconnectConnectLimit, queued);
    f.queued += queued ? 1 : 0;
    if (in) {
      f.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  SSL_CTX_free(ctx);
  return f;
}

struct ReconnectFigures {
  double handshakesPerSecond = 0;  // the flood's, over the measured span
  double failedPerSecond = 0;
  NewDeviceFigures device;
  double rssMiB = 0;
};

// The flood against the server for a moment to settle, then a new device's way in, the flood's
// handshakes counted from the settling's end to the later of the device's CONNACK and 5 s on.
ReconnectFigures runReconnectFlood(uint16_t port, pid_t pid, const fg::fakes::CertFiles& a, int connections,
                                   const std::vector<int>& floodCpus) {
  ReconnectFigures f;
  ReconnectFlood flood(port, a, connections, floodCpus);
  std::this_thread::sleep_for(2s);
  const uint64_t h0 = flood.Handshakes(), f0 = flood.Failed();
  const auto t0 = Clock::now();
  f.device = newDeviceBeside(port, a);
  std::this_thread::sleep_until(std::max(Clock::now(), t0 + 5s));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.handshakesPerSecond = static_cast<double>(flood.Handshakes() - h0) / seconds;
  f.failedPerSecond = static_cast<double>(flood.Failed() - f0) / seconds;
  f.rssMiB = static_cast<double>(rssKiB(pid)) / 1024;
  return f;
}

// The reconnect rows: with no flood (the floor), then for each flood size our server and the
// broker in turn for the rounds, each server kept to one CPU and the flood's threads to others.
int reconnectRows(uint16_t ourPort, pid_t ourPid, uint16_t brokerPort, pid_t brokerPid, const fg::fakes::CertFiles& a,
                  const std::vector<int>& sizes, int rounds) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server has closed is an answer here
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::vector<int> floodCpus;
  if (cpus.size() >= 2) {
    pinProcess(ourPid, cpus[0]);
    pinProcess(brokerPid, cpus[0]);
    cpu_set_t rest = allowed;
    CPU_CLR(cpus[0], &rest);
    (void)::sched_setaffinity(0, sizeof rest, &rest);  // this thread, the new device's
    floodCpus.assign(cpus.begin() + 1, cpus.begin() + std::min<size_t>(cpus.size(), 4));
  }
  std::printf("\na new device beside a flood of TLS handshakes that reconnect at once, from %d addresses (%d rounds "
              "in turn, medians); server on CPU %d, the flood's %zu threads on the next CPUs\n",
              kReconnectAddresses, rounds, cpus.empty() ? -1 : cpus[0], std::max<size_t>(1, floodCpus.size()));
  std::printf("%-10s %12s %14s %14s %22s %10s %12s %9s\n", "server", "connections", "handshakes/s", "failed/s",
              "new device ms", "attempts", "SYN again", "RSS MiB");
  struct Side {
    const char* name;
    uint16_t port;
    pid_t pid;
  };
  const Side sides[] = {{"ours", ourPort, ourPid}, {"mosquitto", brokerPort, brokerPid}};
  auto print = [](const char* name, int connections, std::vector<ReconnectFigures> runs) {
    auto median = [&runs](auto field) {
      std::vector<double> v;
      for (const auto& f : runs) v.push_back(field(f));
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double limit = std::chrono::duration<double, std::milli>(kReconnectConnectLimit).count();
    double lo = limit, hi = 0;
    int in = 0;
    for (const auto& f : runs) {
      if (!f.device.ms) continue;
      ++in;
      lo = std::min(lo, *f.device.ms);
      hi = std::max(hi, *f.device.ms);
    }
    const std::string device =
        in == 0 ? std::string("never")
                : fmt::format("{:.0f} ({:.0f}-{:.0f}){}",
                              median([&](const ReconnectFigures& f) { return f.device.ms.value_or(limit); }), lo, hi,
                              in < static_cast<int>(runs.size()) ? fmt::format(", {} never", runs.size() - in) : "");
    std::printf("%-10s %12d %14.0f %14.0f %22s %10.0f %12.0f %9.1f\n", name, connections,
                median([](const ReconnectFigures& f) { return f.handshakesPerSecond; }),
                median([](const ReconnectFigures& f) { return f.failedPerSecond; }), device.c_str(),
                median([](const ReconnectFigures& f) { return double(f.device.attempts); }),
                median([](const ReconnectFigures& f) { return double(f.device.queued); }),
                median([](const ReconnectFigures& f) { return f.rssMiB; }));
    std::fflush(stdout);
  };
  for (const auto& s : sides) {
    std::vector<ReconnectFigures> runs;
    for (int r = 0; r < rounds; ++r) {
      ReconnectFigures f;
      f.device = newDeviceBeside(s.port, a);
      f.rssMiB = static_cast<double>(rssKiB(s.pid)) / 1024;
      runs.push_back(f);
    }
    print(s.name, 0, runs);
  }
  for (int connections : sizes) {
    std::vector<ReconnectFigures> runs[2];
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < 2; ++i) {
        runs[i].push_back(runReconnectFlood(sides[i].port, sides[i].pid, a, connections, floodCpus));
        std::this_thread::sleep_for(1s);  // the flood's connections gone from both ends
      }
    }
    for (int i = 0; i < 2; ++i) print(sides[i].name, connections, runs[i]);
  }
  return 0;
}

// Fifty pairs with up to 8 in flight each, our server and the broker in turn for the rounds: one
// line of JSON, each side's medians of rate, p50 and p99 over the rounds and its drops in all.
int pairRows(uint16_t ourPort, uint16_t brokerPort, const fg::fakes::CertFiles& a, const fg::fakes::CertFiles& b,
             int perPair, int rounds, const ReadCounts& counts) {
  constexpr int kWindow = 8;
  std::vector<Figures> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(runPairs(ourPort, false, a, b, 64, kWindow, perPair, counts));
    theirs.push_back(runPairs(brokerPort, true, a, b, 64, kWindow, perPair));
  }
  auto median = [](std::vector<Figures> runs, double Figures::*field) {
    std::sort(runs.begin(), runs.end(), [field](const Figures& x, const Figures& y) { return x.*field < y.*field; });
    return runs[runs.size() / 2].*field;
  };
  auto side = [&](const char* name, const std::vector<Figures>& runs) {
    long lost = 0;
    Counted sum;
    bool counted = true;  // every run has the server's counts
    for (const auto& f : runs) {
      lost += f.lost;
      counted = counted && f.counted;
      if (f.counted) sum = sum.Combined(*f.counted, true);
    }
    std::printf(R"("%s":{"msgs_per_s":%.1f,"p50_us":%.1f,"p99_us":%.1f,"lost":%ld,"sent":%ld)", name,
                median(runs, &Figures::perSecond), median(runs, &Figures::p50us), median(runs, &Figures::p99us), lost,
                static_cast<long>(runs.size()) * kPairs * perPair);
    if (counted)
      std::printf(R"(,"counted":%llu,"device_queue_full":%llu,"connection_queue_full":%llu)",
                  static_cast<unsigned long long>(sum.Total()),
                  static_cast<unsigned long long>(sum.server.DeviceQueueFull),
                  static_cast<unsigned long long>(sum.server.ConnectionQueueFull));
    std::printf("}");
  };
  std::printf(R"({"pairs":%d,"in_flight_per_pair":%d,"payload":64,"per_pair":%d,"rounds":%d,)", kPairs, kWindow,
              perPair, rounds);
  side("ours", ours);
  std::printf(",");
  side("mosquitto", theirs);
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "--serve") == 0) return serve(argv, false);
  if (argc >= 7 && std::strcmp(argv[1], "--serve-remote") == 0) return serve(argv, true);
  int count = 50000, rounds = 3;
  bool onlyHandshakes = false, onlyPairs = false, onlyFlood = false, onlyReconnect = false;
  std::vector<int> reconnectSizes = {3000, 8000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      count = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--handshakes") {
      onlyHandshakes = true;
    } else if (arg == "--pairs") {
      onlyPairs = true;
    } else if (arg == "--flood") {
      onlyFlood = true;
    } else if (arg == "--reconnect-flood") {
      onlyReconnect = true;
    } else if (arg == "--connections" && i + 1 < argc) {
      reconnectSizes.clear();
      for (std::string_view list = argv[++i]; !list.empty();) {
        const auto comma = list.find(',');
        // Bounded: the flood's descriptors and the kernel's queues are the machine's.
        reconnectSizes.push_back(std::clamp(std::atoi(std::string(list.substr(0, comma)).c_str()), 1, 16000));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--count N] | --handshakes | --flood [--rounds R] | --pairs [--count N] [--rounds R]\n"
                   "       | --reconnect-flood [--rounds R] [--connections N,...]\n",
                   argv[0]);
      return 2;
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  fg::testing::TempDir dir("fg-devserver-bench");
  fg::fakes::TestCa ca(dir.path());
  auto serverCert = ca.Server("server", {});
  auto a = ca.Client("dev-a", "dev-a"), b = ca.Client("dev-b", "dev-b");
  if (onlyHandshakes) return handshakeRows(serverCert, a, b);
  // A core's device server has an RSA-2048 key, as the device certificate manager makes it: a
  // handshake's signature costs the server about ten times an EC key's.
  auto reconnect = [&](int r) {
    auto rsaCert = ca.Server("server-rsa", {}, fg::fakes::KeyAlg::Rsa);
    uint16_t port = 0, quietPort = 0;
    auto server = startOurs("--serve", rsaCert, a, b, port);
    auto quiet = startQuietBroker(dir.path(), ca, rsaCert, quietPort);
    return reconnectRows(port, server->Pid(), quietPort, quiet->Pid(), a, reconnectSizes, r);
  };
  if (onlyReconnect) return reconnect(rounds);

  uint16_t ourPort = 0;
  auto ours = startOurs("--serve", serverCert, a, b, ourPort);
  if (onlyFlood) {
    uint16_t quietPort = 0;
    auto quiet = startQuietBroker(dir.path(), ca, serverCert, quietPort);
    return floodRows(ourPort, ours->Pid(), quietPort, quiet->Pid(), a, b, rounds);
  }
  fg::fakes::BrokerOptions bo;
  bo.dir = dir / "broker";
  fg::testing::WriteFile(bo.dir + "/.keep", "");
  bo.caFile = ca.CaFile();
  bo.server = serverCert;
  bo.users = {"dev-a", "dev-b"};
  fg::fakes::MosquittoBroker broker(bo);
  const ReadCounts counts = [&ours] { return readCounts(*ours); };
  if (onlyPairs) return pairRows(ourPort, broker.Port(), a, b, std::max(1, count * 2 / kPairs), rounds, counts);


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
  std::printf("%-10s %-9s %-3s %14s %14s %12s %12s %8s %8s %10s\n", "server", "payload", "w", "msgs/s total", "ratio",
              "p50 us", "p99 us", "lost", "counted", "queue full");
  for (size_t payload : {size_t{64}, size_t{1024}}) {
    for (int window : {1, 8}) {
      auto ourP = runPairs(ourPort, false, a, b, payload, window, perPair, counts);
      auto mosP = runPairs(broker.Port(), true, a, b, payload, window, perPair);
      const std::string counted = ourP.counted ? std::to_string(ourP.counted->Total()) : "?";
      const std::string full = ourP.counted ? std::to_string(ourP.counted->server.QueueFull()) : "?";
      std::printf("%-10s %-9zu %-3d %14.0f %14.2f %12.0f %12.0f %8d %8s %10s\n", "ours", payload, window,
                  ourP.perSecond, ourP.perSecond / mosP.perSecond, ourP.p50us, ourP.p99us, ourP.lost, counted.c_str(),
                  full.c_str());
      std::printf("%-10s %-9zu %-3d %14.0f %14s %12.0f %12.0f %8d %8s %10s\n", "mosquitto", payload, window,
                  mosP.perSecond, "1.00", mosP.p50us, mosP.p99us, mosP.lost, "-", "-");
    }
  }
  std::printf("\n");
  double ourMem = idleKiBPerConnection(ourPort, ours->Pid(), a);
  double mosMem = idleKiBPerConnection(broker.Port(), broker.Pid(), a);
  std::printf("memory per idle connection (%d devices): ours %.1f KiB, mosquitto %.1f KiB (%.2fx)\n", kIdle, ourMem,
              mosMem, ourMem / mosMem);
  {
    uint16_t quietPort = 0;
    auto quiet = startQuietBroker(dir.path(), ca, serverCert, quietPort);
    floodRows(ourPort, ours->Pid(), quietPort, quiet->Pid(), a, b, 1);
  }
  reconnect(1);
  return handshakeRows(serverCert, a, b);
}
