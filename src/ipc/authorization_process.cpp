#include "ipc/authorization_process.h"

#include <string>
#include <utility>

#include "commons/json.h"
#include "commons/json_writer.h"
#include "logging/logging.h"

namespace fg::ipc {

namespace {

// The AuthToken member of the request body. The key matches without regard to case, other
// keys are ignored, and null (the whole body or the member) reads as an empty token.
Result<std::string> decodeRequest(std::string_view body) {
  auto doc = commons::json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) return std::string();
  if (!doc->IsObject()) {
    return Failf("cannot read a JSON {} as a process-authorisation request", doc->TypeName());
  }
  return doc->GetString("AuthToken");
}

Result<std::string> encodeResponse(bool isAuthorized) {
  commons::JsonWriter w;
  w.BeginObject().Member("IsAuthorized", isAuthorized).EndObject();
  return w.Finish();
}

}  // namespace

IsProcessAuthorizedHandler::IsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer,
                                                       IsProcessAuthorizedEncoder encode)
    : authorizer_(std::move(authorizer)), encode_(encode ? std::move(encode) : encodeResponse) {}

std::optional<HttpAdmission> IsProcessAuthorizedHandler::Admit(HttpRequest& request, HttpResponse& response) {
  if (request.Method != "POST") {
    WritePlainText(response, 405, "Unsupported method");
    return std::nullopt;
  }
  return HttpHandler::Admit(request, response);
}

void IsProcessAuthorizedHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  auto& log = logging::GetLogger("runtime");
  if (request.Method != "POST") {
    WritePlainText(response, 405, "Unsupported method");
    return;
  }
  if (request.BodyError) {
    log.Debugf("IsProcessAuthorized handler error", logging::NamedErrorString("errorString", request.BodyError));
    WritePlainText(response, 400, "Error reading request");
    return;
  }
  auto token = decodeRequest(request.Body);
  if (!token) {
    log.Debugf("IsProcessAuthorized malformed request", logging::NamedErrorString("errorString", token.error()));
    WritePlainText(response, 400, "Malformed request");
    return;
  }

  HttpRequest probe;
  probe.Method = "POST";
  probe.Headers.Set("Authorization", std::move(*token));
  auto res = authorizer_->Authorize(probe);
  if (res.Err) {
    if (!res.Err->Is(kEmptyTokenErr) && !res.Err->Is(kInvalidTokenErr)) {
      WritePlainText(response, 500, "Server error");
      return;
    }
    log.Debugf("error processing request", logging::NamedErrorString("errorString", *res.Err));
  }
  auto body = encode_(res.Allowed);
  if (!body) {
    log.Errorf("IsProcessAuthorized unable to create a response", logging::NamedErrorString("errorString", body.error()));
    WritePlainText(response, 500, "Server error");
    return;
  }
  response.Status = 200;
  response.Body = std::move(*body);
  response.OnWritten = [](const Status& written) {
    if (!written) {
      logging::GetLogger("runtime").Errorf("unable to write response to the caller",
                                           logging::NamedErrorString("errorString", written.error()));
    }
  };
}

}  // namespace fg::ipc
