/*
 * Checks the shadow service's errors in both directions: Reject turns an error into the JSON
 * document sent to a requester, while ErrorByHttpResp and ParseRejectDoc turn a cloud reply or a
 * reject document back into an error. Each table row is one input with its expected result, and
 * the first test feeds what Reject wrote straight into ParseRejectDoc. The last test passes
 * hostile and oversized peer text through both readers. The reject tests share a fixed clock and a
 * captured logger; the reply tests need neither.
 */
#include "components/shadowservice/errors.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "components/shadowservice/epoch.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "clock_scope.h"

namespace fg::components::shadowservice {
namespace {

// The expected documents spell this value out as their "timestamp", so changing it means changing
// those strings too.
constexpr int64_t kNow = 1700000000;

class ShadowRejects : public fg::testing::LoggingTest {
 protected:
  // CaptureLogger returns a reference, so the fixture keeps only a pointer and does not delete it.
  void SetUp() override { log_ = &CaptureLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }
  fg::testing::LogCapture* log_ = nullptr;
  ClockScope clock_{kNow};
};

struct RejectCase {
  Error error;
  // An absent token and an empty one both reach Reject as "", and neither puts a clientToken
  // member in the document.
  std::optional<std::string> token;
  std::string want;
  // Dereferenced without a check in the loop, so every row must set it.
  std::optional<ErrorKind> readsBackAs;  // ParseRejectDoc of the document
};

TEST_F(ShadowRejects, RejectDocumentsAreWrittenInFieldOrderWithTheTokenOfTheRequest) {
  const RejectCase cases[] = {
      {BadRequestError("Invalid version"), "tok-1",
       R"({"code":400,"message":"Invalid version","timestamp":1700000000,"clientToken":"tok-1"})", kBadRequestError},
      {NotFoundError(), std::nullopt, R"({"code":404,"message":"Shadow Not Found","timestamp":1700000000})",
       kNotFoundError},
      {VersionConflictError(), "", R"({"code":409,"message":"Version conflict","timestamp":1700000000})",
       kVersionConflictError},
      {PayloadTooLargeError(), "<t>",
       R"({"code":413,"message":"The payload exceeds the maximum size allowed","timestamp":1700000000,"clientToken":"\u003ct\u003e"})",
       kPayloadTooLargeError},
      {InternalServerError(), std::nullopt, R"({"code":500,"message":"Internal Server Error","timestamp":1700000000})",
       kInternalServerError},
      // The local service's 503 reaches the sync as an unknown reply carrying its message.
      {DiskFullError(), std::nullopt, R"({"code":503,"message":"Disk full","timestamp":1700000000})",
       kUnknownHttpError},
      {BadRequestError("a & b\n"), std::nullopt, R"({"code":400,"message":"a \u0026 b\n","timestamp":1700000000})",
       kBadRequestError},
      // A typed error wrapped on the way up still answers with its own code and text.
      {Error::Wrap("get doc t1", NotFoundError()), std::nullopt,
       R"({"code":404,"message":"Shadow Not Found","timestamp":1700000000})", kNotFoundError},
  };
  for (const auto& c : cases) {
    std::string got = Reject(c.error, c.token.value_or(""));
    EXPECT_EQ(got, c.want) << c.error.Message();
    auto back = ParseRejectDoc(got);
    ASSERT_TRUE(back.has_value()) << got;
    EXPECT_TRUE(back->Is(*c.readsBackAs)) << got;
  }
  // Rejectable errors are answered without an Error-level log line, unlike those in the next test.
  EXPECT_TRUE(log_->appender().Messages(logging::LogLevel::Error).empty());
}

// The requester gets the fixed 500 text and its own token, but not the error's message; the log
// line names the error's type.
TEST_F(ShadowRejects, UnrejectableErrorsAreLoggedAndAnsweredAsInternalServerError) {
  const std::pair<Error, std::string> cases[] = {
      {Error("disk on fire"), "Unknown type error: unrejectable error type Error"},
      {UnauthorizedError("who are you"), "Unknown type error: unrejectable error type UnauthorizedError"},
      {UnknownHttpError("teapot"), "Unknown type error: unrejectable error type UnknownHttpError"},
  };
  for (const auto& [err, logged] : cases) {
    EXPECT_FALSE(IsRejectable(err));
    EXPECT_EQ(Reject(err, "tok"), R"({"code":500,"message":"Internal Server Error","timestamp":1700000000,"clientToken":"tok"})");
    EXPECT_TRUE(log_->Contains(logged)) << logged;
  }
}

// Shared by both reply tests. The local one parses only the body, so its rows leave status at 0. A
// kind of nullopt means the reply is no error, and text is then not compared.
struct ReplyCase {
  int status;
  std::string body;
  std::optional<ErrorKind> kind;
  std::string text;
};

// Only 200 counts as success here: 201 and 204 become unknown errors. 400, 401, 403 and unknown
// statuses keep the body as message, 404, 409, 413 and 500 replace it with a fixed text, and 415
// and 429 leave the message empty.
TEST(ShadowReplies, CloudRepliesMapByStatus) {
  const ReplyCase cases[] = {
      {200, "{}", std::nullopt, ""},
      {400, "bad body", kBadRequestError, "bad body"},
      {401, "no", kUnauthorizedError, "no"},
      {403, "forbidden", kForbiddenError, "forbidden"},
      {404, "whatever", kNotFoundError, "Shadow Not Found"},
      {409, "x", kVersionConflictError, "Version conflict"},
      {413, "x", kPayloadTooLargeError, "The payload exceeds the maximum size allowed"},
      {415, "x", kUnsupportedMediaTypeError, ""},
      {429, "slow down", kTooManyRequestsError, ""},
      {500, "x", kInternalServerError, "Internal Server Error"},
      {503, "busy", kUnknownHttpError, "busy"},
      {201, "made", kUnknownHttpError, "made"},
      {204, "", kUnknownHttpError, ""},
  };
  for (const auto& c : cases) {
    auto e = ErrorByHttpResp(c.status, c.body);
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.status;
    // The assertion above has shown that both sides agree, so an empty e means no error was
    // expected, and past this line c.kind can be dereferenced.
    if (!e) continue;
    EXPECT_TRUE(e->Is(*c.kind)) << c.status;
    EXPECT_EQ(e->Message(), c.text) << c.status;
  }
}

// A document without a numeric code, or with code 200, is not a reject and yields no error, as is
// text that isn't JSON.
TEST(ShadowReplies, LocalRepliesMapByRejectCode) {
  const ReplyCase cases[] = {
      {0, R"({"state":{"desired":{"a":1}},"version":3})", std::nullopt, ""},
      {0, "not json", std::nullopt, ""},
      {0, R"({"code":"409"})", std::nullopt, ""},
      {0, R"({"code":200,"message":"ok"})", std::nullopt, ""},
      {0, R"({"code":409,"message":"x"})", kVersionConflictError, "Version conflict"},
      {0, R"({"code":400,"message":"Invalid JSON","timestamp":1})", kBadRequestError, "Invalid JSON"},
      {0, R"({"code":401,"message":"m"})", kUnauthorizedError, "m"},
      {0, R"({"code":403,"message":"m"})", kForbiddenError, "m"},
      {0, R"({"code":404})", kNotFoundError, "Shadow Not Found"},
      {0, R"({"code":413})", kPayloadTooLargeError, "The payload exceeds the maximum size allowed"},
      {0, R"({"code":415,"message":"m"})", kUnsupportedMediaTypeError, ""},
      {0, R"({"code":429,"message":"m"})", kTooManyRequestsError, ""},
      {0, R"({"code":500,"message":"m"})", kInternalServerError, "Internal Server Error"},
      {0, R"({"code":503,"message":"Disk full"})", kUnknownHttpError, "Disk full"},
      // What decoded before a bad member counts.
      {0, R"({"code":404,"message":7})", kNotFoundError, "Shadow Not Found"},
  };
  for (const auto& c : cases) {
    auto e = ParseRejectDoc(c.body);
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.body;
    if (!e) continue;
    EXPECT_TRUE(e->Is(*c.kind)) << c.body;
    EXPECT_EQ(e->Message(), c.text) << c.body;
  }
}

// A reply's body or a reject's message is the peer's: the error shows it escaped and cut, however
// hostile, and an ordinary JSON body as it was sent.
TEST(ShadowReplies, PeerTextsReachTheErrorEscapedAndCut) {
  // The 64 spare bytes leave room for the note added to a cut text, such as "... (8192 bytes in
  // all)", which takes 23.
  constexpr std::size_t kBound = kMaxShownReplyText + 64;
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    // These are the codes whose errors carry the peer's own text; the others tested above give a
    // fixed or empty message.
    for (int status : {400, 401, 403, 503}) {
      SCOPED_TRACE(status);
      auto cloud = ErrorByHttpResp(status, h.text);
      ASSERT_TRUE(cloud.has_value());
      EXPECT_EQ(fg::testing::ErrorTextFault(*cloud, kBound, h.text), "");
      // Here the text travels as a JSON string and is decoded on the way in, so the check compares
      // against its decoded form, not the raw bytes.
      auto local = ParseRejectDoc(R"({"code":)" + std::to_string(status) +
                                  R"(,"message":)" + fg::testing::JsonStringOf(h.text) + "}");
      ASSERT_TRUE(local.has_value());
      EXPECT_EQ(fg::testing::ErrorTextFault(*local, kBound, fg::testing::Decoded(h.text)), "");
    }
  }
  const std::string body = R"({"code":400,"message":"Invalid \"state\" at a\\b","timestamp":1})";
  auto e = ErrorByHttpResp(400, body);
  ASSERT_TRUE(e.has_value());
  // The cloud path shows the whole body, and its quotes and backslashes must not be escaped a
  // second time.
  EXPECT_EQ(e->Message(), body);
  EXPECT_TRUE(e->Is(kBadRequestError));
  auto local = ParseRejectDoc(body);
  ASSERT_TRUE(local.has_value());
  // The local path shows only the decoded message member: \"state\" becomes "state" and a\\b
  // becomes a\b.
  EXPECT_EQ(local->Message(), R"(Invalid "state" at a\b)");

  // A long body shows its start and its size.
  const std::string longBody(kMaxShownReplyText * 2, 'b');
  auto cut = ErrorByHttpResp(403, longBody);
  ASSERT_TRUE(cut.has_value());
  // The size is that of the full body, twice kMaxShownReplyText. The literal 8192 therefore holds
  // only while that limit is 4096.
  EXPECT_EQ(cut->Message(), std::string(kMaxShownReplyText, 'b') + "... (8192 bytes in all)");
}

}  // namespace
}  // namespace fg::components::shadowservice
