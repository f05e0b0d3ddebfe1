/*
 * Runs request handlers one at a time, each called directly through its Fn on a request made for
 * the test, so no request leaves the process. A handler answers only by changing that request: it
 * sets Error, edits the HTTP headers and length, or runs the request's Sign list, and the checks
 * read the result there. The tables put cases on both sides of each limit. PathJoin, a plain
 * function over path segments, is checked at the end without a request.
 */
#include "cloudsdk/corehandlers/corehandlers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloudsdk/config/config.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::corehandlers {
namespace {

using namespace std::chrono_literals;
using request::Request;

// The handler lists start empty, so nothing runs unless a test calls it; a test that wants to see
// signing adds its own entry to Sign.
std::unique_ptr<Request> Make(config::Config cfg = {}, request::ClientInfo info = {.Endpoint = "https://svc.example.com"}) {
  return request::New(std::move(cfg), std::move(info), request::Handlers{}, nullptr,
                      std::make_shared<request::Operation>(request::Operation{.Name = "Op"}), {}, {});
}

// The region is judged before the endpoint: with both absent the code is MissingRegion. A region
// set to the empty string counts as absent, and a signing region makes up for a missing one.
TEST(ValidateEndpoint, RegionThenEndpoint) {
  struct Case {
    std::optional<std::string> region;
    std::string signingRegion, endpoint, wantCode;
  };
  const Case cases[] = {
      {std::nullopt, "eu-north-1", "", "MissingEndpoint"},  // a signing region is enough
      {std::nullopt, "", "", "MissingRegion"},              // even with no endpoint
      {"", "", "https://x", "MissingRegion"},
      {"eu-north-1", "", "", "MissingEndpoint"},
      {"eu-north-1", "", "https://x", ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Region = c.region;
    auto r = Make(cfg, {.Endpoint = c.endpoint, .SigningRegion = c.signingRegion});
    ValidateEndpointHandler().Fn(*r);
    EXPECT_EQ(r->Error ? errors::Code(*r->Error) : "", c.wantCode) << c.endpoint << "/" << c.signingRegion;
  }
}

TEST(ValidateParameters, CallsTheRecordsOwnCheck) {
  struct Input {
    std::optional<std::string> name;
  };
  class InputType final : public request::ShapeType {
   public:
    std::string_view ShapeName() const override { return "Input"; }
    bool HasValidate() const override { return true; }
    // The record arrives as an untyped pointer and the cast is unchecked, so this descriptor may
    // only be paired with an Input.
    Status Validate(const void* p) const override {
      if (!static_cast<const Input*>(p)->name) return Fail(errors::New("InvalidParameter", "1 validation error(s) found."));
      return Ok();
    }
  } type;
  Input in;
  // The request keeps the addresses of in and type, so both must outlive it. That is also why
  // setting in.name below is enough for the second run to see the new value.
  auto r = request::New({}, {.Endpoint = "https://x"}, {}, nullptr, std::make_shared<request::Operation>(),
                        request::ShapeRef{&in, &type}, {});
  ValidateParametersHandler().Fn(*r);
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(errors::Code(*r->Error), "InvalidParameter");
  in.name = "x";
  // Cleared by hand so that the last check speaks for the second run alone.
  r->Error.reset();
  ValidateParametersHandler().Fn(*r);
  EXPECT_FALSE(r->Error);
}

// The steps share one request and build on each other: an empty variable adds nothing, a filled
// one appends its token after a space. The handler has to read the environment at each call, since
// the value changes between calls.
TEST(UserAgent, SdkTokenAndExecutionEnvironment) {
  auto r = Make();
  SDKVersionUserAgentHandler().Fn(*r);
  EXPECT_EQ(r->HTTPRequest->Header.Get("User-Agent"), fmt::format("zanthkit/1.40.26 ({}; linux; arm)", RuntimeVersion()));
  ::setenv("ZANTH_EXECUTION_ENV", "", 1);
  AddHostExecEnvUserAgentHander().Fn(*r);
  EXPECT_EQ(r->HTTPRequest->Header.Get("User-Agent"), fmt::format("zanthkit/1.40.26 ({}; linux; arm)", RuntimeVersion()));
  ::setenv("ZANTH_EXECUTION_ENV", "Lumo_Python", 1);
  AddHostExecEnvUserAgentHander().Fn(*r);
  EXPECT_EQ(r->HTTPRequest->Header.Get("User-Agent"),
            fmt::format("zanthkit/1.40.26 ({}; linux; arm) exec-env/Lumo_Python", RuntimeVersion()));
  ::unsetenv("ZANTH_EXECUTION_ENV");
}

TEST(ContentLength, FromTheHeaderOrTheBody) {
  struct Case {
    std::string header, body, want;
  };
  const Case cases[] = {
      {"", "", ""},            // no body, no header: none
      {"", "hello", "5"},      // the body's remaining length
      {"12", "hello", "12"},   // the header wins
      {"twelve", "hello", ""}, // not a number: 0, header removed
      {"0", "hello", ""},
  };
  for (const auto& c : cases) {
    auto r = Make();
    r->SetStringBody(c.body);
    if (!c.header.empty()) r->HTTPRequest->Header.Set("Content-Length", c.header);
    BuildContentLengthHandler().Fn(*r);
    ASSERT_FALSE(r->Error);
    EXPECT_EQ(r->HTTPRequest->Header.Get("Content-Length"), c.want) << c.header << "/" << c.body;
    // The numeric length must agree with the header: "12" gives 12 although the body has 5 bytes,
    // and a removed header goes with 0.
    EXPECT_EQ(r->HTTPRequest->ContentLength, c.want.empty() ? 0 : std::stoll(c.want));
  }
}

TEST(ValidateReqSig, ResignsOnlyFromFiveMinutesOn) {
  commons::FakeClock clock;
  auto creds = std::make_shared<credentials::Credentials>(nullptr);
  struct Case {
    commons::Duration age;
    bool resigned;
  };
  // The limit is inclusive: 4 min 59 s is still fresh, exactly 5 min is signed again.
  for (const auto& c : {Case{4min + 59s, false}, Case{5min, true}, Case{10min, true}}) {
    config::Config cfg;
    cfg.WithClock(&clock).WithCredentials(creds);
    auto r = Make(cfg);
    int signs = 0;
    // The Sign list holds just this counter, so one new signing shows as one call and no signature
    // is made.
    r->Handlers.Sign.PushBackNamed({"count", [&](Request&) { ++signs; }});
    r->LastSignedAt = clock.WallNow() - c.age;
    ::testing::internal::CaptureStdout();
    ValidateReqSigHandler().Fn(*r);
    // The capture ends before the checks, as failure messages go to stdout too and would otherwise
    // be swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(signs, c.resigned ? 1 : 0) << c.age.count();
    EXPECT_EQ(out, c.resigned ? "request expired, resigning\n" : "") << c.age.count();
  }
  // Requests that carry the anonymous credentials are never signed again.
  config::Config anon;
  anon.WithClock(&clock).WithCredentials(config::AnonymousCredentials());
  auto r = Make(anon);
  int signs = 0;
  r->Handlers.Sign.PushBackNamed({"count", [&](Request&) { ++signs; }});
  // An hour is far over the limit, so only the credentials can explain that nothing is signed.
  r->LastSignedAt = clock.WallNow() - 1h;
  ValidateReqSigHandler().Fn(*r);
  EXPECT_EQ(signs, 0);
  // Never signed: the creation time counts.
  config::Config cfg;
  cfg.WithClock(&clock).WithCredentials(creds);
  auto fresh = Make(cfg);
  // LastSignedAt stays unset here. The request was made just now on the fake clock, so its age is
  // zero; an unset time taken at face value would look long expired.
  fresh->Handlers.Sign.PushBackNamed({"count", [&](Request&) { ++signs; }});
  ValidateReqSigHandler().Fn(*fresh);
  EXPECT_EQ(signs, 0);
}

TEST(ValidateResponse, StatusZeroAndFromThreeHundredOn) {
  for (int status : {0, 200, 204, 299, 300, 301, 404, 500}) {
    auto r = Make();
    r->HTTPResponse = std::make_shared<request::HTTPResponse>();
    r->HTTPResponse->StatusCode = status;
    ValidateResponseHandler().Fn(*r);
    EXPECT_EQ(r->Error.has_value(), status == 0 || status >= 300) << status;
    if (r->Error) {
      EXPECT_EQ(r->Error->Message(), "UnknownError: unknown error");
    }
  }
  auto r = Make();
  r->HTTPResponse = std::make_shared<request::HTTPResponse>();
  r->HTTPResponse->StatusCode = 500;
  // An error already on the request is not lost: it becomes the cause under the new one.
  r->Error = Error("earlier");
  ValidateResponseHandler().Fn(*r);
  EXPECT_EQ(r->Error->Message(), "UnknownError: unknown error\ncaused by: earlier");
}

TEST(PathJoin, KeepsTheTrailingSlashOfTheLastSegment) {
  struct Case {
    std::vector<std::string> segments;
    std::string want;
  };
  // For example "a//b", "./c", "../d" join to a//b/./c/../d: the double slash shrinks to one, the
  // dot goes, and ".." takes c away, leaving a/b/d. In "/a/", "../../b/" the first ".." removes a
  // and the second stops at the root, so the result is /b/ with its slash kept.
  const Case cases[] = {
      {{}, ""},
      {{"latest", "meta-data/"}, "latest/meta-data/"},
      {{"/", ""}, "/"},
      {{"/latest", "meta-data"}, "/latest/meta-data"},
      {{"a//b", "./c", "../d"}, "a/b/d"},
      {{"", ""}, ""},
      {{"/", "/"}, "/"},
      {{"/a/", "../../b/"}, "/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathJoin(c.segments), c.want) << fmt::format("{}", fmt::join(c.segments, "|"));
}

}  // namespace
}  // namespace fg::cloudsdk::corehandlers
