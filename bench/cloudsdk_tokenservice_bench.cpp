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

// Both benchmarks read this one string, so their byte rates compare directly. It is built on the
// first call and kept until the program ends, so the returned reference stays valid.
const std::string& reply() {
  static const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<AssumeRoleResponse xmlns=\"https://tokens.stand-in.test/doc/2011-06-15/\">\n"
      "  <AssumeRoleResult>\n"
      "    <SourceIdentity>edge-device-17</SourceIdentity>\n"
      "    <AssumedRoleUser>\n"
      "      <Zrn>zrn:zanth:tokenvend::150987654321:assumed-role/fg-log-upload/edge-session-1765841460</Zrn>\n"
      "      <AssumedRoleId>FGROLEBENCHSTANDIN001:edge-session-1765841460</AssumedRoleId>\n"
      "    </AssumedRoleUser>\n"
      "    <Credentials>\n"
      "      <AccessKeyId>FGKEYBENCHSTANDIN0001</AccessKeyId>\n"
      "      <SecretAccessKey>bench-secret-of-the-stand-in-00001</SecretAccessKey>\n"
      "      <SessionToken>12etZuJJYfvoStHHxjfwHg6D3j9VHWoe0rdXto/38XbTxCIQNt13lGe3JJDHAnZRDEeS6"
      "oiGj4Oin8q44niD4NmoV7PwgAPLUyXTtQFbt9TWPKt5s2szsMeigi5JVRWljNhJTVUrUxhby0TSOMJ++jlVx5JD9Xxn7"
      "Wg9a36Cj7DGN+v/Hi77koR0OMRCeEBm0cIACPGlHLUQ+XlLsb9ezLxFY/4FxZ3Rh9XskLAlWd8q7JFqU49Ul84Ck/qO"
      "YsKORX/lsTeFHbykYl4Kf35+H6zcrXSh6GkFuNIu02xpr6B0/4h1z+eDw7ZjgyOJOOz7uLbJUF6rhrn7TwT3abZ/yBrd"
      "09pdMXn3DNSGyOlUBx96RFlbCB39mAFQuKb+eiGE8PYVdIrPvNNhQu1vrBRnhlDnibaGdW6Cs8JjNZRtF15VT3c2v==</SessionToken>\n"
      "      <Expiration>2026-12-16T03:31:00Z</Expiration>\n"
      "    </Credentials>\n"
      "    <PackedPolicySize>6</PackedPolicySize>\n"
      "  </AssumeRoleResult>\n"
      "  <ResponseMetadata>\n"
      "    <RequestId>5b0e7f21-3c4a-4d9e-9a17-2f6c80d4e913</RequestId>\n"
      "  </ResponseMetadata>\n"
      "</AssumeRoleResponse>\n";
  return body;
}

// The output is created anew in each iteration, so no field left by an earlier decode can satisfy
// the check below; its construction and destruction are part of the measured time.
void BM_TokenServiceDecodeAssumeRoleReply(benchmark::State& state) {
  const std::string& body = reply();
  for (auto _ : state) {
    AssumeRoleOutput out;
    auto st = fg::cloudsdk::protocol::UnmarshalXML(AssumeRoleOutput::Shape(), &out, body, "AssumeRoleResult");
    // Success alone is not enough: the nested record and its timestamp must have been filled.
    // Credentials is tested before it is dereferenced.
    if (!st || !out.Credentials || !out.Credentials->Expiration) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_TokenServiceDecodeAssumeRoleReply);

// Tallies the handlers write through expat's user-data pointer. The text field sums bytes, not
// calls, because expat may deliver one run of text in several pieces; the whitespace between
// elements counts too.
struct Counts {
  long starts = 0;
  long ends = 0;
  long text = 0;
};

void BM_ExpatParseAssumeRoleReply(benchmark::State& state) {
  const std::string& body = reply();
  for (auto _ : state) {
    // A parser that has taken its final buffer cannot parse another document without a reset, so
    // each iteration pays for creating and freeing one. Names in a namespace arrive as URI,
    // separator, local name; 0x1f is not a legal XML 1.0 character, so it cannot occur in either
    // part.
    XML_Parser p = XML_ParserCreateNS(nullptr, '\x1f');
    Counts c;
    XML_SetUserData(p, &c);
    XML_SetElementHandler(
        p, [](void* ud, const XML_Char*, const XML_Char**) { ++static_cast<Counts*>(ud)->starts; },
        [](void* ud, const XML_Char*) { ++static_cast<Counts*>(ud)->ends; });
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char*, int len) { static_cast<Counts*>(ud)->text += len; });
    // XML_TRUE marks the buffer as the last one, so a truncated document fails here instead of
    // waiting for more input. The parser is a plain C handle, so the error path must free it as
    // well.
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
