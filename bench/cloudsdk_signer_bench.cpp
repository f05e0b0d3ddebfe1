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

namespace body = fg::cloudsdk::body;
namespace signer = fg::cloudsdk::signer;
namespace credentials = fg::cloudsdk::credentials;

constexpr size_t kBody = 1 << 20;

const std::string& payload() {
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
    return credentials::Value{"ZKIDFGTEST00000001", "fgTestSecret/9xQ2+kLm7vW3nR8tY4pZ0aBc5Key", "session-token", "bench"};
  }
  bool IsExpired() override { return false; }
};

fg::cloudsdk::request::HTTPRequest request() {
  fg::cloudsdk::request::HTTPRequest req;
  req.Method = "POST";
  req.URL = *fg::cloudsdk::request::ParseURL("https://logs.zn-west-2.zanthcloud.com/");
  req.Header.Set("Content-Type", "application/x-zth-json-1.1");
  req.Header.Set("X-Zth-Target", "Logs_20140328.PutLogEvents");
  req.Header.Set("Content-Length", std::to_string(kBody));
  req.Header.Set("User-Agent", "zanthkit/1.0");
  return req;
}

// A body that only streams: the signer reads it through its buffer.
class Streamed final : public body::Reader {
 public:
  explicit Streamed(std::shared_ptr<body::BytesReader> b) : inner_(std::move(b)) {}
  fg::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  bool CanSeek() const override { return true; }
  fg::Result<int64_t> Seek(int64_t off, body::Whence w) override { return inner_->Seek(off, w); }

 private:
  std::shared_ptr<body::BytesReader> inner_;
};

void SignOneMiB(benchmark::State& state, bool streamed) {
  const signer::Signer s = signer::NewSigner(std::make_shared<credentials::Credentials>(std::make_shared<Fixed>()));
  const auto when = std::chrono::system_clock::now();
  auto bytes = body::NewBytesReader(payload());
  std::shared_ptr<body::Reader> b = bytes;
  if (streamed) b = std::make_shared<Streamed>(bytes);
  for (auto _ : state) {
    auto req = request();
    auto out = s.Sign(req, b, "logs", "zn-west-2", when);
    if (!out) throw std::runtime_error(out.error().Message());
    benchmark::DoNotOptimize(out->Signature);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
BENCHMARK_CAPTURE(SignOneMiB, InMemory, false)->Name("BM_SignOneMiB")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SignOneMiB, Streamed, true)->Name("BM_SignOneMiBStreamed")->Unit(benchmark::kMicrosecond);

void hmac(const unsigned char* key, size_t keyLen, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, int(keyLen), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
}

// The floor: SHA-256 of the body and the key derivation, with OpenSSL directly.
void BM_FloorSha256AndKeyHmacs(benchmark::State& state) {
  const std::string secret = "ZANTH4fgTestSecret/9xQ2+kLm7vW3nR8tY4pZ0aBc5Key";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned char k[4][32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(payload().data(), payload().size(), digest, &len, EVP_sha256(), nullptr);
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
