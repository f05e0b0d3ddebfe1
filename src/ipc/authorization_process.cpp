#include "ipc/authorization_process.h"

#include <string>
#include <utility>

#include "commons/json.h"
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

}  // namespace

IsProcessAuthorizedHandler::IsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer)
    : authorizer_(std::move(authorizer)) {}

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
  response.Status = 200;
  response.Body = res.Allowed ? R"({"IsAuthorized":true})" : R"({"IsAuthorized":false})";
}

}  // namespace fg::ipc
