// Body rewinding: every attempt reads the body from the same start, and the reader an earlier
// attempt holds goes dry.
#include <gtest/gtest.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::request {
namespace {

std::unique_ptr<Request> Make(std::string method = "") {
  return New(config::Config{}, ClientInfo{.Endpoint = "https://svc.example.com"}, Handlers{}, nullptr,
             std::make_shared<Operation>(Operation{.Name = "Op", .HTTPMethod = std::move(method)}), {}, {});
}

class FixedRetryer final : public Retryer {
 public:
  explicit FixedRetryer(int max) : max_(max) {}
  int MaxRetries() const override { return max_; }
  Duration RetryRules(const Request&) const override { return {}; }
  bool ShouldRetry(const Request&) const override { return true; }

 private:
  int max_;
};

// A stream that cannot seek nor tell its length.
class Stream final : public body::Reader {
 public:
  explicit Stream(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A seekable reader of four bytes whose seeks can be made to fail.
class FlakySeeker final : public body::Reader {
 public:
  Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty() || pos_ >= 4) return std::size_t{0};
    buf[0] = "data"[pos_++];
    return std::size_t{1};
  }
  bool CanSeek() const override { return true; }
  Result<std::int64_t> Seek(std::int64_t off, body::Whence w) override {
    if (failSeeks) return Fail("seek broke");
    pos_ = (w == body::Whence::Start ? 0 : w == body::Whence::Current ? pos_ : 4) + off;
    return pos_;
  }
  bool failSeeks = false;

 private:
  std::int64_t pos_ = 0;
};

TEST(RequestBody, NewRequestCarriesTheExplicitEmptyBodyAndMayRetry) {
  auto r = Make();
  EXPECT_EQ(r->HTTPRequest->Body, NoBody());
  r->Error = errors::New("RequestError", "x");
  r->Retryable = true;
  r->Retryer = std::make_shared<FixedRetryer>(1);
  EXPECT_TRUE(r->WillRetry());
  r->RetryCount = 1;  // at the limit
  EXPECT_FALSE(r->WillRetry());
}

TEST(RequestBody, EveryAttemptStartsWhereTheBodyWasHandedOver) {
  auto r = Make();
  auto b = body::NewBytesReader("0123456789");
  ASSERT_TRUE(b->Seek(3, body::Whence::Start));
  r->SetReaderBody(b);
  EXPECT_EQ(r->BodyStart, 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(*body::ReadAll(*r->HTTPRequest->Body), "3456789") << attempt;
    r->ResetBody();
  }
  EXPECT_EQ(*r->BodyBytes(), "3456789");
}

TEST(RequestBody, ReaderOfAnEarlierAttemptGoesDry) {
  auto r = Make();
  r->SetStringBody("abcdef");
  auto first = r->HTTPRequest->Body;
  char buf[2];
  ASSERT_EQ(*first->Read(buf), 2u);
  r->ResetBody();
  EXPECT_EQ(*first->Read(buf), 0u);
  EXPECT_EQ(*body::ReadAll(*r->HTTPRequest->Body), "abcdef");
  // The replay function gives the next reader the same way.
  auto replay = r->HTTPRequest->GetBody();
  ASSERT_TRUE(replay);
  EXPECT_EQ(*body::ReadAll(**replay), "abcdef");
}

TEST(RequestBody, UnknownLengthIsNotSentWithGetHeadOrDelete) {
  struct Case {
    std::string method;
    bool sent;
  };
  for (const auto& c : {Case{"GET", false}, Case{"HEAD", false}, Case{"DELETE", false}, Case{"POST", true},
                        Case{"PUT", true}, Case{"", true}, Case{"get", true}}) {
    auto r = Make(c.method);
    // A stream in the SDK's wrapper: a body of unknown length.
    r->SetReaderBody(std::make_shared<body::ReaderSeekerCloser>(std::make_shared<Stream>("data")));
    ASSERT_FALSE(r->Error) << c.method;
    EXPECT_EQ(r->HTTPRequest->Body != NoBody(), c.sent) << c.method;
  }
}

TEST(RequestBody, SeekFailuresBecomeSerializationErrors) {
  auto r = Make();
  auto b = std::make_shared<FlakySeeker>();
  b->failSeeks = true;
  r->SetReaderBody(b);
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->Message(), "SerializationError: failed to determine start of request body\ncaused by: seek broke");

  auto r2 = Make();
  auto b2 = std::make_shared<FlakySeeker>();
  r2->SetReaderBody(b2);
  ASSERT_FALSE(r2->Error);
  b2->failSeeks = true;
  r2->ResetBody();
  ASSERT_TRUE(r2->Error);
  EXPECT_EQ(errors::MessageOf(*r2->Error), "failed to reset request body");
  auto cause = errors::As(*r2->Error)->OrigErr();
  ASSERT_TRUE(cause);
  EXPECT_EQ(errors::MessageOf(*cause), "failed to get next request body reader");
}

TEST(RequestBody, StreamingBodyIsSentAsItIsAndNeverRetried) {
  auto r = Make();
  auto s = std::make_shared<Stream>("streamed");
  r->SetStreamingBody(s);
  EXPECT_EQ(r->HTTPRequest->Body, s);
  r->Error = errors::New("RequestError", "x");
  r->Retryable = true;
  r->Retryer = std::make_shared<FixedRetryer>(5);
  EXPECT_FALSE(r->WillRetry());
}

}  // namespace
}  // namespace fg::cloudsdk::request
