// Publishes per second through the cloud MQTT client to a local mosquitto broker over TLS with
// client certificates, beside mosquitto_pub sending the same messages on the same kind of
// connection (fed N lines with -l), and the client's memory with 1,000 subscriptions.
//
//   build/bench/bench_mqtt_client --benchmark_min_time=1
//
// Library/Pipelined: N publishes issued back to back, then every token waited for (QoS 1: all
// in flight at once). Device/Sequential: IDevice::Publish, one acknowledged publish after the
// other, as the cloud spooler sends. MosquittoPub: mosquitto_pub -l over N lines; its start, TLS
// handshake and CONNECT are taken out by subtracting a run with one line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commons/file.h"
#include "httpclient/httpclient.h"
#include "cloudmqtt/client.h"
#include "cloudmqtt/connection/connection.h"
#include "proxy/proxy.h"
#include "proxy/testpeers.h"
#include "support/waiting.h"

namespace {

using namespace fg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 10000;
const std::string kPayload(100, 'm');

// A quiet broker (no packet log, no ACL) with the test PKI's TLS listener.
struct Broker {
  testpeers::Pki pki;
  testing::TempDir dir{"fg-bench-mqtt"};
  int port = testing::FreePort();
  std::unique_ptr<testpeers::Process> proc;
  std::shared_ptr<const httpclient::TlsConfig> tls;

  Broker() {
    testpeers::WriteFile(dir / "mosquitto.conf",
                         fmt::format("per_listener_settings false\nallow_anonymous false\npersistence false\nuser root\n"
                                     "log_type none\nlistener {} 127.0.0.1\ncafile {}\ncertfile {}\nkeyfile {}\n"
                                     "require_certificate true\nuse_identity_as_username true\n",
                                     port, pki.caCert, pki.serverCert, pki.serverKey));
    proc = std::make_unique<testpeers::Process>(std::vector<std::string>{"mosquitto", "-c", dir / "mosquitto.conf"});
    if (!testing::WaitUntil([&] { return testing::Listening(port); }, 10s)) throw std::runtime_error("mosquitto");
    httpclient::TlsOptions o;
    o.caFile = pki.caCert;
    o.certFile = pki.clientCert;
    o.key = *httpclient::PemPrivateKey(*commons::ReadFile(pki.clientKey));
    tls = *httpclient::NewTlsConfig(o);
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += kPayload + "\n";
    testpeers::WriteFile(dir / "lines", lines);
    testpeers::WriteFile(dir / "one", kPayload + "\n");
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

Broker& broker() {
  static Broker* b = new Broker();
  return *b;
}

std::shared_ptr<cloudmqtt::connection::Client> library() {
  cloudmqtt::connection::ClientOptions o;
  o.broker = "tcps://" + broker().address();
  o.tls = broker().tls;
  o.clientId = "fg-bench-lib";
  o.dialer = proxy::Direct();
  auto c = cloudmqtt::connection::NewClient(o);
  auto t = (*c)->Connect();
  t->Wait();
  if (t->Err()) throw std::runtime_error(t->Err()->Message());
  return *c;
}

std::shared_ptr<cloudmqtt::IDevice> device(const std::string& id) {
  auto in = std::make_shared<cloudmqtt::ConnectionInput>();
  in->TlsConfig = broker().tls;
  in->ClientId = id;
  in->Endpoint = broker().address();
  auto c = cloudmqtt::NewDeviceClient(in);
  if (!c || !(*c)->Connect()) throw std::runtime_error("connect");
  return *c;
}

void LibraryPipelined(benchmark::State& state) {
  const uint8_t qos = static_cast<uint8_t>(state.range(0));
  auto c = library();
  std::vector<cloudmqtt::connection::TokenPtr> tokens;
  tokens.reserve(kLines);
  for (auto _ : state) {
    tokens.clear();
    for (int i = 0; i < kLines; ++i) tokens.push_back(c->Publish("fg/bench", qos, false, kPayload));
    for (auto& t : tokens) {
      t->Wait();
      if (t->Err()) state.SkipWithError(t->Err()->Message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(LibraryPipelined)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void DeviceSequential(benchmark::State& state) {
  const uint8_t qos = static_cast<uint8_t>(state.range(0));
  auto c = device("fg-bench-device");
  for (auto _ : state)
    if (!c->Publish("fg/bench", kPayload, qos)) state.SkipWithError("publish");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeviceSequential)->Arg(0)->Arg(1)->UseRealTime();

double runPub(int qos, const std::string& file) {
  auto start = Clock::now();
  testpeers::Run({"sh", "-c",
                  fmt::format("mosquitto_pub -h 127.0.0.1 -p {} --cafile {} --cert {} --key {} -i fg-bench-pub -q {} "
                              "-t fg/bench -l < {}",
                              broker().port, broker().pki.caCert, broker().pki.clientCert, broker().pki.clientKey, qos,
                              file)});
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void MosquittoPub(benchmark::State& state) {
  const int qos = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double one = runPub(qos, broker().dir / "one");
    double all = runPub(qos, broker().dir / "lines");
    state.SetIterationTime(std::max(all - one, 1e-6));
  }
  state.SetItemsProcessed(state.iterations() * (kLines - 1));
}
BENCHMARK(MosquittoPub)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

long rssKib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The process's resident memory before the client, after its connection, and after 1,000
// acknowledged subscriptions.
void Subscriptions1000(benchmark::State& state) {
  for (auto _ : state) {
    long before = rssKib();
    auto c = device("fg-bench-subs");
    long connected = rssKib();
    for (int i = 0; i < 1000; ++i)
      if (!c->Subscribe(fmt::format("fg/sub/{}/+/state", i), 1,
                        [](std::string_view, std::string_view) { return Status(); }))
        state.SkipWithError("subscribe");
    long subscribed = rssKib();
    state.counters["connection_kib"] = static_cast<double>(connected - before);
    state.counters["subscriptions_kib"] = static_cast<double>(subscribed - connected);
  }
}
BENCHMARK(Subscriptions1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
