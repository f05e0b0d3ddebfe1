#include "cloudsdk/request/request.h"

#include <gtest/gtest.h>

#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::request {
namespace {

using Names = std::vector<std::string>;

class RecordingLogger final : public config::Logger {
 public:
  void Log(const std::vector<std::string>& values) override {
    std::string line;
    for (const auto& v : values) line += (line.empty() ? "" : " ") + v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// Retries up to a fixed count whenever asked.
class CountingRetryer final : public Retryer {
 public:
  explicit CountingRetryer(int max) : max_(max) {}
  int MaxRetries() const override { return max_; }
  Duration RetryRules(const Request&) const override { return Duration{0}; }
  bool ShouldRetry(const Request&) const override { return true; }

 private:
  int max_;
};

// The after-retry step the send loop relies on, reduced to its bookkeeping.
void SimpleAfterRetry(Request& r) {
  if (!r.Retryable) r.Retryable = r.ShouldRetry();
  if (!r.WillRetry()) return;
  r.RetryCount++;
  r.Error.reset();
}

struct Fixture {
  std::vector<std::string> ran;
  Handlers handlers;
  NamedHandler Recorder(const std::string& name) {
    return {name, [this, name](Request&) { ran.push_back(name); }};
  }
  Fixture() {
    handlers.Validate.PushBackNamed(Recorder("validate"));
    handlers.Build.PushBackNamed(Recorder("build"));
    handlers.Sign.PushBackNamed(Recorder("sign"));
    handlers.Send.PushBackNamed(Recorder("send"));
    handlers.UnmarshalMeta.PushBackNamed(Recorder("meta"));
    handlers.ValidateResponse.PushBackNamed(Recorder("validateResponse"));
    handlers.Unmarshal.PushBackNamed(Recorder("unmarshal"));
    handlers.UnmarshalError.PushBackNamed(Recorder("unmarshalError"));
    handlers.Retry.PushBackNamed(Recorder("retry"));
    handlers.AfterRetry.PushBackNamed(Recorder("afterRetry"));
    handlers.AfterRetry.PushBackNamed({"core.AfterRetryHandler", SimpleAfterRetry});
    handlers.CompleteAttempt.PushBackNamed(Recorder("completeAttempt"));
    handlers.Complete.PushBackNamed(Recorder("complete"));
  }
  std::unique_ptr<Request> Make(std::shared_ptr<Retryer> retryer = nullptr, std::string endpoint = "https://svc.example.com",
                                Operation op = {.Name = "Op"}) {
    return New(config::Config{}, ClientInfo{.ServiceName = "svc", .Endpoint = std::move(endpoint)}, handlers,
               std::move(retryer), std::make_shared<Operation>(std::move(op)), {}, {});
  }
};

NamedHandler FailWith(std::string code) {
  return {"fail", [code](Request& r) { r.Error = errors::New(code, "failed"); }};
}

TEST(NewRequest, JoinsTheEndpointPathAndTheOperationPath) {
  struct Case {
    std::string endpoint, opPath, wantPath, wantQuery;
  };
  const Case cases[] = {
      {"https://svc.example.com/", "/", "/", ""},
      {"https://svc.example.com/base/", "/op", "/base/op", ""},
      {"https://svc.example.com/base", "/op", "/base/op", ""},
      {"https://svc.example.com/base", "op", "/baseop", ""},
      {"https://svc.example.com/?x=1", "/op?a=b&c", "/op", "a=b&c"},
      {"https://svc.example.com/p?x=1", "/op", "/p/op", ""},  // the endpoint's query goes
      {"https://svc.example.com?x=1", "", "", "x=1"},        // no operation path: kept
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Make(nullptr, c.endpoint, Operation{.Name = "Op", .HTTPPath = c.opPath});
    EXPECT_EQ(r->HTTPRequest->URL.Path, c.wantPath) << c.endpoint << " " << c.opPath;
    EXPECT_EQ(r->HTTPRequest->URL.RawQuery, c.wantQuery) << c.endpoint << " " << c.opPath;
    EXPECT_FALSE(r->Error);
  }
}

TEST(NewRequest, DefaultsToPostAnEmptyBodyAndNoRetries) {
  Fixture f;
  auto r = f.Make();
  EXPECT_EQ(r->HTTPRequest->Method, "POST");
  EXPECT_EQ(r->HTTPRequest->Body, NoBody());
  EXPECT_EQ(r->MaxRetries(), 0);
  EXPECT_FALSE(r->ShouldRetry());
  EXPECT_FALSE(r->ParamsFilled());
  EXPECT_FALSE(r->Context().stop_possible());
  auto get = f.Make(nullptr, "https://svc.example.com", Operation{.Name = "Op", .HTTPMethod = "GET"});
  EXPECT_EQ(get->HTTPRequest->Method, "GET");
}

TEST(NewRequest, ParamsFilledForAnEmptyRecordButNotForNone) {
  struct Empty {} record;
  Fixture f;
  auto r = New(config::Config{}, ClientInfo{.Endpoint = "https://x.example.com"}, f.handlers, nullptr,
               std::make_shared<Operation>(), ShapeRef{&record, nullptr}, {});
  EXPECT_TRUE(r->ParamsFilled());
  EXPECT_FALSE(r->DataFilled());
}

TEST(SendLoop, UnparsableEndpointFailsBeforeAnyListButComplete) {
  Fixture f;
  auto r = f.Make(nullptr, "no scheme here");
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "InvalidEndpointURL");
  EXPECT_EQ(errors::MessageOf(st.error()), "invalid endpoint uri");
  EXPECT_EQ(f.ran, (Names{"complete"}));
}

TEST(SendLoop, SuccessfulCallRunsEveryPhaseOnce) {
  Fixture f;
  auto r = f.Make();
  ASSERT_TRUE(r->Send());
  EXPECT_EQ(f.ran, (Names{"validate", "build", "sign", "send", "meta", "validateResponse", "unmarshal",
                          "completeAttempt", "complete"}));
  // Sending again skips Validate and Build.
  f.ran.clear();
  ASSERT_TRUE(r->Send());
  EXPECT_EQ(f.ran, (Names{"sign", "send", "meta", "validateResponse", "unmarshal", "completeAttempt", "complete"}));
}

TEST(SendLoop, WithoutARetryerAFailingCallMakesOneAttempt) {
  Fixture f;
  f.handlers.Send.PushBackNamed(FailWith("RequestError"));
  auto r = f.Make();
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "RequestError");
  EXPECT_EQ(std::count(f.ran.begin(), f.ran.end(), "send"), 1);
  EXPECT_EQ(r->RetryCount, 0);
  // A failed Send list skips the decoders.
  EXPECT_EQ(std::count(f.ran.begin(), f.ran.end(), "meta"), 0);
}

TEST(SendLoop, RetriesUpToTheLimitSigningEveryAttemptAndBuildingOnce) {
  Fixture f;
  f.handlers.ValidateResponse.PushBackNamed(FailWith("InternalFailure"));
  auto r = f.Make(std::make_shared<CountingRetryer>(2));
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "InternalFailure");
  EXPECT_EQ(r->RetryCount, 2);
  auto count = [&](const char* n) { return std::count(f.ran.begin(), f.ran.end(), n); };
  EXPECT_EQ(count("build"), 1);
  EXPECT_EQ(count("sign"), 3);
  EXPECT_EQ(count("send"), 3);
  EXPECT_EQ(count("unmarshalError"), 3);
  EXPECT_EQ(count("unmarshal"), 0);
  EXPECT_EQ(count("retry"), 3);
  EXPECT_EQ(count("completeAttempt"), 3);
  EXPECT_EQ(count("complete"), 1);
}

TEST(SendLoop, EachRetryGetsAFreshHttpRequestWithTheSameHeadersAndBody) {
  Fixture f;
  std::vector<std::shared_ptr<HTTPRequest>> seen;
  std::vector<std::string> bodies;
  f.handlers.Send.PushBackNamed({"capture", [&](Request& r) {
                                   seen.push_back(r.HTTPRequest);
                                   bodies.push_back(*r.BodyBytes());
                                   r.HTTPRequest->Header.Add("x-attempt", "1");
                                   if (seen.size() < 3) r.Error = errors::New("RequestError", "again");
                                 }});
  auto r = f.Make(std::make_shared<CountingRetryer>(5));
  r->SetStringBody("payload");
  ASSERT_TRUE(r->Send());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(bodies, (Names{"payload", "payload", "payload"}));
  // Headers carry over, under their canonical names: the third attempt starts with two.
  ASSERT_NE(seen[2]->Header.Values("X-Attempt"), nullptr);
  EXPECT_EQ(seen[2]->Header.Values("X-Attempt")->size(), 3u);
  EXPECT_EQ(seen[0]->Header.Values("X-Attempt")->size(), 1u);
}

TEST(SendLoop, CompleteAttemptRunsPerAttemptThatReachedSendAndNotWhenSigningFails) {
  Fixture f;
  f.handlers.Sign.PushBackNamed(FailWith("SignatureFailure"));
  auto r = f.Make(std::make_shared<CountingRetryer>(3));
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "SignatureFailure");
  EXPECT_EQ(std::count(f.ran.begin(), f.ran.end(), "completeAttempt"), 0);
  EXPECT_EQ(std::count(f.ran.begin(), f.ran.end(), "complete"), 1);
  EXPECT_EQ(std::count(f.ran.begin(), f.ran.end(), "send"), 0);
}

TEST(SendLoop, CompleteAttemptCannotChangeTheVerdict) {
  Fixture f;
  f.handlers.CompleteAttempt.PushBackNamed(FailWith("LateFailure"));
  auto r = f.Make(std::make_shared<CountingRetryer>(3));
  ASSERT_TRUE(r->Send());  // the attempt had succeeded
}

TEST(SendLoop, ValidationFailureLogsThreeStagesNotRetrying) {
  Fixture f;
  f.handlers.Validate.PushBackNamed(FailWith("MissingRegion"));
  f.handlers.Validate.AfterEachFn = HandlerListStopOnError;
  auto logger = std::make_shared<RecordingLogger>();
  auto r = New(config::Config{}.WithLogLevel(config::LogDebugWithRequestErrors).WithLogger(logger),
               ClientInfo{.ServiceName = "svc", .Endpoint = "https://svc.example.com"}, f.handlers, nullptr,
               std::make_shared<Operation>(Operation{.Name = "Op"}), {}, {});
  ASSERT_FALSE(r->Send());
  ASSERT_EQ(logger->lines.size(), 3u);
  const char* stages[] = {"Validate Request", "Build Request", "Sign Request"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(logger->lines[i], fmt::format("DEBUG: {} svc/Op failed, not retrying, error MissingRegion: failed", stages[i]));
}

TEST(SendLoop, RetryAttemptsAreLoggedWhenAsked) {
  Fixture f;
  f.handlers.Send.PushBackNamed({"flaky", [n = 0](Request& r) mutable {
                                   if (n++ < 1) r.Error = errors::New("RequestError", "again");
                                 }});
  auto logger = std::make_shared<RecordingLogger>();
  auto r = New(config::Config{}.WithLogLevel(config::LogDebugWithRequestRetries | config::LogDebugWithRequestErrors).WithLogger(logger),
               ClientInfo{.ServiceName = "svc", .Endpoint = "https://svc.example.com"}, f.handlers,
               std::make_shared<CountingRetryer>(3), std::make_shared<Operation>(Operation{.Name = "Op"}), {}, {});
  ASSERT_TRUE(r->Send());
  EXPECT_EQ(logger->lines,
            (Names{"DEBUG: Send Request svc/Op failed, attempt 0/3, error RequestError: again",
                   "DEBUG: Retrying Request svc/Op, attempt 1"}));
}

TEST(SendLoop, ErrorClearedWithoutRetryableEndsInSuccess) {
  // A Retry handler that swallows the failure: the call ends with no error.
  Fixture f;
  f.handlers.Send.PushBackNamed(FailWith("Whatever"));
  f.handlers.Retry.PushBackNamed({"swallow", [](Request& r) {
                                    r.Error.reset();
                                    r.Retryable = false;
                                  }});
  auto r = f.Make(std::make_shared<CountingRetryer>(3));
  EXPECT_TRUE(r->Send());
}

TEST(SendLoop, CompleteRunsWhenAHandlerThrows) {
  Fixture f;
  f.handlers.Send.PushBackNamed({"throws", [](Request&) { throw std::runtime_error("handler bug"); }});
  auto r = f.Make();
  EXPECT_THROW((void)r->Send(), std::runtime_error);
  EXPECT_EQ(f.ran.back(), "complete");
}

TEST(SetContext, BindsACopyOfTheHttpRequest) {
  Fixture f;
  auto r = f.Make();
  auto before = r->HTTPRequest;
  std::stop_source src;
  r->SetContext(src.get_token());
  EXPECT_NE(r->HTTPRequest, before);
  EXPECT_TRUE(r->Context().stop_possible());
  EXPECT_TRUE(r->HTTPRequest->Context.stop_possible());
  EXPECT_EQ(r->HTTPRequest->URL.Host, before->URL.Host);
}

TEST(Presign, RefusesANonPositiveExpiry) {
  Fixture f;
  auto r = f.Make();
  for (Duration d : {Duration{0}, Duration{-1}}) {
    auto u = r->Presign(d);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(),
              "InvalidPresignExpireError: presigned URL requires an expire duration greater than 0");
  }
}

TEST(Presign, SignsACopyAndLeavesTheRequestAlone) {
  Fixture f;
  f.handlers.Sign.PushBackNamed({"query-signer", [](Request& r) {
                                   r.HTTPRequest->URL.RawQuery = "X-Zth-Expires=" + std::to_string(
                                       std::chrono::duration_cast<std::chrono::seconds>(r.ExpireTime).count());
                                   r.SignedHeaderVals.Set("host", r.HTTPRequest->URL.Host);
                                 }});
  auto r = f.Make();
  auto p = r->PresignRequest(std::chrono::minutes(15));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "https://svc.example.com?X-Zth-Expires=900");
  EXPECT_EQ(p->signedHeaders.Get("Host"), "svc.example.com");
  EXPECT_EQ(r->HTTPRequest->URL.RawQuery, "");
  EXPECT_FALSE(r->IsPresigned());
}

}  // namespace
}  // namespace fg::cloudsdk::request
