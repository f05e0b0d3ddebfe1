// The signer's behaviour apart from the texts the reference test compares: bodies (streamed,
// unseekable, failing), credential failures, the debug dump, and the small helpers.
#include "cloudsdk/signer/signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloudsdk/config/config.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/request/request.h"
#include "commons/clock.h"
#include "commons/sha256.h"

namespace fg::cloudsdk::signer {
namespace {

using namespace std::chrono_literals;

// Two groups of tests share the fakes defined here. The first calls a Signer directly at a fixed
// time, with in-memory, streaming or failing bodies and a provider that returns either a value or
// an error. The second goes through SdkCall, which builds a whole request with the signing handler
// on its Sign list and a clock the test can move. What was signed is read from the returned
// Signing in the first group, and from the request and the logged dump in the second.
class FixedProvider final : public credentials::Provider {
 public:
  explicit FixedProvider(Result<credentials::Value> v) : v_(std::move(v)) {}
  Result<credentials::Value> Retrieve() override { return v_; }
  bool IsExpired() override { return false; }

 private:
  // Holds a Result, so the same class plays a provider that fails: the error given to the
  // constructor comes back from each Retrieve.
  Result<credentials::Value> v_;
};

std::shared_ptr<credentials::Credentials> Creds(std::string token = "") {
  return std::make_shared<credentials::Credentials>(
      std::make_shared<FixedProvider>(credentials::Value{"ZKIDFGTEST00000001", "SECRET", std::move(token), "test"}));
}

// This is 2023-11-14 22:13:20 UTC, which FormatTime writes as 20231114T221320Z.
const TimePoint kTime = TimePoint(std::chrono::seconds(1700000000));

// A logger that keeps the lines it is given.
struct Lines final : config::Logger {
  // Each value becomes a line of its own, so a test that counts lines is counting logged values,
  // not calls.
  void Log(const std::vector<std::string>& values) override {
    for (const auto& v : values) lines.push_back(v);
  }
  std::vector<std::string> lines;
};

// The URL must parse, since the result is used without a check.
request::HTTPRequest Request(std::string url = "https://logs.zn-west-2.zanthcloud.com/") {
  request::HTTPRequest req;
  req.Method = "POST";
  req.URL = *request::ParseURL(url);
  return req;
}

// A body that only streams (no bytes in memory), optionally failing on a read or a seek.
class StreamBody final : public body::Reader {
 public:
  explicit StreamBody(std::string data) : data_(std::move(data)) {}
  // Gives at most 7 bytes a call and 0 at the end, so a caller that takes one read for the whole
  // body gets a wrong hash. The position must not lie past the data, because the remaining length
  // is an unsigned subtraction.
  Result<size_t> Read(std::span<char> buf) override {
    if (failReadAt && pos_ >= *failReadAt) return Fail("disk gone");
    size_t n = std::min(buf.size(), std::min<size_t>(data_.size() - pos_, 7));  // short reads
    // With failReadAt at 20 and 64 bytes of data, reads of 7 bytes move the position to 7, 14 and
    // 21, and the fourth read fails. The error thus comes after part of the body has been hashed.
    if (failReadAt) n = std::min(n, *failReadAt - pos_ + 1);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // A refused seek fails before the position changes. Otherwise the offset counts from the start,
  // the current position or the end, so an offset of 0 from the end returns the length.
  Result<int64_t> Seek(int64_t offset, body::Whence whence) override {
    if (failSeek) return Fail("seek refused");
    int64_t base = whence == body::Whence::Start     ? 0
                   : whence == body::Whence::Current ? int64_t(pos_)
                                                     : int64_t(data_.size());
    pos_ = size_t(base + offset);
    return int64_t(pos_);
  }
  // Independent of failSeek: a body can say it is seekable and still fail when asked to seek.
  bool CanSeek() const override { return seekable; }

  // Unset means that reads do not fail.
  std::optional<size_t> failReadAt;
  bool failSeek = false;
  bool seekable = true;
  // Public so that a test can place the stream and check where it was left without calling Seek,
  // which may be set to fail.
  size_t pos_ = 0;

 private:
  std::string data_;
};

// Both readers start after 100 filler bytes. The remaining 49 bytes take the stream at least seven
// reads, so equal signatures show that the hash covers the same bytes whatever the size of the
// reads.
TEST(Signer, AStreamedBodyHashesAsItsBytesFromItsPositionAndIsLeftThere) {
  const std::string data = std::string(100, 'x') + "the signed part of the body, longer than one read";
  const Signer s = NewSigner(Creds());
  // One request for each signing, because signing writes into the request and a second signing
  // would find the first one's headers.
  request::HTTPRequest a = Request(), b = Request();
  auto bytes = body::NewBytesReader(data);
  ASSERT_TRUE(bytes->Seek(100, body::Whence::Start));
  auto stream = std::make_shared<StreamBody>(data);
  stream->pos_ = 100;
  auto fromBytes = s.Sign(a, bytes, "logs", "zn-west-2", kTime);
  auto fromStream = s.Sign(b, stream, "logs", "zn-west-2", kTime);
  ASSERT_TRUE(fromBytes && fromStream);
  EXPECT_EQ(fromStream->CanonicalString, fromBytes->CanonicalString);
  EXPECT_EQ(fromStream->Signature, fromBytes->Signature);
  // The position must come back to 100, not to 0: the send starts from there and has to transmit
  // the bytes that were hashed.
  EXPECT_EQ(stream->pos_, 100u);
  EXPECT_EQ(bytes->Position(), 100);
  // The header form sends the body it signed.
  EXPECT_EQ(b.Body, stream);
}

TEST(Signer, BodyFailuresFailTheSigningAndLeaveNoSignature) {
  struct Row {
    const char* name;
    // Applied to a new body in each row, so one kind of failure does not carry over to the next.
    void (*spoil)(StreamBody&);
    const char* error;
  };
  // The texts are compared whole. The first holds the full name of the body's type with its
  // namespaces, so renaming StreamBody or moving it changes the expected text. A read error gets a
  // prefix, while a seek error passes through as it is.
  const Row rows[] = {
      {"unseekable", [](StreamBody& b) { b.seekable = false; },
       "cannot use unseekable request body *fg::cloudsdk::signer::(anonymous namespace)::StreamBody, for signed "
       "request with body"},
      {"read fails midway", [](StreamBody& b) { b.failReadAt = 20; }, "read the request body to sign it: disk gone"},
      {"seek fails", [](StreamBody& b) { b.failSeek = true; }, "seek refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto body = std::make_shared<StreamBody>(std::string(64, 'y'));
    row.spoil(*body);
    request::HTTPRequest req = Request();
    auto out = NewSigner(Creds()).Sign(req, body, "logs", "zn-west-2", kTime);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), row.error);
    // The body has to be hashed before the header is written, or a failed signing would leave a
    // header behind.
    EXPECT_FALSE(req.Header.Has("Authorization"));
  }
}

TEST(Signer, ABodyShorterThanItsLengthFailsTheSigning) {
  // A body whose end moves while it is read: it claims 64 bytes and ends after 10.
  class Shrinking final : public body::Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      // The inner minimum keeps the unsigned subtraction from wrapping once the position is past
      // 10, as after a seek to 64. From position 0 a large enough buffer gets 10 bytes, and the
      // next read gets 0.
      size_t n = std::min(buf.size(), size_t(10) - std::min(pos_, size_t(10)));
      std::fill_n(buf.data(), n, 'z');
      pos_ += n;
      return n;
    }
    bool CanSeek() const override { return true; }
    Result<int64_t> Seek(int64_t offset, body::Whence w) override {
      // The end is reported as 64 although reads stop at 10, which is what sets the two lengths
      // apart.
      pos_ = size_t((w == body::Whence::End ? 64 : w == body::Whence::Current ? int64_t(pos_) : 0) + offset);
      return int64_t(pos_);
    }
    size_t pos_ = 0;
  };
  request::HTTPRequest req = Request();
  auto out = NewSigner(Creds()).Sign(req, std::make_shared<Shrinking>(), "logs", "zn-west-2", kTime);
  ASSERT_FALSE(out);
  // The signer must compare the bytes it read with the length it found by seeking. Taking the
  // early end as a normal one would sign a hash of 10 bytes for a body announced as 64.
  EXPECT_EQ(out.error().Message(), "read the request body to sign it: unexpected end of the body after 10 of 64 bytes");
}

TEST(Signer, ACredentialFailureChangesNothingOfTheRequest) {
  auto creds = std::make_shared<credentials::Credentials>(
      std::make_shared<FixedProvider>(Fail("NoCredentialProviders: no valid providers in chain")));
  // The explicit port and the extra header give the request details that a signing might rewrite,
  // so the comparison with the copy has something to catch.
  request::HTTPRequest req = Request("https://logs.zn-west-2.zanthcloud.com:443/");
  req.Header.Set("X-Zth-Target", "t");
  // Copied before the signing, since the signer works on the request in place.
  const request::HTTPRequest before = req;
  auto out = NewSigner(creds).Sign(req, nullptr, "logs", "zn-west-2", kTime);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "NoCredentialProviders: no valid providers in chain");
  EXPECT_EQ(req.Header.map(), before.Header.map());
  EXPECT_EQ(req.Host, before.Host);
  EXPECT_EQ(req.URL.RawQuery, before.URL.RawQuery);
}

TEST(Signer, WithoutBodyTheDigestIsTheEmptyPayloadHash) {
  request::HTTPRequest req = Request();
  auto out = NewSigner(Creds()).Sign(req, {}, "logs", "zn-west-2", kTime);
  ASSERT_TRUE(out);
  // The leading newline makes the digest the whole last line of the canonical string, not just the
  // tail of a longer one.
  EXPECT_TRUE(out->CanonicalString.ends_with("\n" + std::string(kEmptyPayloadHash)));
  EXPECT_TRUE(out->SignedHeaderVals.contains("x-zth-date"));
}

// A presigned request without service headers has its date in the query, so the host is the one
// header left to sign, and it is not listed among the signed values.
TEST(Signer, SignedHeaderValsAreEmptyWhenOnlyHostIsSigned) {
  request::HTTPRequest req = Request();
  auto out = NewSigner(Creds()).Presign(req, {}, "logs", "zn-west-2", 60s, kTime);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->SignedHeaders, "host");
  EXPECT_TRUE(out->SignedHeaderVals.empty());
  EXPECT_EQ(req.Body, nullptr);
}

TEST(Signer, TheDebugDumpShowsTheTextsWithTokenAndSignatureMasked) {
  for (bool presign : {false, true}) {
    SCOPED_TRACE(presign ? "presigned" : "header form");
    auto logger = std::make_shared<Lines>();
    const std::vector<std::string>& lines = logger->lines;
    // The token holds "/" and "+" so that its raw and its query-escaped form differ. Masking one
    // form would still leave the other readable in the dump, and both are looked for below.
    const Signer s = NewSigner(Creds("tok/en+1"), {[&](Signer& sg) {
                                 sg.Debug = kLogDebugWithSigning;
                                 sg.Logger = logger;
                               }});
    request::HTTPRequest req = Request();
    auto out = s.SignWithBody(req, {}, "logs", "zn-west-2", presign ? 60s : 0s, presign, kTime);
    ASSERT_TRUE(out);
    // The whole dump is one logged value, so its start and end can be checked on a single string.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& dump = lines[0];
    EXPECT_TRUE(dump.starts_with("DEBUG: Request Signature:\n---[ CANONICAL STRING  ]-----------------------------\n"));
    EXPECT_TRUE(dump.ends_with("\n-----------------------------------------------------"));
    EXPECT_EQ(dump.find("tok/en+1"), std::string::npos);
    EXPECT_EQ(dump.find("tok%2Fen%2B1"), std::string::npos);
    EXPECT_EQ(dump.find(out->Signature), std::string::npos);
    EXPECT_NE(dump.find("xxxxx"), std::string::npos);
    EXPECT_EQ(dump.find("---[ SIGNED URL ]") != std::string::npos, presign);
  }
  // Debug alone (without the signing bit) dumps nothing.
  auto logger = std::make_shared<Lines>();
  const Signer quiet = NewSigner(Creds(), {[&](Signer& sg) {
                                   sg.Debug = 0x1000;
                                   sg.Logger = logger;
                                 }});
  request::HTTPRequest req = Request();
  ASSERT_TRUE(quiet.Sign(req, {}, "logs", "zn-west-2", kTime));
  EXPECT_TRUE(logger->lines.empty());
}

TEST(Signer, PresignExpiryIsWholeSeconds) {
  request::HTTPRequest req = Request();
  ASSERT_TRUE(NewSigner(Creds()).Presign(req, {}, "logs", "zn-west-2", 90500ms, kTime));
  // The trailing "&" ends the number: 90500 ms must give 90, and neither "90.5" nor "90500" would
  // match.
  EXPECT_NE(req.URL.RawQuery.find("X-Zth-Expires=90&"), std::string::npos) << req.URL.RawQuery;
}

TEST(SignerHelpers, TimeTexts) {
  // The 999 ms show that the fraction is cut off: rounding would give 08 seconds instead of 07.
  const TimePoint t = TimePoint(std::chrono::seconds(1614834367) + 999ms);  // 2021-03-04 05:06:07.999
  EXPECT_EQ(FormatTime(t), "20210304T050607Z");
  EXPECT_EQ(FormatShortTime(t), "20210304");
}

// A call of the SDK with the signer on its Sign list, on a fake clock, its signing dumped.
struct SdkCall {
  // The configuration keeps a pointer to this member, so an SdkCall must stay where it was built.
  // Declared before the request, it is also destroyed after it.
  commons::FakeClock clock;
  std::shared_ptr<Lines> dump = std::make_shared<Lines>();
  std::unique_ptr<request::Request> r;

  explicit SdkCall(std::shared_ptr<credentials::Credentials> creds, request::ClientInfo info = {},
                   std::string path = "/") {
    config::Config cfg;
    cfg.Credentials = std::move(creds);
    cfg.Region = "zn-west-2";
    cfg.Clock = &clock;
    cfg.LogLevel = config::LogDebugWithSigning;
    cfg.Logger = dump;
    // Filled in when the caller gave no service name, so that a test can choose another one.
    if (info.ServiceName.empty()) info.ServiceName = "logs";
    info.Endpoint = "https://logs.zn-west-2.zanthcloud.com";
    request::Handlers h;
    // The Sign list holds just the signing handler, so a test of Sign sees that handler's work and
    // nothing else.
    h.Sign.PushBackNamed(SignRequestHandler());
    auto op = std::make_shared<request::Operation>();
    op->Name = "PutLogEvents";
    op->HTTPPath = std::move(path);
    r = request::New(std::move(cfg), std::move(info), h, nullptr, op, {}, {});
    // Set once the request exists and before any signing, so the header is part of what gets
    // signed.
    r->HTTPRequest->Header.Set("X-Zth-Target", "Logs_20140328.PutLogEvents");
  }
  // The canonical string of the last signing, from the dump.
  std::string Canonical() const {
    // With nothing logged the result is empty, and the tests that search it fail with a message
    // instead of reading a missing line.
    if (dump->lines.empty()) return "";
    const std::string& d = dump->lines.back();
    const std::string from = "---[ CANONICAL STRING  ]-----------------------------\n";
    // The text runs from just after the first marker line to the newline before the next marker,
    // so its last characters are the payload digest.
    auto a = d.find(from) + from.size();
    return d.substr(a, d.find("\n---[ STRING TO SIGN ]") - a);
  }
};

TEST(SignRequestHandler, SignsTheRequestAtItsClockAndStoresTheOutcome) {
  SdkCall call(Creds("token"));
  const std::string body = "0123456789{\"logEvents\":[]}";
  auto reader = body::NewBytesReader(body);
  // The seek has to come before SetReaderBody, which takes the current position as the start of
  // the body.
  ASSERT_TRUE(reader->Seek(10, body::Whence::Start));
  call.r->SetReaderBody(reader);  // the body starts at its position: 10
  // Moves the clock after the request was built, so a date taken when it was made would be 3
  // seconds off and fail the checks below.
  call.clock.Advance(3s);
  ASSERT_TRUE(call.r->Sign()) << call.r->Error->Message();
  const auto& h = call.r->HTTPRequest->Header;
  EXPECT_TRUE(h.Get("Authorization").starts_with("ZANTH4-HMAC-SHA256 Credential=ZKIDFGTEST00000001/"));
  EXPECT_EQ(h.Get("X-Zth-Date"), FormatTime(call.clock.WallNow()));
  EXPECT_EQ(h.Get("X-Zth-Security-Token"), "token");
  EXPECT_EQ(call.r->LastSignedAt, call.clock.WallNow());
  // The signed values are keyed by lower-case names, although the header was set as X-Zth-Target.
  EXPECT_EQ(call.r->SignedHeaderVals.map().at("x-zth-target"), std::vector<std::string>{"Logs_20140328.PutLogEvents"});
  EXPECT_TRUE(call.r->SignedHeaderVals.map().contains("x-zth-date"));
  // The body from its start, and left there for the send.
  EXPECT_TRUE(call.Canonical().ends_with("\n" + commons::Sha256Hex(body.substr(10)))) << call.Canonical();
  EXPECT_EQ(reader->Position(), 10);
}

TEST(SignRequestHandler, NamesAndRegionComeFromTheClientInfoFirst) {
  struct Row {
    const char* name;
    request::ClientInfo info;
    const char* scope;
  };
  // The configured region is zn-west-2 in both rows. The first leaves the signing name and region
  // empty and falls back to the service name and that region; the second gives both, and they win.
  const Row rows[] = {
      {"configuration's region, service name", {.ServiceName = "logs"}, "/zn-west-2/logs/zanth4_request"},
      {"signing name and region",
       {.ServiceName = "logs", .SigningName = "lumologs", .SigningRegion = "zn-east-1"},
       "/zn-east-1/lumologs/zanth4_request"},
  };
  for (const auto& row : rows) {
    SdkCall call(Creds(), row.info);
    ASSERT_TRUE(call.r->Sign());
    EXPECT_NE(call.r->HTTPRequest->Header.Get("Authorization").find(row.scope), std::string::npos) << row.name;
  }
}

TEST(SignRequestHandler, StorageRequestsSignThePathAsWritten) {
  for (const char* service : {"logs", "storix"}) {
    SdkCall call(Creds(), {.ServiceName = service}, "/bucket/a%2Fb");
    ASSERT_TRUE(call.r->Sign());
    // The newlines on both sides match the whole path line. Escaping the path again turns the "%"
    // of "%2F" into "%25", hence "%252F" for logs, while storix keeps "%2F".
    EXPECT_NE(
        call.Canonical().find(std::string_view(service) == "storix" ? "\n/bucket/a%2Fb\n" : "\n/bucket/a%252Fb\n"),
        std::string::npos)
        << service << ": " << call.Canonical();
  }
}

// Signing without credentials succeeds and does nothing: there is no date header, and the time of
// the last signing keeps its default.
TEST(SignRequestHandler, AnonymousCredentialsLeaveTheRequestUnsigned) {
  SdkCall call(config::AnonymousCredentials());
  ASSERT_TRUE(call.r->Sign());
  EXPECT_FALSE(call.r->HTTPRequest->Header.Has("Authorization"));
  EXPECT_FALSE(call.r->HTTPRequest->Header.Has("X-Zth-Date"));
  EXPECT_EQ(call.r->LastSignedAt, request::Time{});
}

TEST(SignRequestHandler, ACredentialFailureIsTheRequestsErrorAndClearsTheSignedValues) {
  SdkCall call(std::make_shared<credentials::Credentials>(
      std::make_shared<FixedProvider>(Fail("NoCredentialProviders: no valid providers in chain"))));
  // Planted by hand, because a new request has no signed values and the check for clearing would
  // pass without any clearing.
  call.r->SignedHeaderVals.map()["x-zth-date"] = {"old"};
  auto st = call.r->Sign();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "NoCredentialProviders: no valid providers in chain");
  EXPECT_TRUE(call.r->SignedHeaderVals.empty());
  EXPECT_FALSE(call.r->HTTPRequest->Header.Has("Authorization"));
}

// The re-sign check before each send signs a request again once its signature is five minutes
// old: a new date and signature, and LastSignedAt moves on.
TEST(SignRequestHandler, ARequestOlderThanFiveMinutesIsSignedAgainWithANewDate) {
  SdkCall call(Creds("token"));
  call.r->SetStringBody("{}");
  ASSERT_TRUE(call.r->Sign());
  const std::string firstAuth = call.r->HTTPRequest->Header.Get("Authorization");
  const std::string firstDate = call.r->HTTPRequest->Header.Get("X-Zth-Date");
  // SdkCall puts just the signing handler on its lists, so the check before a send is fetched here
  // and called by hand.
  const auto resign = corehandlers::ValidateReqSigHandler();

  // Four minutes is under the limit, so the signature must stay exactly as it was.
  call.clock.Advance(4min);
  resign.Fn(*call.r);
  EXPECT_EQ(call.r->HTTPRequest->Header.Get("Authorization"), firstAuth);

  // Six minutes after the first signing, counted from LastSignedAt, which the check at four
  // minutes left alone.
  call.clock.Advance(2min);
  resign.Fn(*call.r);
  ASSERT_FALSE(call.r->Error);
  EXPECT_EQ(call.r->LastSignedAt, call.clock.WallNow());
  EXPECT_EQ(call.r->HTTPRequest->Header.Get("X-Zth-Date"), FormatTime(call.clock.WallNow()));
  EXPECT_NE(call.r->HTTPRequest->Header.Get("X-Zth-Date"), firstDate);
  EXPECT_NE(call.r->HTTPRequest->Header.Get("Authorization"), firstAuth);
  // The new signature has to replace the old one; a header added beside it would be sent as a
  // second value.
  EXPECT_EQ(call.r->HTTPRequest->Header.Values("Authorization")->size(), 1u);
}

// Presigning goes through the same handler: the expiry picks the presigned form, and NotHoist
// keeps the service's headers signed instead of moving them into the query.
TEST(SignRequestHandler, PresigningHoistsUnlessTheRequestSaysNot) {
  for (bool notHoist : {false, true}) {
    SCOPED_TRACE(notHoist ? "NotHoist" : "hoisting");
    SdkCall call(Creds("token"));
    call.r->NotHoist = notHoist;
    // The 90 seconds are passed here, not set on the request beforehand, and come back as
    // X-Zth-Expires=90 in the URL.
    auto p = call.r->PresignRequest(90s);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_NE(p->url.find("X-Zth-Signature="), std::string::npos) << p->url;
    EXPECT_NE(p->url.find("X-Zth-Expires=90"), std::string::npos) << p->url;
    EXPECT_NE(p->url.find("X-Zth-Security-Token=token"), std::string::npos) << p->url;
    // The target header must end up in exactly one place: with hoisting in the URL and not among
    // the signed headers, with NotHoist the other way round. The token is in the query in both
    // forms.
    EXPECT_EQ(p->url.find("X-Zth-Target=") != std::string::npos, !notHoist) << p->url;
    EXPECT_EQ(p->signedHeaders.map().contains("x-zth-target"), notHoist);
  }
}

}  // namespace
}  // namespace fg::cloudsdk::signer
