#pragma once
// The process-authorisation endpoint: a system function sends {"AuthToken": "<Authorization
// value>"} and learns whether that token belongs to some worker, as {"IsAuthorized":true} or
// {"IsAuthorized":false}. The route itself is guarded by a throttled SystemLumoAuthorizer, so
// only system functions ask, one question at a time each.
#include <memory>

#include "ipc/authorization.h"
#include "ipc/http_request.h"

namespace fg::ipc {

class IsProcessAuthorizedHandler final : public HttpHandler {
 public:
  explicit IsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer);

  // 405 "Unsupported method" for anything but POST; 400 "Error reading request" for an
  // unreadable body and 400 "Malformed request" for one that is not the request object; 500
  // "Server error" when the authorizer fails for any reason but the token itself; otherwise 200
  // with the answer.
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  std::shared_ptr<Authorizer> authorizer_;
};

}  // namespace fg::ipc
