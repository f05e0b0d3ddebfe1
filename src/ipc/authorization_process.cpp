/*
 * Answers a POSTed JSON token with whether an authorizer accepts it. The token under question
 * comes from the body, not from the caller's own credentials: ServeHTTP decodes it, puts it into a
 * made-up request as the Authorization header, and hands that to the authorizer. The verdict is
 * encoded as JSON and becomes the reply. A token that is refused is an ordinary 200 answer; error
 * statuses are for requests that can't be read and for failures on this side.
 */
#include "ipc/authorization_process.h"

#include <string>
#include <utility>

#include "commons/json_record.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using httproutes::WritePlainText;

namespace {

// The request and the answer; the request's key matches without regard to case, other keys are
// ignored, and null (the whole body or the member) reads as an empty token.
struct authorizationRequest {
  std::string AuthToken;
};
struct authorizationResponse {
  bool IsAuthorized = false;
};

constexpr commons::JsonField kRequestFields[] = {commons::Field<&authorizationRequest::AuthToken>("AuthToken")};
constexpr commons::JsonRecord<authorizationRequest> kRequest{
    kRequestFields, "cannot read a JSON {type} as a process-authorisation request"};

constexpr commons::JsonField kResponseFields[] = {commons::Field<&authorizationResponse::IsAuthorized>("IsAuthorized")};
constexpr commons::JsonRecord<authorizationResponse> kResponse{kResponseFields};

// Gives the token text still in its header form, undecoded; taking off "Basic" and the base64 is
// left to the authorizer.
Result<std::string> decodeRequest(std::string_view body) {
  auto req = commons::ParseJson(body, kRequest);
  if (!req) return Fail(req.error());
  // A member of a local is not moved implicitly, so without std::move the token would be copied.
  return std::move(req->AuthToken);
}

Result<std::string> encodeResponse(bool isAuthorized) { return commons::ToJson(kResponse, {isAuthorized}); }

class IsProcessAuthorizedHandler final : public HttpHandler {
 public:
  explicit IsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer, IsProcessAuthorizedEncoder encode);

  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override;
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  std::shared_ptr<Authorizer> authorizer_;
  IsProcessAuthorizedEncoder encode_;
  // A caller may go before its answer at will; shared with the answers, which may outlive this.
  const std::shared_ptr<logging::RepeatLimiter> unwrittenLog_ = std::make_shared<logging::RepeatLimiter>();
};

}  // namespace

// Calling an empty std::function throws, so encodeResponse takes its place here and ServeHTTP can
// call encode_ without a test.
IsProcessAuthorizedHandler::IsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer,
                                                       IsProcessAuthorizedEncoder encode)
    : authorizer_(std::move(authorizer)), encode_(encode ? std::move(encode) : encodeResponse) {}

// Returning nothing means that response already holds the final answer.
std::optional<HttpAdmission> IsProcessAuthorizedHandler::Admit(HttpRequest& request, HttpResponse& response) {
  if (request.Method != "POST") {
    WritePlainText(response, 405, "Unsupported method");
    return std::nullopt;
  }
  return HttpHandler::Admit(request, response);
}

void IsProcessAuthorizedHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  // Tested here as well, so the rule holds even when ServeHTTP is reached without this Admit.
  if (request.Method != "POST") {
    WritePlainText(response, 405, "Unsupported method");
    return;
  }
  // Must come before decoding: Body can't be relied on once reading it has failed.
  if (request.BodyError) {
    logger().Debugf("IsProcessAuthorized handler error", logging::NamedErrorString("errorString", request.BodyError));
    WritePlainText(response, 400, "Error reading request");
    return;
  }
  auto token = decodeRequest(request.Body);
  if (!token) {
    logger().Debugf("IsProcessAuthorized malformed request", logging::NamedErrorString("errorString", token.error()));
    WritePlainText(response, 400, "Malformed request");
    return;
  }

  // A fresh request keeps the caller's own identity out of the question: getAuthToken prefers
  // ConnectionToken, which stays unset here, so it falls back to the header. With AuthToken "Basic
  // YWJj" it yields "abc".
  HttpRequest probe;
  probe.Method = "POST";
  probe.Headers.Set("Authorization", std::move(*token));
  auto res = authorizer_->Authorize(probe);
  // Only the two tagged token errors count as a "no" and go on to the 200 answer with false. An
  // authorizer that refuses with an untagged error, as NewOrAuthorizer's does, ends in 500 here.
  if (res.Err) {
    if (!res.Err->Is(kEmptyTokenErr) && !res.Err->Is(kInvalidTokenErr)) {
      WritePlainText(response, 500, "Server error");
      return;
    }
    logger().Debugf("error processing request", logging::NamedErrorString("errorString", *res.Err));
  }
  auto body = encode_(res.Allowed);
  if (!body) {
    logger().Errorf("IsProcessAuthorized unable to create a response", logging::NamedErrorString("errorString", body.error()));
    WritePlainText(response, 500, "Server error");
    return;
  }
  response.Status = 200;
  response.Body = std::move(*body);
  // Status and body are already settled when the write fails, so logging is all that is left to
  // do.
  response.OnWritten = [log = unwrittenLog_](const Status& written) {
    if (!written) {
      logging::LogLimited(logger(), *log, logging::LogLevel::Error, "unable to write response to the caller",
                          logging::NamedErrorString("errorString", written.error()));
    }
  };
}

std::shared_ptr<HttpHandler> NewIsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer,
                                                           IsProcessAuthorizedEncoder encode) {
  return std::make_shared<IsProcessAuthorizedHandler>(std::move(authorizer), std::move(encode));
}

}  // namespace fg::ipc
