/*
 * Supplies the standard steps of a request's life as named handlers: validation, user agent,
 * content length, renewal of an old signature, sending, judging the reply and preparing a retry.
 * The handlers talk to each other only through the Request: Send leaves either a reply or an error
 * with a made-up reply, ValidateResponse turns a bad status into an error, and AfterRetry decides
 * on another attempt, waits and clears the error. A status of 0 means that no reply came. Two
 * helpers, the shared default HTTP client and a path joiner, are offered besides.
 */
#include "cloudsdk/corehandlers/corehandlers.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cloudsdk/body/body.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"
#include "commons/http_status.h"
#include "commons/parse_int.h"
#include "httpclient/httpclient.h"

namespace fg::cloudsdk::corehandlers {

using request::NamedHandler;
using request::Request;

namespace {

constexpr auto kResignAfter = std::chrono::minutes(5);

// The region is checked first, so a request that lacks both reports the missing region. Either a
// signing region or a configured region is enough.
void ValidateEndpoint(Request& r) {
  if (r.ClientInfo.SigningRegion.empty() && config::StringValue(r.Config.Region).empty()) {
    r.Error = config::ErrMissingRegion();
  } else if (r.ClientInfo.Endpoint.empty()) {
    r.Error = config::ErrMissingEndpoint();
  }
}

void ValidateParameters(Request& r) {
  // Parameters that are not filled in, or whose type has no validation, pass without an error.
  if (!r.ParamsFilled() || !r.Params.type || !r.Params.type->HasValidate()) return;
  if (auto st = r.Params.type->Validate(r.Params.ptr); !st) r.Error = st.error();
}

void AddHostExecEnvUserAgent(Request& r) {
  const char* env = std::getenv(std::string(kExecEnvVar).c_str());
  // A variable that is set but empty counts as not set, which avoids a user-agent entry ending in
  // a bare slash.
  if (env && *env) request::AddToUserAgent(r, fmt::format("exec-env/{}", env));
}

void BuildContentLength(Request& r) {
  std::int64_t length = 0;
  // A length already in the header wins and the body is not measured. Text that does not parse as
  // a number counts as 0, so the header is then removed below.
  if (std::string slength = r.HTTPRequest->Header.Get("Content-Length"); !slength.empty()) {
    length = commons::ParseInt(slength, 10, 64).value_or(0);
  } else if (r.Body) {
    auto n = body::SeekerLen(*r.Body);
    if (!n) {
      r.Error = errors::New("SerializationError", "failed to get request body's length", n.error());
      return;
    }
    length = *n;
  }
  // Keeps the ContentLength field and the header in step: 12 sets both, while 0 or a negative
  // number zeroes the field and deletes the header.
  if (length > 0) {
    r.HTTPRequest->ContentLength = length;
    r.HTTPRequest->Header.Set("Content-Length", std::to_string(length));
  } else {
    r.HTTPRequest->ContentLength = 0;
    r.HTTPRequest->Header.Del("Content-Length");
  }
}

void ValidateReqSig(Request& r) {
  if (r.Config.Credentials == config::AnonymousCredentials()) return;
  // A request without a recorded signing time is aged from its own time instead.
  const auto signedTime = r.LastSignedAt != request::Time{} ? r.LastSignedAt : r.Time;
  // Signed at 10:00:00, a request goes out unchanged at 10:04:59 and is signed again from 10:05:00
  // on. This matters for retries, which may be sent long after the first signing.
  if (signedTime + kResignAfter > r.Clock().WallNow()) return;
  std::fputs("request expired, resigning\n", stdout);
  std::fflush(stdout);
  (void)r.Sign();  // a failure stands in the request's Error
}

// Builds a reply with an empty but non-null body, so later handlers can read and close it like a
// real one. The status text is "302 Found" for 302, and the bare number for a status without a
// known reason.
std::shared_ptr<request::HTTPResponse> MadeUpReply(int status) {
  auto resp = std::make_shared<request::HTTPResponse>();
  resp->StatusCode = status;
  const std::string reason = std::string(commons::HttpStatusReason(status));
  resp->Status = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  resp->Body = body::NewBytesReader({});
  resp->ContentLength = 0;
  return resp;
}

void HandleSendError(Request& r, const Error& err) {
  if (r.HTTPResponse && r.HTTPResponse->Body) (void)r.HTTPResponse->Body->Close();  // done with
  // A reply the HTTP client gave up on (a redirect it could not follow) is judged as that reply,
  // by the status the error carries; the error's text, which holds the URL, is never read.
  if (auto status = httpclient::GivenUpStatus(err); status && !err.Is(httpclient::kCanceled)) {
    // Error is left alone here; ValidateResponse makes an error of the status, as it would for a
    // reply that arrived in full. Cancellation is excluded above so that it always takes the path
    // below.
    r.HTTPResponse = MadeUpReply(*status);
    return;
  }
  // A reply of an earlier attempt is not this attempt's: the failure alone is judged.
  r.HTTPResponse = MadeUpReply(0);
  r.Error = errors::New("RequestError", "send request failed", err);
  // A cancelled request can fail in many ways on the network side, so the stop token is asked as
  // well as the error. The cancellation replaces the general send error, and the request is marked
  // as not to be retried.
  if (r.Context().stop_requested() || err.Is(httpclient::kCanceled)) {
    r.Error = errors::New("RequestCanceled", "request context canceled", config::ContextCanceled());
    r.Retryable = false;
  }
}

void Send(Request& r) {
  const auto& http = *r.HTTPRequest;
  std::shared_ptr<const httpclient::HttpClient> client = r.Config.HTTPClient ? r.Config.HTTPClient : DefaultHTTPClient();

  httpclient::Request req;
  req.method = http.Method;
  req.url = http.URL.String();
  // The Host sent is the one signed.
  req.headers.emplace_back("Host", http.Host.empty() ? http.URL.Host : http.Host);
  for (const auto& [name, values] : http.Header) {
    // Host was added above from the request's own field; copying it from the headers too would
    // send it twice.
    if (name == "Host") continue;
    for (const auto& v : values) req.headers.emplace_back(name, v);
  }
  // NoBody is a shared marker compared by identity; it and a null body both send no body.
  if (http.Body && http.Body != request::NoBody()) {
    auto bytes = r.BodyBytes();
    if (!bytes) {
      // Status 0 keeps a reply from an earlier attempt from being judged as the answer to this
      // one.
      r.HTTPResponse = MadeUpReply(0);
      r.Error = errors::New("SerializationError", "failed to read request body", bytes.error());
      return;
    }
    req.body = std::move(*bytes);
  }
  req.followRedirects = !r.DisableFollowRedirects;
  req.connectAddress = r.ConnectAddress;
  // A signature binds host and headers: its redirects are followed only to the same host over https.
  req.signedRequest = r.Config.Credentials && r.Config.Credentials != config::AnonymousCredentials();
  req.stop = r.Context();

  // The whole reply is read into memory here, up to kMaxReplyBody, so the code after it works on
  // complete bytes and has no network stream left to manage.
  auto reply = httpclient::DoLimited(*client, std::move(req), kMaxReplyBody, "reply body");
  if (!reply) {
    // An oversized reply comes the same way again: not worth a retry.
    if (reply.error().Is(httpclient::kBodyTooLarge)) {
      HandleSendError(r, reply.error().WithRetry(false));
      return;
    }
    HandleSendError(r, reply.error());
    return;
  }
  auto resp = std::make_shared<request::HTTPResponse>();
  resp->StatusCode = reply->status;
  const std::string reason = std::string(commons::HttpStatusReason(reply->status));
  resp->Status = reason.empty() ? std::to_string(reply->status) : fmt::format("{} {}", reply->status, reason);
  for (auto& [name, value] : reply->headers) resp->Header.Add(name, std::move(value));
  // Taken from the bytes received, not from the reply's Content-Length header, so it agrees with
  // the body below.
  resp->ContentLength = static_cast<std::int64_t>(reply->body.size());
  resp->Body = body::NewBytesReader(std::move(reply->body));
  if (r.HTTPResponse && r.HTTPResponse->Body) (void)r.HTTPResponse->Body->Close();  // the earlier attempt's
  r.HTTPResponse = std::move(resp);
}

void ValidateResponse(Request& r) {
  const int status = r.HTTPResponse ? r.HTTPResponse->StatusCode : 0;
  // Statuses from 300 up are errors, redirects included, since one that gets this far was not
  // followed. An error already recorded becomes the cause. This is a placeholder that an error
  // decoder may replace with the service's own code and message.
  if (status == 0 || status >= 300) r.Error = errors::New("UnknownError", "unknown error", r.Error);
}

void AfterRetry(Request& r) {
  // A verdict made by an earlier handler, such as the refusal after a cancellation, stands unless
  // the configuration enforces the retryer's own check.
  if (!r.Retryable || config::BoolValue(r.Config.EnforceShouldRetryCheck)) r.Retryable = r.ShouldRetry();
  if (!r.WillRetry()) return;

  r.RetryDelay = r.RetryRules();
  // A configured SleepDelay takes over the wait entirely, so the stop token is not checked here in
  // that case.
  if (r.Config.SleepDelay) {
    r.Config.SleepDelay(r.RetryDelay);
  } else if (auto st = config::SleepWithContext(r.Context(), r.RetryDelay, r.Config.Clock); !st) {
    r.Error = errors::New("RequestCanceled", "request context canceled", st.error());
    // A stop during the wait ends the request: returning here leaves the count unchanged and the
    // error in place.
    r.Retryable = false;
    return;
  }
  // Expired credentials: the next attempt fetches fresh ones.
  if (r.IsErrorExpired() && r.Config.Credentials) r.Config.Credentials->Expire();
  r.RetryCount++;
  // Cleared last, because the check for expired credentials needs the error. A request that will
  // not be retried has returned before this point and keeps its error.
  r.Error.reset();
}

}  // namespace

NamedHandler ValidateEndpointHandler() { return {std::string(kValidateEndpointHandler), ValidateEndpoint}; }
NamedHandler ValidateParametersHandler() { return {std::string(kValidateParametersHandler), ValidateParameters}; }
NamedHandler SDKVersionUserAgentHandler() {
  return {std::string(kSDKVersionUserAgentHandler),
          request::MakeAddToUserAgentHandler(kSDKName, kSDKVersion, {RuntimeVersion(), "linux", "arm"})};
}
NamedHandler AddHostExecEnvUserAgentHander() {
  return {std::string(kAddHostExecEnvUserAgentHander), AddHostExecEnvUserAgent};
}
NamedHandler BuildContentLengthHandler() { return {std::string(kBuildContentLengthHandler), BuildContentLength}; }
NamedHandler ValidateReqSigHandler() { return {std::string(kValidateReqSigHandler), ValidateReqSig}; }
NamedHandler SendHandler() { return {std::string(kSendHandler), Send}; }
NamedHandler ValidateResponseHandler() { return {std::string(kValidateResponseHandler), ValidateResponse}; }
NamedHandler AfterRetryHandler() { return {std::string(kAfterRetryHandler), AfterRetry}; }

// Put together from compiler macros, so it names the compiler the program was built with: 13, 2
// and 0 give "gcc13.2.0".
std::string RuntimeVersion() { return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__); }

std::shared_ptr<const httpclient::HttpClient> DefaultHTTPClient() {
  // Made at the first call and never destroyed, so all requests without a client of their own
  // share one, even during program exit. The zero timeout sets no time limit.
  static const auto* client =
      new std::shared_ptr<const httpclient::HttpClient>(httpclient::GenerateHttpClient(nullptr, std::chrono::nanoseconds{0}));
  return *client;
}

namespace {

// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".." resolved.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." removes the segment before it. With none left it is dropped in a rooted path and
      // kept in a relative one: "/a/../../b" becomes "/b", while "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path whose segments cancel out, such as "a/..", gives "." instead of an empty
  // string.
  if (out.empty()) return ".";
  return out;
}

}  // namespace

// Joins the non-empty segments with slashes, cleans the result and restores a final slash that the
// last segment had: "a/", "", "b" and "../c/" join to "a//b/../c/", clean to "a/c" and return as
// "a/c/".
std::string PathJoin(const std::vector<std::string>& segments) {
  if (segments.empty()) return {};
  const bool trailing = !segments.back().empty() && segments.back().back() == '/';
  std::string joined;
  bool any = false;
  for (const auto& s : segments) {
    // Skipping empty segments keeps a leading one from turning a relative path into a rooted one:
    // "" and "a" give "a", not "/a".
    if (s.empty()) continue;
    if (any) joined += '/';
    joined += s;
    any = true;
  }
  // When every segment is empty the result is empty; CleanPath would turn that into ".".
  std::string out = any ? CleanPath(joined) : std::string();
  // The root already ends in a slash, so adding one would give "//".
  if (trailing && out != "/") out += '/';
  return out;
}

}  // namespace fg::cloudsdk::corehandlers
