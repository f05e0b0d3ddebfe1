// The signer's behaviour apart from the texts the reference test compares: bodies (streamed,
// unseekable, failing), credential failures, the debug dump, and the small helpers.
#include "cloudsdk/signer/signer.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fg::cloudsdk::signer {
namespace {

using namespace std::chrono_literals;

class FixedProvider final : public credentials::Provider {
 public:
  explicit FixedProvider(Result<credentials::Value> v) : v_(std::move(v)) {}
  Result<credentials::Value> Retrieve() override { return v_; }
  bool IsExpired() override { return false; }

 private:
  Result<credentials::Value> v_;
};

std::shared_ptr<credentials::Credentials> Creds(std::string token = "") {
  return std::make_shared<credentials::Credentials>(
      std::make_shared<FixedProvider>(credentials::Value{"AKID", "SECRET", std::move(token), "test"}));
}

const TimePoint kTime = TimePoint(std::chrono::seconds(1700000000));

HttpRequest Request(std::string url = "https://logs.zn-west-2.zanthcloud.com/") {
  HttpRequest req;
  req.Method = "POST";
  req.URL = *commons::ParseUrl(url);
  return req;
}

// A body that only streams (no bytes in memory), optionally failing on a read or a seek.
class StreamBody final : public ReadSeeker {
 public:
  explicit StreamBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (failReadAt && pos_ >= *failReadAt) return Fail("disk gone");
    n = std::min(n, std::min<size_t>(data_.size() - pos_, 7));  // short reads
    if (failReadAt) n = std::min(n, *failReadAt - pos_ + 1);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (failSeek) return Fail("seek refused");
    int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? int64_t(pos_) : int64_t(data_.size());
    pos_ = size_t(base + offset);
    return int64_t(pos_);
  }
  bool IsSeekable() const override { return seekable; }
  std::string TypeName() const override { return "*test.StreamBody"; }

  std::optional<size_t> failReadAt;
  bool failSeek = false;
  bool seekable = true;
  size_t pos_ = 0;

 private:
  std::string data_;
};

TEST(Signer, AStreamedBodyHashesAsItsBytesFromItsPositionAndIsLeftThere) {
  const std::string data = std::string(100, 'x') + "the signed part of the body, longer than one read";
  const Signer s = NewSigner(Creds());
  HttpRequest a = Request(), b = Request();
  BytesReader bytes(std::string_view(data).substr(100));
  StreamBody stream(data);
  stream.pos_ = 100;
  auto fromBytes = s.Sign(a, &bytes, "logs", "zn-west-2", kTime);
  auto fromStream = s.Sign(b, &stream, "logs", "zn-west-2", kTime);
  ASSERT_TRUE(fromBytes && fromStream);
  EXPECT_EQ(fromStream->CanonicalString, fromBytes->CanonicalString);
  EXPECT_EQ(fromStream->Signature, fromBytes->Signature);
  EXPECT_EQ(stream.pos_, 100u);
  // The header form sends the body it signed.
  EXPECT_EQ(b.Body, &stream);
}

TEST(Signer, BodyFailuresFailTheSigningAndLeaveNoSignature) {
  struct Row {
    const char* name;
    void (*spoil)(StreamBody&);
    const char* error;
  };
  const Row rows[] = {
      {"unseekable", [](StreamBody& b) { b.seekable = false; },
       "cannot use unseekable request body *test.StreamBody, for signed request with body"},
      {"read fails midway", [](StreamBody& b) { b.failReadAt = 20; },
       "read the request body to sign it: disk gone"},
      {"seek fails", [](StreamBody& b) { b.failSeek = true; }, "seek refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamBody body(std::string(64, 'y'));
    row.spoil(body);
    HttpRequest req = Request();
    auto out = NewSigner(Creds()).Sign(req, &body, "logs", "zn-west-2", kTime);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), row.error);
    EXPECT_FALSE(req.Headers.contains("Authorization"));
  }
}

TEST(Signer, ABodyShorterThanItsLengthFailsTheSigning) {
  // A body whose end moves while it is read: it claims 64 bytes and ends after 10.
  class Shrinking final : public ReadSeeker {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      n = std::min(n, size_t(10) - std::min(pos_, size_t(10)));
      std::fill_n(buf, n, 'z');
      pos_ += n;
      return n;
    }
    Result<int64_t> Seek(int64_t offset, Whence w) override {
      pos_ = size_t((w == Whence::End ? 64 : w == Whence::Current ? int64_t(pos_) : 0) + offset);
      return int64_t(pos_);
    }
    std::string TypeName() const override { return "*test.Shrinking"; }
    size_t pos_ = 0;
  } body;
  HttpRequest req = Request();
  auto out = NewSigner(Creds()).Sign(req, &body, "logs", "zn-west-2", kTime);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "read the request body to sign it: unexpected end of the body after 10 of 64 bytes");
}

TEST(Signer, ACredentialFailureChangesNothingOfTheRequest) {
  auto creds = std::make_shared<credentials::Credentials>(
      std::make_shared<FixedProvider>(Fail("NoCredentialProviders: no valid providers in chain")));
  HttpRequest req = Request("https://logs.zn-west-2.zanthcloud.com:443/");
  req.Headers["X-Zth-Target"] = {"t"};
  const HttpRequest before = req;
  auto out = NewSigner(creds).Sign(req, nullptr, "logs", "zn-west-2", kTime);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "NoCredentialProviders: no valid providers in chain");
  EXPECT_EQ(req.Headers, before.Headers);
  EXPECT_EQ(req.Host, before.Host);
  EXPECT_EQ(req.URL.query, before.URL.query);
}

TEST(Signer, WithoutBodyTheDigestIsTheEmptyPayloadHash) {
  HttpRequest req = Request();
  auto out = NewSigner(Creds()).Sign(req, nullptr, "logs", "zn-west-2", kTime);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->CanonicalString.ends_with("\n" + std::string(kEmptyPayloadHash)));
  EXPECT_TRUE(out->SignedHeaderVals.contains("x-zth-date"));
}

TEST(Signer, SignedHeaderValsAreEmptyWhenOnlyHostIsSigned) {
  HttpRequest req = Request();
  auto out = NewSigner(Creds()).Presign(req, nullptr, "logs", "zn-west-2", 60s, kTime);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->SignedHeaders, "host");
  EXPECT_TRUE(out->SignedHeaderVals.empty());
  EXPECT_EQ(req.Body, nullptr);
}

TEST(Signer, TheDebugDumpShowsTheTextsWithTokenAndSignatureMasked) {
  for (bool presign : {false, true}) {
    SCOPED_TRACE(presign ? "presigned" : "header form");
    std::vector<std::string> lines;
    const Signer s = NewSigner(Creds("tok/en+1"), {[&](Signer& sg) {
                                 sg.Debug = kLogDebugWithSigning;
                                 sg.Logger = [&](const std::string& l) { lines.push_back(l); };
                               }});
    HttpRequest req = Request();
    auto out = s.SignWithBody(req, nullptr, "logs", "zn-west-2", presign ? 60s : 0s, presign, kTime);
    ASSERT_TRUE(out);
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
  int calls = 0;
  const Signer quiet = NewSigner(Creds(), {[&](Signer& sg) {
                                   sg.Debug = 0x1000;
                                   sg.Logger = [&](const std::string&) { ++calls; };
                                 }});
  HttpRequest req = Request();
  ASSERT_TRUE(quiet.Sign(req, nullptr, "logs", "zn-west-2", kTime));
  EXPECT_EQ(calls, 0);
}

TEST(Signer, PresignExpiryIsWholeSeconds) {
  HttpRequest req = Request();
  ASSERT_TRUE(NewSigner(Creds()).Presign(req, nullptr, "logs", "zn-west-2", 90500ms, kTime));
  EXPECT_NE(req.URL.query.find("X-Zth-Expires=90&"), std::string::npos) << req.URL.query;
}

TEST(SignerHelpers, TimeTexts) {
  const TimePoint t = TimePoint(std::chrono::seconds(1614834367) + 999ms);  // 2021-03-04 05:06:07.999
  EXPECT_EQ(FormatTime(t), "20210304T050607Z");
  EXPECT_EQ(FormatShortTime(t), "20210304");
}

TEST(SignerHelpers, EscapePath) {
  EXPECT_EQ(EscapePath("/a%2Fb/c d~-._é", false), "/a%252Fb/c%20d~-._%C3%A9");
  EXPECT_EQ(EscapePath("/a b+", true), "%2Fa%20b%2B");
}

TEST(SignerHelpers, SanitizeHostForHeader) {
  struct Row {
    const char* url;
    const char* host;
    const char* want;
  };
  const Row rows[] = {
      {"HTTPS://h.example:443/", "", "h.example"},
      {"https://h.example:8443/", "", ""},
      {"http://h.example:80/", "", "h.example"},
      {"http://h.example:443/", "", ""},
      {"https://[::1]:443/", "", "::1"},
      {"https://[::1]/", "", ""},
      {"https://x/", "given.example:443", "given.example"},
      {"https://x/", "given.example", "given.example"},
  };
  for (const auto& r : rows) {
    HttpRequest req = Request(r.url);
    req.Host = r.host;
    SanitizeHostForHeader(req);
    EXPECT_EQ(req.Host, r.want) << r.url << " " << r.host;
  }
}

}  // namespace
}  // namespace fg::cloudsdk::signer
