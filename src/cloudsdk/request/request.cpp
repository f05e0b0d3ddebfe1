/*
 * Drives one SDK call from construction to its outcome. New joins endpoint and operation into an
 * HTTP request, and Send then loops: Sign (which builds on first use), one attempt, the retry
 * handlers, and a fresh HTTP request with a rewound body if another attempt is due. The steps talk
 * through the request's own fields, above all Error and Retryable, which handlers set and the loop
 * reads. The body setters keep the source in Body and give each attempt its own reader over it,
 * except for a streaming body, which is handed out as it is.
 */
#include "cloudsdk/request/request.h"

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "commons/json.h"

namespace fg::cloudsdk::request {

// The body reader of one attempt: a view of the request's body that the next attempt closes, so
// that a transport still holding it reads nothing more.
class OffsetReader final : public body::Reader {
 public:
  // Moves the shared body to the offset before wrapping it, so a reader that exists starts at the
  // right byte. A failed seek gives an error and no reader.
  static Result<std::shared_ptr<OffsetReader>> New(std::shared_ptr<body::Reader> buf, std::int64_t offset) {
    auto pos = buf->Seek(offset, body::Whence::Start);
    if (!pos) return Fail(pos.error());
    return std::shared_ptr<OffsetReader>(new OffsetReader(std::move(buf)));
  }

  Result<std::size_t> Read(std::span<char> out) override {
    std::lock_guard lock(mu_);
    // A closed reader reports end of data instead of an error. Close takes the same lock, so it
    // waits for a Read in progress, and later reads through this object no longer move the shared
    // position.
    if (closed_) return std::size_t{0};
    return buf_->Read(out);
  }
  bool CanSeek() const override { return true; }
  Result<std::int64_t> Seek(std::int64_t offset, body::Whence whence) override {
    std::lock_guard lock(mu_);
    return buf_->Seek(offset, whence);
  }
  std::optional<std::int64_t> Len() const override {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    return buf_->Len();
  }
  bool CanClose() const override { return true; }
  Status Close() override {
    std::lock_guard lock(mu_);
    // Only this view is closed; the body below stays open for the next attempt's reader.
    closed_ = true;
    return Ok();
  }
  // Closes this reader and makes a new one over the same body at the offset.
  Result<std::shared_ptr<OffsetReader>> CloseAndCopy(std::int64_t offset) {
    (void)Close();  // never fails
    return New(buf_, offset);
  }

 private:
  explicit OffsetReader(std::shared_ptr<body::Reader> buf) : buf_(std::move(buf)) {}
  mutable std::mutex mu_;
  std::shared_ptr<body::Reader> buf_;
  bool closed_ = false;
};

// By default a shape accepts its parameters.
Status ShapeType::Validate(const void*) const { return Ok(); }

namespace {

class NoOp final : public Retryer {
 public:
  int MaxRetries() const override { return 0; }
  Duration RetryRules(const Request&) const override { return Duration{0}; }
  bool ShouldRetry(const Request&) const override { return false; }
};

Status Outcome(const std::optional<fg::Error>& err) { return err ? Status(Fail(*err)) : Ok(); }

}  // namespace

std::shared_ptr<Retryer> NoOpRetryer() {
  // One shared instance serves all requests without a retryer of their own. It is never freed, so
  // it also outlasts static destruction.
  static const auto* r = new std::shared_ptr<Retryer>(std::make_shared<NoOp>());
  return *r;
}

Request::Request() = default;
Request::~Request() = default;

// The copy gets its own Operation and HTTPRequest objects, so signing it leaves the original's URL
// and headers alone. The response, the body and the body readers stay shared, so reading through
// one request moves the position the other sees.
Request::Request(const Request& o)
    : Config(o.Config),
      ClientInfo(o.ClientInfo),
      Handlers(o.Handlers.Copy()),
      Retryer(o.Retryer),
      AttemptTime(o.AttemptTime),
      Time(o.Time),
      Operation(o.Operation ? std::make_shared<request::Operation>(*o.Operation) : nullptr),
      HTTPRequest(o.HTTPRequest ? std::make_shared<request::HTTPRequest>(*o.HTTPRequest) : nullptr),
      HTTPResponse(o.HTTPResponse),
      Body(o.Body),
      BodyStart(o.BodyStart),
      Params(o.Params),
      Error(o.Error),
      Data(o.Data),
      RequestID(o.RequestID),
      RetryCount(o.RetryCount),
      Retryable(o.Retryable),
      RetryDelay(o.RetryDelay),
      NotHoist(o.NotHoist),
      SignedHeaderVals(o.SignedHeaderVals),
      LastSignedAt(o.LastSignedAt),
      DisableFollowRedirects(o.DisableFollowRedirects),
      ConnectAddress(o.ConnectAddress),
      RetryErrorCodes(o.RetryErrorCodes),
      ThrottleErrorCodes(o.ThrottleErrorCodes),
      ExpireTime(o.ExpireTime),
      context_(o.context_),
      built_(o.built_),
      streamingBody_(o.streamingBody_),
      safeBody_(o.safeBody_) {
  // The copy's body replay reads through the copy.
  if (HTTPRequest && HTTPRequest->GetBody) HTTPRequest->GetBody = [this] { return nextBody(); };
}

// Never fails outright: a bad endpoint is stored in Error, and Send returns it before any attempt.
// A null retryer or operation is replaced by a default, because later methods use both without a
// check.
std::unique_ptr<Request> New(config::Config cfg, request::ClientInfo info, const request::Handlers& handlers,
                             std::shared_ptr<request::Retryer> retryer, std::shared_ptr<request::Operation> op,
                             ShapeRef params, ShapeRef data) {
  if (!retryer) retryer = NoOpRetryer();
  if (!op) op = std::make_shared<request::Operation>();
  std::unique_ptr<Request> r(new Request());

  auto http = std::make_shared<request::HTTPRequest>();
  http->Method = op->HTTPMethod.empty() ? "POST" : op->HTTPMethod;
  std::optional<fg::Error> err;
  if (!info.Endpoint.empty()) {
    auto u = ParseURL(info.Endpoint);
    if (u) {
      http->URL = std::move(*u);
    } else {
      err = errors::New("InvalidEndpointURL", "invalid endpoint uri", u.error());
    }
  }
  if (!op->HTTPPath.empty()) {
    std::string_view opPath = op->HTTPPath;
    std::string_view query;
    if (auto q = opPath.find('?'); q != std::string_view::npos) {
      query = opPath.substr(q + 1);
      opPath = opPath.substr(0, q);
    }
    // Drops one slash when both sides have one: an endpoint path "/base/" and an operation path
    // "/x?y=1" give the path "/base/x" and the query "y=1".
    if (!http->URL.Path.empty() && http->URL.Path.back() == '/' && !opPath.empty() && opPath.front() == '/')
      opPath.remove_prefix(1);
    http->URL.Path += opPath;
    // Replaces a query that came with the endpoint, even when the operation path has none.
    http->URL.RawQuery = std::string(query);
  }

  r->Config = std::move(cfg);
  r->ClientInfo = std::move(info);
  r->Handlers = handlers.Copy();
  r->Retryer = std::move(retryer);
  r->Time = r->Clock().WallNow();
  r->ExpireTime = Duration{0};
  r->Operation = std::move(op);
  r->HTTPRequest = std::move(http);
  r->Params = params;
  r->Error = std::move(err);
  r->Data = data;
  // Must come after Operation and HTTPRequest are set, since preparing the body may read the one
  // and writes to the other.
  r->SetBufferBody({});
  return r;
}

void Request::ApplyOptions(const std::vector<Option>& opts) {
  for (const auto& o : opts)
    if (o) o(*this);
}

void Request::ApplyOptions(std::initializer_list<Option> opts) {
  for (const auto& o : opts)
    if (o) o(*this);
}

void Request::SetContext(std::stop_token ctx) {
  context_ = ctx;
  // Works on a copy of the HTTP request, so whoever still holds the old one keeps it with its old
  // context.
  auto copy = std::make_shared<request::HTTPRequest>(*HTTPRequest);
  copy->Context = std::move(ctx);
  HTTPRequest = std::move(copy);
}

int Request::MaxRetries() const { return Retryer->MaxRetries(); }
Duration Request::RetryRules() const { return Retryer->RetryRules(*this); }
bool Request::ShouldRetry() const { return Retryer->ShouldRetry(*this); }

void Request::debugFailure(std::string_view stage, std::string_view retryText) const {
  if (!config::Matches(Config.LogLevel, config::LogDebugWithRequestErrors) || !Config.Logger) return;
  config::LogLine(*Config.Logger, fmt::format("DEBUG: {} {}/{} failed, {}, error {}", stage, ClientInfo.ServiceName,
                                              Operation->Name, retryText, ErrorText(Error)));
}

std::string Request::attemptText() const { return fmt::format("attempt {}/{}", RetryCount, MaxRetries()); }

// Validates and builds until both have succeeded once; after that only the current Error decides
// the result. A failure leaves built_ false, so the next call starts again with Validate.
Status Request::Build() {
  if (!built_) {
    Handlers.Validate.Run(*this);
    if (Error) {
      debugFailure(kStageValidate, "not retrying");
      return Fail(*Error);
    }
    Handlers.Build.Run(*this);
    if (Error) {
      debugFailure(kStageBuild, "not retrying");
      return Fail(*Error);
    }
    // Set only after both lists have passed, so retries go straight to signing and do not apply
    // the Build handlers twice.
    built_ = true;
  }
  return Outcome(Error);
}

Status Request::Sign() {
  if (auto st = Build(); !st) {
    debugFailure(kStageBuild, "not retrying");
    return st;
  }
  // Must run before the Sign handlers, so that they see the same Host value that is sent.
  SanitizeHostForHeader(*HTTPRequest);
  Handlers.Sign.Run(*this);
  return Outcome(Error);
}

// Makes one exchange and reports whether it ended without an error. Failures stay in Error for the
// Retry handlers to judge.
bool Request::attempt() {
  // Forgets the verdict on the previous attempt; unless a handler decides anew, Send takes the
  // missing value as no retry.
  Retryable.reset();
  Handlers.Send.Run(*this);
  if (Error) {
    debugFailure(kStageSend, attemptText());
  } else {
    Handlers.UnmarshalMeta.Run(*this);
    // Runs even if UnmarshalMeta set an error; the check comes after both lists, and an error from
    // either leads to UnmarshalError.
    Handlers.ValidateResponse.Run(*this);
    if (Error) {
      Handlers.UnmarshalError.Run(*this);
      debugFailure(kStageValidateResponse, attemptText());
    } else {
      Handlers.Unmarshal.Run(*this);
      if (Error) debugFailure(kStageUnmarshal, attemptText());
    }
  }
  // Taken before CompleteAttempt runs, so handlers there cannot turn a success into a retry or a
  // failure into a success.
  const bool ok = !Error;
  Handlers.CompleteAttempt.Run(*this);
  return ok;
}

Status Request::prepareRetry() {
  if (config::Matches(Config.LogLevel, config::LogDebugWithRequestRetries) && Config.Logger)
    config::LogLine(*Config.Logger, fmt::format("DEBUG: Retrying Request {}/{}, attempt {}", ClientInfo.ServiceName,
                                                Operation->Name, RetryCount));
  // The next attempt gets a new request object, as the transport may still hold the old one. Its
  // body is left null until ResetBody fills it.
  HTTPRequest = CopyHTTPRequest(*HTTPRequest, nullptr);
  ResetBody();
  // Send gets here only with Error cleared, so an error found now comes from ResetBody.
  if (Error) return Fail(errors::New("SerializationError", "failed to prepare body for retry", *Error));
  if (HTTPResponse && HTTPResponse->Body) (void)HTTPResponse->Body->Close();  // the old reply is done with
  return Ok();
}

Status Request::Send() {
  // The Complete list runs once on every way out, after the outcome is fixed.
  struct Complete {
    Request& r;
    ~Complete() { r.Handlers.Complete.Run(r); }
  } complete{*this};

  // An error from construction or a body setter ends the call before any attempt; the Complete
  // handlers still run.
  if (Error) return Fail(*Error);
  for (;;) {
    // Each round starts without an error, because Build and Sign would take an old one for their
    // own failure.
    Error.reset();
    AttemptTime = Clock().WallNow();
    if (auto st = Sign(); !st) {
      debugFailure(kStageSign, "not retrying");
      return st;
    }
    if (attempt()) return Ok();

    Handlers.Retry.Run(*this);
    Handlers.AfterRetry.Run(*this);
    // Another attempt needs both an Error cleared by the handlers and Retryable set to true. This
    // loop does not itself compare RetryCount with MaxRetries. If Error is cleared but Retryable
    // is false or unset, the call ends as a success.
    if (Error || !Retryable.value_or(false)) return Outcome(Error);

    if (auto st = prepareRetry(); !st) {
      // Stored as well as returned, so the Complete handlers, which run on the way out, see why
      // the call ended.
      Error = st.error();
      return st;
    }
  }
}

// Builds and signs a copy without sending it, and returns the signed URL with the header values
// recorded by signing. Expiry, headers and errors land on the copy. An expiry of zero or less is
// refused.
Result<Request::Presigned> Request::PresignRequest(Duration expire) {
  Request copy(*this);
  if (expire <= Duration{0})
    return Fail(errors::New("InvalidPresignExpireError", "presigned URL requires an expire duration greater than 0"));
  copy.ExpireTime = expire;
  if (copy.Operation->BeforePresignFn) {
    // Runs before Build and Sign, so what the hook changes on the copy is still covered by the
    // signature.
    if (auto st = copy.Operation->BeforePresignFn(copy); !st) return Fail(st.error());
  }
  if (auto st = copy.Sign(); !st) return Fail(st.error());
  return Presigned{copy.HTTPRequest->URL.String(), copy.SignedHeaderVals};
}

// Returns the URL alone; a caller that also needs the signed headers must use PresignRequest.
// NotHoist is cleared on a copy, so the caller's setting stays.
Result<std::string> Request::Presign(Duration expire) {
  Request copy(*this);
  copy.NotHoist = false;
  auto p = copy.PresignRequest(expire);
  if (!p) return Fail(p.error());
  return p->url;
}

// Bodies.

void Request::SetBufferBody(std::string bytes) { SetReaderBody(body::NewBytesReader(std::move(bytes))); }

void Request::SetStringBody(std::string s) { SetReaderBody(body::NewBytesReader(std::move(s))); }

void Request::SetReaderBody(std::shared_ptr<body::Reader> r) {
  // The new body replaces a streaming one too: the debug dump hands over here the bytes it read
  // from a stream, which then must be what is sent and what the signer hashes.
  streamingBody_.reset();
  setReaderBody(std::move(r));
}

// Shared end of the body setters. It leaves streamingBody_ alone, so each caller must have set or
// cleared that first. A null reader counts as an empty body.
void Request::setReaderBody(std::shared_ptr<body::Reader> r) {
  if (!r) r = body::NewBytesReader({});
  Body = r;
  if (body::IsReaderSeekable(r.get())) {
    auto pos = r->Seek(0, body::Whence::Current);
    if (!pos) {
      Error = errors::New("SerializationError", "failed to determine start of request body", pos.error());
      return;
    }
    // The body begins where the reader stands now, not at its first byte: a reader handed over at
    // position 10 is sent from byte 10 on every attempt.
    BodyStart = *pos;
  }
  ResetBody();
}

void Request::SetStreamingBody(std::shared_ptr<body::Reader> stream) {
  // Must be set before setReaderBody, whose ResetBody then passes on the raw stream; Body itself
  // holds the seekable wrapper.
  streamingBody_ = stream;
  setReaderBody(std::make_shared<body::ReaderSeekerCloser>(std::move(stream)));
}

// Puts a fresh reader into the current HTTP request. On failure only Error changes, and the
// request keeps the body it had.
void Request::ResetBody() {
  auto b = nextBody();
  if (!b) {
    Error = errors::New("SerializationError", "failed to reset request body", b.error());
    return;
  }
  HTTPRequest->Body = std::move(*b);
  HTTPRequest->GetBody = [this] { return nextBody(); };
}

// Gives the reader for the next attempt. A stream is returned as it stands, without rewinding; any
// other body gets a new OffsetReader at BodyStart.
Result<std::shared_ptr<body::Reader>> Request::nextBody() {
  if (streamingBody_) return streamingBody_;
  // The old reader is closed before the body is rewound, so a late read by a transport cannot eat
  // bytes of the new attempt.
  if (safeBody_) (void)safeBody_->Close();  // never fails

  auto reader = OffsetReader::New(Body, BodyStart);
  if (!reader) {
    safeBody_.reset();
    return Fail(errors::New("SerializationError", "failed to get next request body reader", reader.error()));
  }
  // Kept even when NoBody is returned below, so GetBody still has a reader to give.
  safeBody_ = *reader;

  auto len = body::SeekerLen(*Body);
  if (!len) return Fail(errors::New("SerializationError", "failed to compute request body size", len.error()));
  if (*len == 0) return NoBody();
  if (*len > 0) return std::shared_ptr<body::Reader>(safeBody_);
  // Unknown length: methods that carry no body send none.
  const std::string& m = Operation->HTTPMethod;
  // An operation without a method, which New sends as POST, passes this check and keeps its body.
  if (m == "GET" || m == "HEAD" || m == "DELETE") return NoBody();
  return std::shared_ptr<body::Reader>(safeBody_);
}

std::shared_ptr<body::Reader> Request::GetBody() const {
  // A streaming body has no offset reader of its own (the one left from an earlier body would be
  // stale): the signer reads the stream's wrapper, which seeks back after hashing when the stream
  // can seek and is refused as unseekable when it cannot.
  if (streamingBody_) return Body;
  return safeBody_;
}

// Reads the whole body of the current attempt and, where the reader can seek, puts it back for
// sending. A stream that cannot seek is used up, so the caller must set the bytes it got as the
// new body.
Result<std::string> Request::BodyBytes() const {
  const auto& b = HTTPRequest->Body;
  if (!b || b == NoBody()) return std::string();
  if (b != safeBody_) {
    // A stream: one that can seek is put back where it stood, one that cannot is read up.
    if (!b->CanSeek()) return body::ReadAll(*b);
    auto at = b->Seek(0, body::Whence::Current);
    if (!at) return Fail(at.error());
    auto bytes = body::ReadAll(*b);
    if (!bytes) return bytes;
    auto back = b->Seek(*at, body::Whence::Start);
    if (!back) return Fail(back.error());
    return bytes;
  }
  // Rewinds before reading, so the result is complete even if part was already read, and once more
  // afterwards so that sending starts at the first byte.
  auto start = safeBody_->Seek(BodyStart, body::Whence::Start);
  if (!start) return Fail(start.error());
  auto bytes = body::ReadAll(*safeBody_);
  if (!bytes) return bytes;
  auto back = safeBody_->Seek(BodyStart, body::Whence::Start);
  if (!back) return Fail(back.error());
  return bytes;
}

// Utilities.

std::shared_ptr<request::HTTPRequest> CopyHTTPRequest(const request::HTTPRequest& r, std::shared_ptr<body::Reader> b) {
  auto c = std::make_shared<request::HTTPRequest>(r);
  c->Body = std::move(b);
  request::Header h;
  // Adding value by value gives the copy its own lists and canonical names: a key written straight
  // into the map as "x-id" arrives as "X-Id".
  for (const auto& [name, values] : r.Header)
    for (const auto& v : values) h.Add(name, v);
  c->Header = std::move(h);
  return c;
}

namespace {

bool IsDefaultPort(std::string_view scheme, std::string_view port) {
  if (port.empty()) return true;
  return (commons::EqualFoldAscii(scheme, "http") && port == "80") ||
         (commons::EqualFoldAscii(scheme, "https") && port == "443");
}

}  // namespace

// Drops a port that the scheme implies from the Host value: with https, "example.com:443" becomes
// "example.com", while "example.com:8443" is left alone. URL.Host is not touched, so the address
// to connect to keeps its port.
void SanitizeHostForHeader(request::HTTPRequest& r) {
  const std::string host = !r.Host.empty() ? r.Host : r.URL.Host;
  std::string_view h = host;
  std::string_view port;
  if (auto colon = h.find(':'); colon != std::string_view::npos) {
    // In a bracketed address only a colon right after the bracket starts a port, so "[::1]" counts
    // as having none.
    if (auto bc = h.find("]:"); bc != std::string_view::npos) {
      port = h.substr(bc + 2);
    } else if (h.find(']') == std::string_view::npos) {
      port = h.substr(colon + 1);
    }
  }
  if (port.empty() || !IsDefaultPort(r.URL.Scheme, port)) return;
  if (auto close = h.find(']'); close != std::string_view::npos) {
    std::string_view name = h.substr(0, close);
    if (!name.empty() && name.front() == '[') name.remove_prefix(1);
    r.Host = std::string(name);
  } else {
    r.Host = std::string(h.substr(0, h.find(':')));
  }
}

// Appends to the existing value with one blank between; the first token gets no leading blank.
void AddToUserAgent(Request& r, std::string_view s) {
  std::string ua = r.HTTPRequest->Header.Get("User-Agent");
  if (!ua.empty()) ua += ' ';
  ua += s;
  r.HTTPRequest->Header.Set("User-Agent", std::move(ua));
}

HandlerFn MakeAddToUserAgentHandler(std::string_view name, std::string_view version, std::vector<std::string> extra) {
  std::string token = fmt::format("{}/{}", name, version);
  // Name "app", version "1.2" and extras "a" and "b" give "app/1.2 (a; b)".
  if (!extra.empty()) token += fmt::format(" ({})", fmt::join(extra, "; "));
  return MakeAddToUserAgentFreeFormHandler(std::move(token));
}

HandlerFn MakeAddToUserAgentFreeFormHandler(std::string s) {
  // Each run appends the text again, and headers carry over to retries, so this belongs in a list
  // that runs once per request, such as Build.
  return [s = std::move(s)](Request& r) { AddToUserAgent(r, s); };
}

}  // namespace fg::cloudsdk::request
