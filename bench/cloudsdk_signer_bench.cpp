// The version-4 signer beside its floor, in one run: signing a request with a 1 MiB body in the
// header form (the body held in memory, as the SDK's request bodies are, and the same body
// streamed through the reader), and OpenSSL's SHA-256 of the same MiB plus the four HMACs that
// derive the signing key. The floor is what any signer of this scheme must compute; the rest is
// the canonical form, the string to sign and the headers.
//
//   build/bench/bench_cloudsdk_signer
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloudsdk/signer/signer.h"

namespace {

namespace signer = fg::cloudsdk::signer;
namespace credentials = fg::cloudsdk::credentials;

constexpr size_t kBody = 1 << 20;

const std::string& body() {
  static const std::string b = [] {
    std::string s(kBody, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kBody; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      s[i] = static_cast<char>(x);
    }
    return s;
  }();
  return b;
}

class Fixed final : public credentials::Provider {
 public:
  fg::Result<credentials::Value> Retrieve() override {
    return credentials::Value{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token", "bench"};
  }
  bool IsExpired() override { return false; }
};

signer::HttpRequest request() {
  signer::HttpRequest req;
  req.Method = "POST";
  req.URL = *fg::commons::ParseUrl("https://logs.zn-west-2.zanthcloud.com/");
  req.Headers["Content-Type"] = {"application/x-zth-json-1.1"};
  req.Headers["X-Zth-Target"] = {"Logs_20140328.PutLogEvents"};
  req.Headers["Content-Length"] = {std::to_string(kBody)};
  req.Headers["User-Agent"] = {"zanthkit/1.0"};
  return req;
}

// A body that only streams: the signer reads it through its buffer.
class Streamed final : public signer::ReadSeeker {
 public:
  explicit Streamed(std::string_view b) : inner_(b) {}
  fg::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }
  fg::Result<int64_t> Seek(int64_t off, Whence w) override { return inner_.Seek(off, w); }
  std::string TypeName() const override { return "*bench.Streamed"; }

 private:
  signer::BytesReader inner_;
};

template <class Body>
void SignOneMiB(benchmark::State& state) {
  const signer::Signer s = signer::NewSigner(std::make_shared<credentials::Credentials>(std::make_shared<Fixed>()));
  const auto when = std::chrono::system_clock::now();
  for (auto _ : state) {
    signer::HttpRequest req = request();
    Body b(body());
    auto out = s.Sign(req, &b, "logs", "zn-west-2", when);
    if (!out) throw std::runtime_error(out.error().Message());
    benchmark::DoNotOptimize(out->Signature);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
BENCHMARK_TEMPLATE(SignOneMiB, signer::BytesReader)->Name("BM_SignOneMiB")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(SignOneMiB, Streamed)->Name("BM_SignOneMiBStreamed")->Unit(benchmark::kMicrosecond);

void hmac(const unsigned char* key, size_t keyLen, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, int(keyLen), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
}

// The floor: SHA-256 of the body and the key derivation, with OpenSSL directly.
void BM_FloorSha256AndKeyHmacs(benchmark::State& state) {
  const std::string secret = "ZANTH4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned char k[4][32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(body().data(), body().size(), digest, &len, EVP_sha256(), nullptr);
    hmac(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), "20231114", k[0]);
    hmac(k[0], 32, "zn-west-2", k[1]);
    hmac(k[1], 32, "logs", k[2]);
    hmac(k[2], 32, "zanth4_request", k[3]);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(k);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
BENCHMARK(BM_FloorSha256AndKeyHmacs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
