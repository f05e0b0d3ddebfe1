// Retry classification: whether a failed attempt is worth another, was throttling, or met
// expired credentials.
#include <algorithm>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::request {

namespace {

// Kinds the process's HTTP client tags its failures with (httpclient/httpclient.h), named here
// so the request layer needs no HTTP client.
constexpr ErrorKind kHttpCanceled{"canceled"};
constexpr ErrorKind kHttpTemporary{"temporary"};
constexpr ErrorKind kHttpTimeout{"timeout"};
constexpr ErrorKind kHttpConnectionRefused{"connectionRefused"};
constexpr ErrorKind kHttpResolveFailure{"resolveFailure"};
constexpr ErrorKind kHttpResetOnRead{"resetOnRead"};
constexpr ErrorKind kHttpResetOnWrite{"resetOnWrite"};
constexpr ErrorKind kHttpInvalidRequest{"invalidRequest"};
// The credential cache's "context ended" error (cloudsdk/credentials).
constexpr ErrorKind kCredsRequestCanceled{"RequestCanceled"};

const std::vector<std::string_view> kRetryable = {"RequestError", "RequestTimeout", "ResponseTimeout",
                                                  "RequestTimeoutException"};
const std::vector<std::string_view> kThrottle = {
    "ProvisionedThroughputExceededException", "ThrottledException", "Throttling", "ThrottlingException",
    "RequestLimitExceeded", "RequestThrottled", "RequestThrottledException", "TooManyRequestsException",
    "PriorRequestNotComplete", "TransactionInProgressException", "KomputeThrottledException"};
const std::vector<std::string_view> kCredsExpired = {"ExpiredToken", "ExpiredTokenException", "RequestExpired"};
const std::vector<std::string_view> kWrapper = {"SerializationError", "ReadError"};

template <class List>
bool In(std::string_view code, const List& list) {
  return std::find(list.begin(), list.end(), code) != list.end();
}


// The error's own verdict on whether it may pass by itself, when it has one: the transport's
// temporary and time-out tags, or a retry verdict it carries.
std::optional<bool> Temporary(const Error& err) {
  if (err.Is(kHttpTemporary) || err.Is(kHttpTimeout)) return true;
  return err.ShouldRetry();
}

// A connection reset while reading a reply is not retried (the service may have acted on the
// request); one while writing it is. The HTTP client tells the two apart; words alone decide
// nothing, since no part of this system words a reset the same way twice.
bool IsErrConnectionReset(const Error& err) { return err.Is(kHttpResetOnWrite); }

bool IsCanceled(const Error& err) { return err.Is(kHttpCanceled) || err.Is(kCredsRequestCanceled); }

// Whether the error came with a reply: a failure to send comes without one, so an error beside a
// reply is about the reply itself (a body that did not decode, say), which the reply's status
// judges, not the error.
enum class Replied : bool { No, Yes };

bool ShouldRetryError(const std::optional<Error>& origErr, Replied replied);

bool IsNestedErrorRetryable(const errors::SdkError& e) {
  if (!In(e.Code(), kWrapper)) return false;
  auto cause = e.OrigErr();
  if (!cause) return false;
  if (auto c = errors::As(*cause)) return In(c->Code(), kRetryable) || In(c->Code(), kCredsExpired);
  if (auto t = Temporary(*cause)) return *t || IsErrConnectionReset(*cause);
  return IsErrConnectionReset(*cause);
}

bool ShouldRetryError(const std::optional<Error>& origErr, Replied replied) {
  if (!origErr) return true;  // an error whose cause is unknown
  const Error& err = *origErr;
  if (auto e = errors::As(err)) {
    const std::string code = e->Code();
    if (code == "RequestCanceled") return false;
    if (IsNestedErrorRetryable(*e)) return true;
    bool shouldRetry = false;
    if (auto cause = e->OrigErr()) {
      shouldRetry = ShouldRetryError(cause, replied);
      if (code == "RequestError" && !shouldRetry) return false;
    }
    if (In(code, kRetryable) || In(code, kCredsExpired)) return true;
    return shouldRetry;
  }
  if (IsCanceled(err)) return false;
  // A request the HTTP client refused to send (a bad header) would be refused again.
  if (err.Is(kHttpInvalidRequest)) return false;
  // Refused connections are retried: the service may not be listening yet; so are names that
  // did not resolve, as any failure to dial.
  if (err.Is(kHttpConnectionRefused) || err.Is(kHttpResolveFailure)) return true;
  if (auto t = Temporary(err)) return *t || IsErrConnectionReset(err);
  // Anything else is not known to be final, unless a reply came: then it is no failure to reach
  // the service but one to read what it said, which comes the same way again.
  return replied == Replied::No;
}

bool IsErrCode(const std::optional<Error>& err, const std::vector<std::string>& codes) {
  if (!err || codes.empty()) return false;
  auto e = errors::As(*err);
  if (!e) return false;
  const std::string code = e->Code();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

const std::vector<std::string_view>& RetryableCodes() { return kRetryable; }
const std::vector<std::string_view>& ThrottleCodes() { return kThrottle; }
const std::vector<std::string_view>& CredsExpiredCodes() { return kCredsExpired; }

bool IsErrorRetryable(const std::optional<Error>& err) {
  if (!err) return false;
  return ShouldRetryError(err, Replied::No);
}

bool IsErrorThrottle(const std::optional<Error>& err) {
  if (!err) return false;
  auto e = errors::As(*err);
  return e && In(e->Code(), kThrottle);
}

bool IsErrorExpiredCreds(const std::optional<Error>& err) {
  if (!err) return false;
  auto e = errors::As(*err);
  return e && In(e->Code(), kCredsExpired);
}

bool Request::IsErrorRetryable() const {
  if (IsErrCode(Error, RetryErrorCodes)) return true;
  if (HTTPResponse && HTTPResponse->StatusCode == 500) return true;
  if (!Error) return false;
  // A failure to send leaves a made-up reply of status 0 (corehandlers).
  const bool replied = HTTPResponse && HTTPResponse->StatusCode != 0;
  return ShouldRetryError(Error, replied ? Replied::Yes : Replied::No);
}

bool Request::IsErrorThrottle() const {
  if (IsErrCode(Error, ThrottleErrorCodes)) return true;
  if (HTTPResponse) {
    switch (HTTPResponse->StatusCode) {
      case 429: case 502: case 503: case 504: return true;
      default: break;
    }
  }
  return request::IsErrorThrottle(Error);
}

bool Request::IsErrorExpired() const { return IsErrorExpiredCreds(Error); }

bool Request::WillRetry() const {
  if (!body::IsReaderSeekable(Body.get()) && HTTPRequest->Body != NoBody()) return false;
  return Error.has_value() && Retryable.value_or(false) && RetryCount < MaxRetries();
}

}  // namespace fg::cloudsdk::request
