// Signatures per second with the core's RSA-2048 key: from a PEM file, on a SoftHSM2 token, and
// through the remote-crypto route as a system function asks for them (one HTTP request per
// signature on a kept-alive loopback connection). bench/keys-vs-openssl prints these beside
// "openssl speed rsa2048" of the same machine.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ipc/http_server.h"
#include "keyserver/principal.h"
#include "keyserver/loader.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remoteserver/server.h"
#include "support/temp_dir.h"

namespace {

using namespace fg;

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A key server over an RSA-2048 key made once for the run, and, when softhsm2 is installed, the
// same kind of key on a token of its own.
struct Keys {
  testing::TempDir dir{"fg-bench-keys"};
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> loader = keyserver::NewSecurityObjectLoader();
  bool token = false;

  Keys() {
    const std::string d = dir.path();
    sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 -keyout core.key"
                   " -out core.crt 2>/dev/null");
    std::string p11;
    if (std::filesystem::exists("/usr/lib/softhsm/libsofthsm2.so") && std::system("command -v softhsm2-util >/dev/null") == 0) {
      sh("mkdir -p " + d + "/tokens && printf 'directories.tokendir = " + d + "/tokens\\nobjectstore.backend = file\\n' > " + d +
         "/softhsm2.conf");
      ::setenv("SOFTHSM2_CONF", (d + "/softhsm2.conf").c_str(), 1);
      sh("cd " + d + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out t.key 2>/dev/null &&"
                     " softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null &&"
                     " softhsm2-util --import t.key --token bench --label tokenkey --id 01 --pin 1234 >/dev/null");
      p11 = R"("PKCS11":{"P11Provider":"/usr/lib/softhsm/libsofthsm2.so","SlotLabel":"bench","SlotUserPin":"1234"},)";
      token = true;
    }
    auto c = keyserver::ConfigureFromNewSchema(fmt::format(
        R"({{"crypto":{{"caPath":"file://core.crt",{}"principals":{{"IvrelCertificate":{{"privateKeyPath":"file://core.key","certificatePath":"file://core.crt"}},)"
        R"("Secretkeep":{{"privateKeyPath":"{}"}}}}}}}})",
        p11, token ? "pkcs11:object=tokenkey" : "file://core.key"));
    if (!c || !loader->SetConfiguration(d, *c)) throw std::runtime_error("key server configuration");
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

std::string digest() {
  std::string d(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>("message"), 7, reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

void signWith(benchmark::State& state, const std::string& uri) {
  auto key = keys().loader->LoadKey(uri);
  if (!key) {
    state.SkipWithError(key.error().Message().c_str());
    return;
  }
  const std::string d = digest();
  for (auto _ : state) {
    auto sig = (*key)->Sign(d, {keyserver::kHashSHA256});
    if (!sig) state.SkipWithError(sig.error().Message().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SignPemRsa2048(benchmark::State& state) { signWith(state, "file://" + keys().dir.path() + "/core.key"); }
BENCHMARK(BM_SignPemRsa2048)->UseRealTime();

void BM_SignSoftHsmRsa2048(benchmark::State& state) {
  if (!keys().token) {
    state.SkipWithError("softhsm2 is not installed");
    return;
  }
  signWith(state, "pkcs11:object=tokenkey");
}
BENCHMARK(BM_SignSoftHsmRsa2048)->UseRealTime();

// The key server's handler on the daemon's HTTP server; the client as Sysparts uses it. The
// route's authorisation is left out: it is a token lookup.
void BM_SignRemoteRsa2048(benchmark::State& state) {
  ipc::HttpServer server(keyserver::remote::NewRemoteCryptoHandler(keys().loader));
  if (!server.Listen("127.0.0.1", 0)) {
    state.SkipWithError("listen");
    return;
  }
  std::jthread serving([&] { (void)server.Serve(); });
  keyserver::remote::OpaqueKeyProviderOverHTTP provider(fmt::format("127.0.0.1:{}", server.Port()), "");
  const std::string d = digest();
  for (auto _ : state) {
    auto sig = provider.SignUsing("IvrelCertificate", d, {keyserver::kHashSHA256});
    if (!sig) state.SkipWithError(sig.error().Message().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  server.Shutdown();
}
BENCHMARK(BM_SignRemoteRsa2048)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
