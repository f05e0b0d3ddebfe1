#pragma once
// Caller authorisation of the local HTTP API. Every route but health sits behind an AuthHandler,
// which asks an authorizer who the caller is and whether it may pass, writes the caller's
// identity into the request headers the route handlers read (over whatever the caller sent),
// and, on the system-function routes, lets one request of each caller through at a time.
//
// Callers prove who they are with their worker token: "Authorization: Basic <base64 of the
// token text>" over HTTP, the start frame's token on the IPC socket. Tokens are secrets: they
// never reach a log line or an error text; where one must be told apart, its ShortTokenHash is
// shown instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "httproutes/handler.h"

namespace fg::ipc {

// Request headers that carry the caller's identity to the route handlers.
inline constexpr std::string_view kClientIdHeader = "X-Zth-Client-Id";
inline constexpr std::string_view kInvokerZrnHeader = "X-Zth-Invoker-Zrn";

// Kind tags of the two token errors; the handlers choose their replies by them.
inline constexpr ErrorKind kEmptyTokenErr{"EmptyTokenErr"};
inline constexpr ErrorKind kInvalidTokenErr{"InvalidTokenErr"};
// "supplied token was empty"
Error EmptyTokenErr();
// An error whose text is msg.
Error InvalidTokenErr(std::string msg);

// "sha256:" and the first 8 hexadecimal digits of the token's SHA-256: enough to match a log
// line against a known worker's token, useless for presenting it.
std::string ShortTokenHash(std::string_view token);

// The worker table as the authorizers read it. The worker manager implements it.
struct AuthWorker {
  std::string FunctionZrn;
  int32_t Priority = 0;  // 0 only for system functions
  bool Releasing = false;  // the daemon is stopping it
};
class WorkerTokenTable {
 public:
  virtual ~WorkerTokenTable() = default;
  // The id of the worker that holds the token; nothing when no worker does.
  virtual std::optional<std::string> IsAuthenticated(const std::string& token) = 0;
  // The function of a worker the table holds; nothing when it holds no such worker.
  virtual std::optional<AuthWorker> LookupWorker(const std::string& workerId) = 0;
};

// What an authorizer concludes about a request. Err may be set even when Allowed is false for
// a plain refusal; its kind tells the AuthHandler how to answer.
struct AuthResult {
  bool Allowed = false;
  std::string ClientId;
  std::optional<Error> Err;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual AuthResult Authorize(const httproutes::HttpRequest& request) = 0;
  // The answer when it can be had from memory alone; nothing when it needs I/O (the uid
  // authorizer reads the kernel's TCP tables, which may take long). Asked on the HTTP server's
  // event loop, where nothing may wait. The default is Authorize.
  virtual std::optional<AuthResult> AuthorizeImmediately(const httproutes::HttpRequest& request) {
    return Authorize(request);
  }
};

// Writes the caller's identity into the request headers.
class ClientIdDecorator {
 public:
  virtual ~ClientIdDecorator() = default;
  virtual void Decorate(httproutes::HttpRequest& request, const std::string& clientId) = 0;
};

// Serves a request through a per-client gate.
class Throttled {
 public:
  virtual ~Throttled() = default;
  virtual void RateLimit(httproutes::HttpRequest& request, const std::string& clientId,
                         const std::function<void()>& next) = 0;
};

// The token a request carries: the connection's token for a request from the IPC socket;
// otherwise the first "Authorization" value without a leading "Basic" (exactly that case),
// trimmed of blanks and decoded as standard padded base64. Empty when there is none or it does
// not decode.
std::string getAuthToken(const httproutes::HttpRequest& request);

// Passes any caller that holds a worker's token: allowed with the worker id as client id;
// EmptyTokenErr without a token, InvalidTokenErr ("Request has invalid auth token: <short
// hash>.") for a token no worker holds. Its decoration sets the invoker ZRN (the worker's
// function; empty when the worker is gone) and the client id.
std::shared_ptr<Authorizer> NewLumoAuthorizer(std::shared_ptr<WorkerTokenTable> workerManager);

// Passes only workers of system functions (priority 0), and serves each of them one request at
// a time: RateLimit waits, without a time limit, until no other request of the client is being
// served here, then runs next. Requests of different clients never wait for each other. Each
// instance has its own gates, so two routes guarded by two instances never make a caller wait
// for the other route.
class SystemLumoAuthorizer : public Authorizer, public ClientIdDecorator, public Throttled {
 public:
  // Requests of the client now waiting for their turn.
  virtual std::size_t Waiting(const std::string& clientId) const = 0;
};
std::shared_ptr<SystemLumoAuthorizer> NewSystemLumoAuthorizer(std::shared_ptr<WorkerTokenTable> workerManager);

// Passes a caller that any of its authorizers passes, asking them in order: the first allowing
// answer, the refusals before it dropped; when none allows: not allowed, no client id, "request
// not authorized". Its immediate answer is the same while the authorizers asked in order answer
// from memory; nothing once one before any allowing answer would need I/O. Its decoration sets
// only the client id.
std::shared_ptr<Authorizer> NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>> authorizers);

// Guards a route: 400 "Request is missing auth token." for a missing or undecodable token,
// 401 "Client is not authorized. " for a refusal, otherwise decorates the request and serves it
// (through the authorizer's gate when it is Throttled). The decision is taken from the header,
// before the body is read, and the admitted request is marked Authorized and keeps the body
// limit its handler gives. When the authorizer cannot answer without I/O (the uid check), the
// request is admitted as one whose caller proved nothing yet, with the small default body
// limit, and decided on its own task: so callers with a token are never kept waiting behind
// table reads.
std::shared_ptr<httproutes::HttpHandler> NewAuthHandler(std::shared_ptr<httproutes::HttpHandler> handler,
                                                        std::shared_ptr<Authorizer> authStrategy);

// The whole handler of the remote-crypto route: the given remote-crypto handler behind a
// throttled SystemLumoAuthorizer of its own, over a LumoAuthorizer of its own.
std::shared_ptr<httproutes::HttpHandler> NewSystemLumoAuthHandler(
    std::shared_ptr<WorkerTokenTable> workerManager, std::shared_ptr<httproutes::HttpHandler> remoteCryptoHandler);

// True when zrn is exactly the ZRN of one of the seven system functions, enabled or not.
bool isSystemLumo(std::string_view zrn);

}  // namespace fg::ipc
