#pragma once
// The process-authorisation endpoint: a system function sends {"AuthToken": "<Authorization
// value>"} and learns whether that token belongs to some worker, as {"IsAuthorized":true} or
// {"IsAuthorized":false}. The route itself is guarded by a throttled SystemLumoAuthorizer, so
// only system functions ask, one question at a time each.
#include <functional>
#include <memory>
#include <optional>

#include "commons/error.h"
#include "httproutes/handler.h"
#include "ipc/authorization.h"

namespace fg::ipc {

// Encodes the answer's body from the allowed flag.
using IsProcessAuthorizedEncoder = std::function<Result<std::string>(bool isAuthorized)>;

// Anything but POST is answered 405 "Unsupported method" before its body is read; an unreadable
// body gets 400 "Error reading request" and one that is not the request object 400 "Malformed
// request"; 500 "Server error" when the authorizer fails for any reason but the token itself,
// or when the answer cannot be encoded ("IsProcessAuthorized unable to create a response");
// otherwise 200 with the answer. A failed write of it is logged as "unable to write response to
// the caller". encode is the JSON encoder of the answer; empty for the real one.
std::shared_ptr<httproutes::HttpHandler> NewIsProcessAuthorizedHandler(std::shared_ptr<Authorizer> authorizer,
                                                                       IsProcessAuthorizedEncoder encode = {});

}  // namespace fg::ipc
