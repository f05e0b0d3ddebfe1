/*
 * Checks how failures are sorted into those worth retrying, those that mean throttling and those
 * caused by expired credentials. Bare errors go to the free functions first; then WithReply puts
 * an error and a reply status into a Request, whose own methods also weigh the status and the
 * codes set on that request. The reply is filled in by hand and nothing is sent, so the verdicts
 * depend on the error, the status and the request's fields alone.
 */
#include <gtest/gtest.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::request {
namespace {

// Kinds of the HTTP client's failures, as it tags them.
constexpr ErrorKind kCanceled{"canceled"};
constexpr ErrorKind kTemporary{"temporary"};
// An unresolved name is retried even when the error also carries WithRetry(false), so this tag
// outweighs that verdict.
constexpr ErrorKind kResolveFailure{"resolveFailure"};
// Resets are tagged by direction because the verdicts differ: under a SerializationError a reset
// on read is final, while a reset on write is retried, with WithRetry(false) set on both.
constexpr ErrorKind kResetOnRead{"resetOnRead"};
constexpr ErrorKind kResetOnWrite{"resetOnWrite"};
constexpr ErrorKind kInvalidRequest{"invalidRequest"};

// A transport failure as the HTTP client words it.
Error Transport(std::string reason) { return Error("POST \"https://svc.example.com/\": " + reason); }

// Errors judged alone, without a reply. A cancel is final whatever lies beneath it. An unlisted
// code is final with no cause but retryable over a plain one, and an error without a code is
// retryable unless it is tagged as canceled.
TEST(RetryClassification, ErrorTable) {
  struct Case {
    const char* name;
    Error err;
    bool retryable;
  };
  // In the wrapper rows the cause decides: ReadError over RequestTimeout gives yes,
  // SerializationError over a cause marked WithRetry(false) gives no, and a wrapper with no cause
  // gives no.
  const Case cases[] = {
      {"canceled whatever its cause", errors::New("RequestCanceled", "c", Error("connection reset")), false},
      {"unlisted code, no cause", errors::New("Unlisted", "m"), false},
      {"unlisted code, plain cause", errors::New("Unlisted", "m", Error("something")), true},
      {"listed code, no cause", errors::New("RequestTimeout", "m"), true},
      {"expired credentials", errors::New("ExpiredTokenException", "m"), true},
      {"send failure over refused connection", errors::New("RequestError", "send request failed",
                                                           Transport("Failed to connect: Connection refused")), true},
      {"send failure, client canceled", errors::New("RequestError", "send request failed",
                                                    Transport("request canceled").Tagged(kCanceled)), false},
      {"send failure, temporary", errors::New("RequestError", "send request failed",
                                              Transport("Recv failure: Connection reset by peer").Tagged(kTemporary)), true},
      {"send failure, verdict no", errors::New("RequestError", "send request failed",
                                               Transport("reply body exceeds 16 bytes").WithRetry(false)), false},
      {"wrapper over reset words the client did not tag", errors::New("SerializationError", "m",
                                                                    Error("connection reset").WithRetry(false)), false},
      {"wrapper over retryable code", errors::New("ReadError", "m", errors::New("RequestTimeout", "t")), true},
      {"wrapper without cause", errors::New("SerializationError", "m"), false},
      {"send failure, name did not resolve", errors::New("RequestError", "send request failed",
                                                         Transport("Could not resolve host").Tagged(kResolveFailure).WithRetry(false)), true},
      {"send failure, request refused by the client", errors::New("RequestError", "send request failed",
                                                                  Transport("header value holds LF").Tagged(kInvalidRequest)), false},
      {"wrapper over reset on read", errors::New("SerializationError", "m",
                                                 Transport("Recv failure").Tagged(kResetOnRead).WithRetry(false)), false},
      {"wrapper over reset on write", errors::New("SerializationError", "m",
                                                  Transport("Send failure").Tagged(kResetOnWrite).WithRetry(false)), true},
      {"plain error", Error("anything"), true},
      {"plain cancel", Transport("request canceled").Tagged(kCanceled), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsErrorRetryable(c.err), c.retryable) << c.name;
  // With no error there is nothing to retry, so the empty optional must give false and not fall
  // into the lenient answer for plain errors.
  EXPECT_FALSE(IsErrorRetryable(std::nullopt));
}

TEST(RetryClassification, ThrottleAndExpiredCodeSets) {
  // Walking the sets themselves ties the lookup to the lists, so a code that is listed but not
  // recognised fails by name.
  for (auto code : ThrottleCodes()) EXPECT_TRUE(IsErrorThrottle(errors::New(std::string(code), "m"))) << code;
  for (auto code : CredsExpiredCodes()) EXPECT_TRUE(IsErrorExpiredCreds(errors::New(std::string(code), "m"))) << code;
  // The loops above would pass on an empty set. The sizes close that gap, and they must be updated
  // together with any code added or removed.
  EXPECT_EQ(ThrottleCodes().size(), 11u);
  EXPECT_EQ(CredsExpiredCodes().size(), 3u);
  EXPECT_EQ(RetryableCodes().size(), 4u);
  // Codes are matched exactly, so a lower-case spelling is a different code.
  EXPECT_FALSE(IsErrorThrottle(errors::New("throttling", "case matters")));
  // Here the word is the message of an error that has no code, and message text does not count as
  // a code.
  EXPECT_FALSE(IsErrorThrottle(Error("Throttling")));
  EXPECT_FALSE(IsErrorExpiredCreds(std::nullopt));
}

// Builds a request as it stands after an attempt. A negative status means no reply arrived and
// leaves HTTPResponse unset, which differs from a reply with an odd status.
std::unique_ptr<Request> WithReply(int status, std::optional<Error> err) {
  auto r = New(config::Config{}, ClientInfo{.Endpoint = "https://svc.example.com"}, Handlers{}, nullptr,
               std::make_shared<Operation>(), {}, {});
  if (status >= 0) {
    r->HTTPResponse = std::make_shared<HTTPResponse>();
    r->HTTPResponse->StatusCode = status;
  }
  r->Error = std::move(err);
  return r;
}

// Status and code judged together. Retryable and throttled are separate answers: 503 with an
// unlisted code is throttled yet not retryable by itself, and 501 is neither, unlike its
// neighbours 500 and 502.
TEST(RetryClassification, RequestTable) {
  struct Case {
    int status;
    std::string code;
    bool retryable, throttle;
  };
  const Case cases[] = {
      {500, "Unlisted", true, false},  // 500 is retryable whatever the error
      {501, "Unlisted", false, false},
      {429, "Unlisted", false, true},
      {502, "Unlisted", false, true},
      {503, "Unlisted", false, true},
      {504, "Unlisted", false, true},
      {400, "Throttling", false, true},
      {400, "RequestTimeoutException", true, false},
      {-1, "ThrottlingException", false, true},
  };
  for (const auto& c : cases) {
    // The error has no cause, so for an unlisted code a positive answer can come only from the
    // status.
    auto r = WithReply(c.status, errors::New(c.code, "m"));
    EXPECT_EQ(r->IsErrorRetryable(), c.retryable) << c.status << " " << c.code;
    EXPECT_EQ(r->IsErrorThrottle(), c.throttle) << c.status << " " << c.code;
  }
}

// A reply whose body could not be decoded is judged by its status, as the same reply with a body
// that decoded to no listed code: the failure to read it does not pass on retry. Without a reply
// the same error is not known to be final.
TEST(RetryClassification, AReplyThatCouldNotBeReadIsJudgedByItsStatus) {
  // Nests three errors: a request failure with the status, a SerializationError, and an unmarshal
  // error over a plain one. The plain innermost cause is what would make the error retryable if it
  // were judged alone.
  auto undecoded = [](int status) {
    return errors::NewRequestFailure(
        errors::New("SerializationError", "failed to decode error message",
                    errors::NewUnmarshalError(Error("invalid literal"), "failed decoding error message", "<html>")),
        status, "");
  };
  struct Case {
    int status;  // -1: no reply
    bool retryable, throttle;
  };
  // 404 and -1 carry the same kind of error and get opposite answers: with a reply the status
  // settles it as final, without one the error's causes are followed and the result is retryable.
  const Case cases[] = {
      {301, false, false}, {403, false, false}, {404, false, false}, {200, false, false}, {501, false, false},
      {500, true, false},  {429, false, true},  {503, false, true},  {-1, true, false},
  };
  for (const auto& c : cases) {
    auto r = WithReply(c.status, undecoded(c.status));
    EXPECT_EQ(r->IsErrorRetryable(), c.retryable) << c.status;
    EXPECT_EQ(r->IsErrorThrottle(), c.throttle) << c.status;
  }
}

// The same request is asked again after each change, so the verdict has to be worked out from the
// current lists at every call. A code added for retry does not become a throttle code too.
TEST(RetryClassification, PerRequestCodesAddToTheSets) {
  auto r = WithReply(400, errors::New("IDPCommunicationError", "m"));
  EXPECT_FALSE(r->IsErrorRetryable());
  r->RetryErrorCodes = {"IDPCommunicationError"};
  EXPECT_TRUE(r->IsErrorRetryable());
  EXPECT_FALSE(r->IsErrorThrottle());
  r->ThrottleErrorCodes = {"IDPCommunicationError"};
  EXPECT_TRUE(r->IsErrorThrottle());
  // RequestExpired belongs to the expired-credentials codes, and the request's method finds it
  // without any code added to the request.
  auto expired = WithReply(400, errors::New("RequestExpired", "m"));
  EXPECT_TRUE(expired->IsErrorExpired());
}

// Status 500 and a preset Retryable of true favour a retry in both steps, leaving first the
// missing error and then the retry limit to prevent it.
TEST(RetryClassification, WillRetryNeedsAnErrorAVerdictAndRoomUnderTheLimit) {
  auto r = WithReply(500, std::nullopt);
  r->Retryable = true;
  EXPECT_FALSE(r->WillRetry());  // no error; and no retryer means no retries anyway
  r->Error = errors::New("RequestError", "m");
  EXPECT_FALSE(r->WillRetry());  // NoOpRetryer
}

}  // namespace
}  // namespace fg::cloudsdk::request
