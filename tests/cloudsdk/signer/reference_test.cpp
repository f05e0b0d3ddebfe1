// The signer against an independent reference written in Python from the scheme's description
// (v4_reference.py beside this file): for a table of requests, in the header and the presigned
// form, the canonical request, the string to sign, the signature, the signed header list, the
// query the request is sent with and the headers the signing sets must be the same bit for bit.
// Then the reference, acting as the service, checks the signatures of the requests the signer
// signed. Skipped where /usr/bin/python3 is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudsdk/signer/signer.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::signer {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Each case is turned into two things: a request that the signer signs in this process, and a JSON
// record that a Python child reads from a file. SignCase gives the first, CaseJson the second, and
// ExpectSame compares the two outcomes. Cases, signed requests and records are paired by index
// alone, so the lists must be filled in the same order and a skipped case must be left out of
// both. The access key and secret are written out in SignerOf and again in the records, so a
// change to one must be made in the others.
constexpr const char* kPython = "/usr/bin/python3";
const std::string kReference = std::string(FG_SOURCE_DIR) + "/tests/cloudsdk/signer/v4_reference.py";

struct Case {
  std::string name;
  std::string method = "POST";
  std::string url;
  // A list of pairs and not a map, so that a name can come twice in a set order, as X-Zth-Multi
  // does with "a" and then " b ".
  std::vector<std::pair<std::string, std::string>> headers;
  // Unset and empty differ: unset passes the signer a null reader and the reference a JSON null,
  // while "" passes a reader over no bytes and an empty hex string.
  std::optional<std::string> body;
  std::string service = "logs";
  std::string region = "zn-west-2";
  std::string token;
  bool presign = false;
  // A fraction is allowed: 90.5 reaches the signer as 90500 milliseconds and the reference as
  // 90.5, so both must cut it to a whole number of seconds in the same way.
  double expires = 0;  // seconds
  bool hoist = true;
  bool escapePath = true;
  bool unsignedPayload = false;
  std::string host;  // the Host the request is sent with, when not the URL's
  // Seconds since the Unix epoch, used both as the signing time and as the reading of the signer's
  // clock.
  int64_t time = 1700000000;
};

const std::vector<Case>& Cases() {
  // Built once on the first call and handed out by reference, so the tests can index it again
  // after signing and find the same order.
  static const std::vector<Case> cases = {
      {.name = "log service call with a session token",
       .url = "https://logs.zn-west-2.zanthcloud.com/",
       .headers = {{"Content-Type", "application/x-zth-json-1.1"},
                   {"X-Zth-Target", "Logs_20140328.PutLogEvents"},
                   {"Content-Length", "41"},
                   {"User-Agent", "zanthkit/1.0"}},
       .body = R"({"logGroupName":"g","logStreamName":"s"})",
       .token = "FgSessTok0q//////////wEaDOtoken+/="},
      {.name = "no token: a stale security-token header goes",
       .url = "https://logs.zn-west-2.zanthcloud.com/",
       .headers = {{"X-Zth-Security-Token", "stale"}, {"X-Zth-Target", "Logs_20140328.CreateLogGroup"}},
       .body = "{}"},
      {.name = "header values trimmed and their inner blanks collapsed",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com/items",
       .headers = {{"X-Zth-Foo", "  a   b  "},
                   {"X-Zth-Multi", "a"},
                   {"X-Zth-Multi", " b "},
                   {"X-Zth-Single", "one two"},
                   {"X-Zth-Tail", "x  "},
                   {"Content-Type", "text/plain;  charset=utf-8"}}},
      {.name = "path escaped twice",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com/a%2Fb/c%20d/caf%C3%A9/~x/$y",
       .headers = {{"X-Zth-Target", "t"}}},
      {.name = "path signed as written when escaping is off",
       .method = "GET",
       .url = "https://bucket.storix.zn-west-2.zanthcloud.com/a%2Fb/c%20d",
       .service = "storix",
       .escapePath = false},
      {.name = "repeated query keys, blanks, semicolons and odd pairs",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com/list?b=2&a=3&a=1&a=2&c=x+y&d=%7E%20z;e=%C3%A9&&f&=g&bad=%zz",
       .body = ""},
      {.name = "empty path and a default port", .method = "GET", .url = "https://svc.zn-west-2.zanthcloud.com:443"},
      {.name = "IPv6 literal with its default port", .method = "GET", .url = "http://[::1]:80/x"},
      {.name = "a port that is not the default stays",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com:8443/x"},
      {.name = "Host set apart from the URL",
       .method = "GET",
       .url = "https://127.0.0.1:8443/x",
       .host = "logs.zn-west-2.zanthcloud.com"},
      {.name = "never signed: User-Agent, X-Zthn-Trace-Id",
       .url = "https://svc.zn-west-2.zanthcloud.com/",
       .headers = {{"User-Agent", "a"}, {"X-Zthn-Trace-Id", "Root=1"}, {"Accept", "*/*"}},
       .body = "x"},
      {.name = "rimevault sends the payload hash",
       .url = "https://rimevault.zn-west-2.zanthcloud.com/-/vaults/v",
       .body = "archive bytes",
       .service = "rimevault"},
      {.name = "a payload hash already present is the digest",
       .method = "PUT",
       .url = "https://svc.zn-west-2.zanthcloud.com/o",
       .headers = {{"X-Zth-Content-Sha256", "abc123"}},
       .body = "ignored"},
      {.name = "unsigned payload",
       .method = "PUT",
       .url = "https://svc.zn-west-2.zanthcloud.com/o",
       .body = "data",
       .unsignedPayload = true},
      {.name = "presigned with hoisting and a session token",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com/obj?versionId=3&a=b%20c",
       .headers = {{"X-Zth-Foo", "foo value"},
                   {"X-Zth-Meta-Foo", "meta"},
                   {"Content-Type", "text/plain"},
                   {"X-Zth-Acl", "private"}},
       .token = "session/token+with=chars",
       .presign = true,
       .expires = 90.5},
      {.name = "presigned without hoisting",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com/obj",
       .headers = {{"X-Zth-Foo", "foo"}, {"Content-Type", "text/plain"}},
       .presign = true,
       .expires = 3600,
       .hoist = false},
      {.name = "presigned storage object: unsigned payload, no header",
       .method = "PUT",
       .url = "https://bucket.storix.zn-west-2.zanthcloud.com/k%2Fey",
       .headers = {{"X-Zth-Storage-Class", "STANDARD"}},
       .body = "object",
       .service = "storix",
       .presign = true,
       .expires = 900,
       .escapePath = false},
      {.name = "presigned without a token drops a token query value",
       .method = "GET",
       .url = "https://svc.zn-west-2.zanthcloud.com/obj?X-Zth-Security-Token=old&z=1",
       .presign = true,
       .expires = 60},
  };
  return cases;
}

// Hands out the same value on each call and never reports it as expired, so both signings of a
// case use the same keys and token.
class FixedProvider final : public credentials::Provider {
 public:
  explicit FixedProvider(credentials::Value v) : v_(std::move(v)) {}
  Result<credentials::Value> Retrieve() override { return v_; }
  bool IsExpired() override { return false; }

 private:
  credentials::Value v_;
};

TimePoint At(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// What the signer made of a case.
struct Signed {
  // Left default-made when the signing failed. The comparison then fails on empty texts and the
  // remaining cases still run.
  Signing signing;
  // The request as the signing left it, with its new headers or query; the second signing starts
  // from this.
  request::HTTPRequest req;
};

// A URL that does not parse is recorded as a failure without stopping the test, and the request
// goes on with an empty URL.
request::HTTPRequest RequestOf(const Case& c) {
  request::HTTPRequest req;
  req.Method = c.method;
  auto url = request::ParseURL(c.url);
  EXPECT_TRUE(url.has_value()) << c.url;
  if (url) req.URL = *url;
  req.Host = c.host;
  // Add and not Set, since a repeated name must keep its earlier value too.
  for (const auto& [name, value] : c.headers) req.Header.Add(name, value);
  return req;
}

// The clock is passed as a pointer and read each time the signer asks for the time, so a test can
// move it between signings. It must outlive the signer.
Signer SignerOf(const Case& c, const TimePoint* clock) {
  return NewSigner(std::make_shared<credentials::Credentials>(std::make_shared<FixedProvider>(
                       credentials::Value{"ZKIDFGTEST00000001", "fgRjmpRmkofb/2lO0+gTi1rM5yC0wL7dT1oQg6Nky", c.token, "test"})),
                   {[&](Signer& s) {
                     s.DisableHeaderHoisting = !c.hoist;
                     s.DisableURIPathEscaping = !c.escapePath;
                     s.UnsignedPayload = c.unsignedPayload;
                     // The pointer itself is copied into the closure. Capturing by reference, as
                     // the outer lambda does, would leave a reference to this function's parameter
                     // after the return.
                     s.currentTimeFn = [clock] { return *clock; };
                   }});
}

// Takes the request by value, signs that copy and gives it back beside the outcome. A new signer
// is made on each call, so anything a second signing knows about the first must come from the
// request.
Signed SignCase(const Case& c, request::HTTPRequest req, TimePoint when, const TimePoint* clock) {
  const Signer s = SignerOf(c, clock);
  std::shared_ptr<body::Reader> body;
  // A fresh reader at position 0 for each signing; without a body the pointer stays null.
  if (c.body) body = body::NewBytesReader(*c.body);
  auto out = s.SignWithBody(
      req, body, c.service, c.region,
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.expires)), c.presign, when);
  EXPECT_TRUE(out.has_value()) << c.name << ": " << (out ? "" : out.error().Message());
  return {out ? *out : Signing{}, std::move(req)};
}

// Two lower-case digits for each byte, so that a body of arbitrary bytes fits in JSON text: "{}"
// gives "7b7d".
std::string Hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xc3 in a signed char would be negative, and the
  // shift would index before the table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 0xf];
  }
  return out;
}

// The time is a parameter apart from the case's own, because the second-signing test asks for the
// same case 360 seconds later.
Json CaseJson(const Case& c, int64_t time) {
  Json j = {{"name", c.name},
            {"method", c.method},
            {"url", c.url},
            {"host", c.host},
            {"service", c.service},
            {"region", c.region},
            {"time", time},
            {"access_key", "ZKIDFGTEST00000001"},
            {"secret_key", "fgRjmpRmkofb/2lO0+gTi1rM5yC0wL7dT1oQg6Nky"},
            {"session_token", c.token},
            {"presign", c.presign},
            {"expires", c.expires},
            {"hoist", c.hoist},
            {"escape_path", c.escapePath},
            {"unsigned_payload", c.unsignedPayload}};
  // Set before the loop so that a case without headers still has the key, holding an empty list.
  j["headers"] = Json::array();
  // Each header becomes a two-element array; an object would lose repeated names.
  for (const auto& [n, v] : c.headers) j["headers"].push_back({n, v});
  j["body_hex"] = c.body ? Json(Hex(*c.body)) : Json(nullptr);
  return j;
}

// Runs the reference on the items; its results in order.
Json RunReference(const std::string& mode, const Json& items) {
  fg::testing::TempDir dir("v4-reference");
  fg::testing::WriteFile(dir / "in.json", items.dump());
  fg::testing::ChildOptions opts;
  // Error output is kept apart because the standard output is parsed as JSON below, and a warning
  // mixed into it would break the parse.
  opts.mergeErr = false;
  auto run = fg::testing::RunProgram({kPython, kReference, mode, dir / "in.json"}, opts);
  EXPECT_EQ(run.status, 0) << run.err;
  // An empty list makes the callers' size check fail, and that check stops the test before any
  // result is indexed.
  if (run.status != 0) return Json::array();
  return Json::parse(run.out);
}

// The headers the signing set, as the reference lists them (sorted [name, value] pairs).
Json SetHeaders(const Case& c, const request::HTTPRequest& req) {
  // Judged by comparing the signed request with the case's own headers, for the four names the
  // signing may write.
  std::vector<std::pair<std::string, std::string>> set;
  for (std::string_view name : {kAuthorizationHeader, kDateHeader, kSecurityTokenHeader, kContentSha256Header}) {
    auto it = req.Header.map().find(std::string(name));
    if (it == req.Header.map().end()) continue;
    bool given = false;
    // A header still holding exactly the value the case gave does not count as set. The given
    // payload hash "abc123" is therefore left out if it is unchanged, while a given token that was
    // replaced by another value is listed.
    for (const auto& [n, v] : c.headers) given |= n == name && it->second == std::vector<std::string>{v};
    if (!given) set.emplace_back(std::string(name), it->second.at(0));
  }
  // The names were visited in the order of the list above, so they are sorted to meet the order
  // the reference uses.
  std::sort(set.begin(), set.end());
  Json out = Json::array();
  for (auto& [n, v] : set) out.push_back({n, v});
  return out;
}

// The checks do not stop at the first difference, so a failure shows which stage went wrong first:
// a wrong canonical request also changes the string to sign and the signature.
void ExpectSame(const Case& c, const Signed& mine, const Json& ref) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(mine.signing.CanonicalString, ref.at("canonical_request").get<std::string>());
  EXPECT_EQ(mine.signing.StringToSign, ref.at("string_to_sign").get<std::string>());
  EXPECT_EQ(mine.signing.Signature, ref.at("signature").get<std::string>());
  EXPECT_EQ(mine.signing.SignedHeaders, ref.at("signed_headers").get<std::string>());
  EXPECT_EQ(mine.req.URL.RawQuery, ref.at("query").get<std::string>());
  EXPECT_EQ(SetHeaders(c, mine.req), ref.at("headers"));
}

bool HavePython() { return access(kPython, X_OK) == 0; }

TEST(SignerReference, EveryCaseMatchesTheReferenceBitForBit) {
  if (!HavePython()) GTEST_SKIP() << kPython << " is missing";
  std::vector<Signed> mine;
  Json in = Json::array();
  for (const auto& c : Cases()) {
    const TimePoint clock = At(c.time);
    mine.push_back(SignCase(c, RequestOf(c), At(c.time), &clock));
    in.push_back(CaseJson(c, c.time));
  }
  Json ref = RunReference("sign", in);
  // Fatal, because the loop below indexes the results by case number.
  ASSERT_EQ(ref.size(), Cases().size());
  for (size_t i = 0; i < Cases().size(); ++i) ExpectSame(Cases()[i], mine[i], ref[i]);
}

// A request signed once and signed again six minutes later (as a request older than five
// minutes is before it is sent) carries a new date and signature, exactly those of a request
// signed afresh at the later time; the presigned form loses its old parameters first.
TEST(SignerReference, SigningAgainGivesWhatAFreshSigningAtTheNewTimeGives) {
  if (!HavePython()) GTEST_SKIP() << kPython << " is missing";
  std::vector<Signed> again;
  std::vector<std::string> firstSignatures;
  Json in = Json::array();
  for (const auto& c : Cases()) {
    // Not const, unlike in the other tests: it is moved forward between the two signings.
    TimePoint clock = At(c.time);
    Signed once = SignCase(c, RequestOf(c), At(c.time), &clock);
    firstSignatures.push_back(once.signing.Signature);
    clock = At(c.time + 360);
    // The caller passes the old time; the signer sees a signed request and reads its clock.
    again.push_back(SignCase(c, std::move(once.req), At(c.time), &clock));
    // The record is built from the case as first written, not from the signed request, so a date,
    // token or query parameter left over from the first signing shows up as a difference.
    in.push_back(CaseJson(c, c.time + 360));
  }
  Json ref = RunReference("sign", in);
  ASSERT_EQ(ref.size(), Cases().size());
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    EXPECT_EQ(again[i].signing.Time, At(c.time + 360)) << c.name;
    EXPECT_NE(again[i].signing.Signature, firstSignatures[i]) << c.name;
    ExpectSame(c, again[i], ref[i]);
  }
}

// The reference, in the service's place, recomputes every header-form signature from the
// request as it would arrive (request line, headers, body).
TEST(SignerReference, TheReferenceAcceptsEveryHeaderFormSignature) {
  if (!HavePython()) GTEST_SKIP() << kPython << " is missing";
  Json in = Json::array();
  std::vector<std::string> names;
  for (const auto& c : Cases()) {
    // Presigned cases are skipped, so the names are collected beside the records; an index into
    // the results is not an index into the table.
    if (c.presign) continue;
    const TimePoint clock = At(c.time);
    Signed s = SignCase(c, RequestOf(c), At(c.time), &clock);
    // The record holds no service, region or time, so the verifier has to work from the request
    // itself.
    Json rec = {{"method", c.method},
                {"secret_key", "fgRjmpRmkofb/2lO0+gTi1rM5yC0wL7dT1oQg6Nky"},
                {"escape_path", c.escapePath},
                {"body_hex", c.body ? Hex(*c.body) : ""}};
    // A request line needs a path, so an empty one is sent as "/".
    std::string target = s.req.URL.Path.empty() ? "/" : s.req.URL.Path;
    if (!s.req.URL.RawQuery.empty()) target += "?" + s.req.URL.RawQuery;
    rec["target"] = target;
    rec["headers"] = Json::array();
    rec["headers"].push_back({"Host", s.req.Host.empty() ? s.req.URL.Host : s.req.Host});
    for (const auto& [n, vs] : s.req.Header)
      for (const auto& v : vs) rec["headers"].push_back({n, v});
    in.push_back(rec);
    names.push_back(c.name);
  }
  Json out = RunReference("verify", in);
  ASSERT_EQ(out.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(out[i].at("ok").get<bool>()) << names[i] << ": " << out[i];
}

}  // namespace
}  // namespace fg::cloudsdk::signer
