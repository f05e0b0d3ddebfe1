#pragma once
// The container-credentials endpoint, "/2016-11-01/credentialprovider/": functions find it in
// ZANTH_CONTAINER_CREDENTIALS_FULL_URI and GET it with their token. The daemon holds no
// credentials itself: each request invokes the credential system function
// ("zrn:zanth:lumo:::function:FGCredbroker") through the work manager as a request-response
// invocation, and turns its answer into the container-credentials JSON
// ({"AccessKeyId":..,"SecretAccessKey":..,"Token":..,"Expiration":..}, in that order), or into
// the HTTP status and body with which the token exchange refused the core.
//
// The result wait holds no thread: the route is served asynchronously, and the work manager
// hands the result to the request's responder. A caller that goes away first is logged, its
// connection closed and nothing more written to it. Its invocation, if no worker has taken it
// yet, is dropped and gives its place among the credential function's work items up, so callers
// that close at once cannot keep the function's queue full; one already taken still runs to its
// end and the outcome is dropped. The per-request lock makes the reply and that close exclusive.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "httproutes/handler.h"
#include "ipc/functions_api.h"
#include "ipc/work_manager.h"

namespace fg::ipc {

inline constexpr std::string_view kCredentialProviderPath = "/2016-11-01/credentialprovider/";

// The handler over the registry (for the credential function's run configuration) and the work
// manager, both shared with the rest of the service. Registered behind the token-or-uid
// authorisation, which sets "X-Zth-Client-Id".
std::shared_ptr<httproutes::HttpHandler> NewCredentialProviderHandler(std::shared_ptr<const FunctionRegistry> registry,
                                                                      std::shared_ptr<WorkManager> workManager);

// The credential function's output ({"Credentials":{"AccessKeyId",..,"SessionToken",..}}, keys
// as the JSON reader matches them, missing ones empty) in the endpoint's form, SessionToken
// becoming Token. A document that does not read as that record is an error.
Result<std::string> convertCredentialPayload(std::string_view payload);

// The status and body of a refused token exchange in a function error output
// ({"errorMessage":"Credbroker responded with status code: NNN and body: ..."}); nothing when
// the output is not of that form. The body stays as written inside the JSON string. A status
// outside 100-599 is answered 500.
struct CredbrokerRefusal {
  int Status = 0;
  std::string Body;
};
std::optional<CredbrokerRefusal> ParseCredbrokerRefusal(std::string_view output);

}  // namespace fg::ipc
