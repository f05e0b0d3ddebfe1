// Decoding a token-service reply (an AssumeRole result with credentials, the assumed role and the
// reply's metadata, namespaced as the service sends it) into its output shape, beside expat
// parsing the same bytes with handlers that only look at each token. Ours is that same parse plus
// the tree and the walk of the shape's descriptors (texts, the timestamp, the nested records).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "cloudsdk/protocol/xmlutil.h"
#include "cloudsdk/tokenservice/shapes.h"

namespace {

using fg::cloudsdk::tokenservice::AssumeRoleOutput;

const std::string& reply() {
  static const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<AssumeRoleResponse xmlns=\"https://tokens.stand-in.test/doc/2011-06-15/\">\n"
      "  <AssumeRoleResult>\n"
      "    <SourceIdentity>edge-device-17</SourceIdentity>\n"
      "    <AssumedRoleUser>\n"
      "      <Zrn>zrn:zanth:tokenvend::150987654321:assumed-role/fg-log-upload/edge-session-1765841460</Zrn>\n"
      "      <AssumedRoleId>AROA3XFRBF535PLBIFPI4:edge-session-1765841460</AssumedRoleId>\n"
      "    </AssumedRoleUser>\n"
      "    <Credentials>\n"
      "      <AccessKeyId>ASIAJEXAMPLEXEG2JICEA</AccessKeyId>\n"
      "      <SecretAccessKey>9drTJvcXLB89EXAMPLELB8923FB892xMFI</SecretAccessKey>\n"
      "      <SessionToken>IQoJb3JpZ2luX2VjEJn//////////wEaCWV1LW5vcnRoLTEiRzBFAiEA3u5rZ2bY4mV7q"
      "Q9hJ0z2eW1tq2V7cXb3F0dE9WsF2kPAiAxk9Jx2f0m8L8dFq3rN1YtT0yWzVq0J5v3cKZ0Gq2o0CqMCCLL//////////"
      "ARAAGgwxMjM0NTY3ODkwMTIiDJt6x2mX0JZQ3XKvGirsAa1m2oN0xk9c8Gq2bEq7q0Vw0K9v1mYdJc5E3k2Zr3HtA9q"
      "Fw8yU1m7cN5oP2vQ0rT6sX9uY3wZ4aB7cD1eF2gH3iJ4kL5mN6oP7qR8sT9uV0wX1yZ2aB3cD4eF5gH6iJ7kL8mN9oP0"
      "qR1sT2uV3wX4yZ5aB6cD7eF8gH9iJ0kL1mN2oP3qR4sT5uV6wX7yZ8aB9cD0eF1gH2iJ3kL4mN5oP6qR7sT8uV9wX==</SessionToken>\n"
      "      <Expiration>2026-12-16T03:31:00Z</Expiration>\n"
      "    </Credentials>\n"
      "    <PackedPolicySize>6</PackedPolicySize>\n"
      "  </AssumeRoleResult>\n"
      "  <ResponseMetadata>\n"
      "    <RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>\n"
      "  </ResponseMetadata>\n"
      "</AssumeRoleResponse>\n";
  return body;
}

void BM_TokenServiceDecodeAssumeRoleReply(benchmark::State& state) {
  const std::string& body = reply();
  for (auto _ : state) {
    AssumeRoleOutput out;
    auto st = fg::cloudsdk::protocol::UnmarshalXML(AssumeRoleOutput::Shape(), &out, body, "AssumeRoleResult");
    if (!st || !out.Credentials || !out.Credentials->Expiration) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_TokenServiceDecodeAssumeRoleReply);

struct Counts {
  long starts = 0;
  long ends = 0;
  long text = 0;
};

void BM_ExpatParseAssumeRoleReply(benchmark::State& state) {
  const std::string& body = reply();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreateNS(nullptr, '\x1f');
    Counts c;
    XML_SetUserData(p, &c);
    XML_SetElementHandler(
        p, [](void* ud, const XML_Char*, const XML_Char**) { ++static_cast<Counts*>(ud)->starts; },
        [](void* ud, const XML_Char*) { ++static_cast<Counts*>(ud)->ends; });
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char*, int len) { static_cast<Counts*>(ud)->text += len; });
    if (XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK) {
      XML_ParserFree(p);
      state.SkipWithError("parse failed");
      return;
    }
    XML_ParserFree(p);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_ExpatParseAssumeRoleReply);

}  // namespace

BENCHMARK_MAIN();
