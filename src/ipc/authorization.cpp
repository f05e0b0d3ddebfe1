#include "ipc/authorization.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "commons/base64.h"
#include "commons/sha256.h"
#include "group/system/system_lumos.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using httproutes::ServeRequest;
using httproutes::WritePlainText;

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

Error EmptyTokenErr() { return Error("supplied token was empty").Tagged(kEmptyTokenErr); }

Error InvalidTokenErr(std::string msg) { return Error(std::move(msg)).Tagged(kInvalidTokenErr); }

std::string ShortTokenHash(std::string_view token) {
  const auto md = commons::Sha256(token);
  return fmt::format("sha256:{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

std::string getAuthToken(const HttpRequest& request) {
  if (request.ConnectionToken) return *request.ConnectionToken;
  const std::string header = request.Headers.Get("Authorization");
  std::string_view value = header;
  if (value.size() >= 5 && value.starts_with("Basic")) value.remove_prefix(5);
  auto decoded = commons::Base64Decode(trimBlanks(value));
  if (!decoded) return {};
  return std::move(*decoded);
}

namespace {

// Passes any caller that holds a worker's token.
class LumoAuthorizer final : public Authorizer, public ClientIdDecorator {
 public:
  explicit LumoAuthorizer(std::shared_ptr<WorkerTokenTable> workerManager);

  // Allowed with the worker id as client id; EmptyTokenErr without a token, InvalidTokenErr
  // ("Request has invalid auth token: <short hash>.") for a token no worker holds.
  AuthResult Authorize(const HttpRequest& request) override;
  // Sets the invoker ZRN (the worker's function; empty when the worker is gone) and the client id.
  void Decorate(HttpRequest& request, const std::string& clientId) override;

  AuthResult getClientIdFromToken(const std::string& token) const;
  WorkerTokenTable& workerManager() const { return *workerManager_; }

 private:
  std::shared_ptr<WorkerTokenTable> workerManager_;
};

// Passes only workers of system functions (priority 0), and serves each of them one request at
// a time. Each instance has its own gates, so two routes guarded by two instances never make a
// caller wait for the other route.
class systemLumoAuthorizer final : public SystemLumoAuthorizer {
 public:
  explicit systemLumoAuthorizer(LumoAuthorizer lumo);
  ~systemLumoAuthorizer() override;

  AuthResult Authorize(const HttpRequest& request) override;
  void Decorate(HttpRequest& request, const std::string& clientId) override;
  // Waits, without a time limit, until no other request of the client is being served here,
  // then runs next. Requests of different clients never wait for each other.
  void RateLimit(HttpRequest& request, const std::string& clientId, const std::function<void()>& next) override;

  // Requests of the client now waiting for their turn.
  std::size_t Waiting(const std::string& clientId) const override;

 private:
  struct gate;
  std::shared_ptr<gate> gateOf(const std::string& clientId) const;

  LumoAuthorizer lumo_;
  // A user function can ask here at will; its refusals must not flood the log.
  logging::RepeatLimiter refusedLog_;
  mutable std::mutex throttleLock_;  // guards the table only; nobody waits while holding it
  mutable std::map<std::string, std::shared_ptr<gate>, std::less<>> throttleMap_;  // never shrinks
};

// Passes a caller that any of its authorizers passes, asking them in order.
class OrAuthorizer final : public Authorizer, public ClientIdDecorator {
 public:
  explicit OrAuthorizer(std::vector<std::shared_ptr<Authorizer>> authorizers);

  // The first allowing answer; the refusals before it are dropped. When none allows:
  // not allowed, no client id, "request not authorized".
  AuthResult Authorize(const HttpRequest& request) override;
  // The same while the authorizers asked in order answer from memory; nothing once one before
  // any allowing answer would need I/O.
  std::optional<AuthResult> AuthorizeImmediately(const HttpRequest& request) override;
  // Sets only the client id.
  void Decorate(HttpRequest& request, const std::string& clientId) override;

 private:
  std::vector<std::shared_ptr<Authorizer>> Authorizers;
};

// Guards a route: 400 "Request is missing auth token." for a missing or undecodable token,
// 401 "Client is not authorized. " for a refusal, otherwise decorates the request and serves it
// (through the authorizer's gate when it is Throttled). The decision is taken from the header,
// before the body is read, and the admitted request is marked Authorized and keeps the body
// limit its handler gives. When the authorizer cannot answer without I/O (the uid check), the
// request is admitted as one whose caller proved nothing yet, with the small default body
// limit, and decided on its own task: so callers with a token are never kept waiting behind
// table reads.
class AuthHandler final : public HttpHandler {
 public:
  AuthHandler(std::shared_ptr<HttpHandler> handler, std::shared_ptr<Authorizer> authStrategy);
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override;
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  std::shared_ptr<HttpHandler> handler_;
  std::shared_ptr<Authorizer> authStrategy_;
};

}  // namespace

// --- LumoAuthorizer -------------------------------------------------------------------------

LumoAuthorizer::LumoAuthorizer(std::shared_ptr<WorkerTokenTable> workerManager)
    : workerManager_(std::move(workerManager)) {}

AuthResult LumoAuthorizer::getClientIdFromToken(const std::string& token) const {
  if (token.empty()) return {false, {}, EmptyTokenErr()};
  if (auto workerId = workerManager_->IsAuthenticated(token)) return {true, std::move(*workerId), std::nullopt};
  return {false, {}, InvalidTokenErr(fmt::format("Request has invalid auth token: {}.", ShortTokenHash(token)))};
}

AuthResult LumoAuthorizer::Authorize(const HttpRequest& request) { return getClientIdFromToken(getAuthToken(request)); }

void LumoAuthorizer::Decorate(HttpRequest& request, const std::string& clientId) {
  auto worker = workerManager_->LookupWorker(clientId);
  request.Headers.Set(kInvokerZrnHeader, worker ? worker->FunctionZrn : std::string());
  request.Headers.Set(kClientIdHeader, clientId);
}

// --- SystemLumoAuthorizer -------------------------------------------------------------------

// One client's turn: held by the request being served, waited for by the others.
struct systemLumoAuthorizer::gate {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::size_t waiting = 0;
};

systemLumoAuthorizer::systemLumoAuthorizer(LumoAuthorizer lumo) : lumo_(std::move(lumo)) {}

systemLumoAuthorizer::~systemLumoAuthorizer() = default;

AuthResult systemLumoAuthorizer::Authorize(const HttpRequest& request) {
  auto res = lumo_.getClientIdFromToken(getAuthToken(request));
  if (res.Err) return {false, std::move(res.ClientId), std::move(res.Err)};
  auto& log = logger();
  log.Debugf("Received request for auth", logging::String("clientId", res.ClientId));
  auto worker = lumo_.workerManager().LookupWorker(res.ClientId);
  if (worker && worker->Priority == 0) return {true, std::move(res.ClientId), std::nullopt};
  if (auto dropped = refusedLog_.Admit()) {
    log.Warnf("Request not allowed for non-system lumos.", logging::String("clientId", res.ClientId),
              logging::Uint("suppressed", *dropped));
  }
  auto err = Error::Format("Request not allowed for non-system lumos: {}.", res.ClientId);
  return {false, std::move(res.ClientId), std::move(err)};
}

void systemLumoAuthorizer::Decorate(HttpRequest& request, const std::string& clientId) {
  lumo_.Decorate(request, clientId);
}

std::shared_ptr<systemLumoAuthorizer::gate> systemLumoAuthorizer::gateOf(const std::string& clientId) const {
  std::lock_guard lk(throttleLock_);
  auto& g = throttleMap_[clientId];
  if (!g) g = std::make_shared<gate>();
  return g;
}

void systemLumoAuthorizer::RateLimit(HttpRequest& request, const std::string& clientId,
                                     const std::function<void()>& next) {
  auto g = gateOf(clientId);
  {
    std::unique_lock lk(g->mu);
    ++g->waiting;
    g->cv.wait(lk, [&] { return !g->busy; });
    --g->waiting;
    g->busy = true;
  }
  // The turn is given back however next ends, a thrown exception included.
  struct release {
    gate& g;
    ~release() {
      {
        std::lock_guard lk(g.mu);
        g.busy = false;
      }
      g.cv.notify_one();
    }
  } r{*g};
  next();
}

std::size_t systemLumoAuthorizer::Waiting(const std::string& clientId) const {
  std::shared_ptr<gate> g;
  {
    std::lock_guard lk(throttleLock_);
    auto it = throttleMap_.find(clientId);
    if (it == throttleMap_.end()) return 0;
    g = it->second;
  }
  std::lock_guard lk(g->mu);
  return g->waiting;
}

// --- OrAuthorizer ---------------------------------------------------------------------------

OrAuthorizer::OrAuthorizer(std::vector<std::shared_ptr<Authorizer>> authorizers)
    : Authorizers(std::move(authorizers)) {}

AuthResult OrAuthorizer::Authorize(const HttpRequest& request) {
  for (const auto& a : Authorizers) {
    auto res = a->Authorize(request);
    if (res.Allowed) return res;
  }
  return {false, {}, Error("request not authorized")};
}

std::optional<AuthResult> OrAuthorizer::AuthorizeImmediately(const HttpRequest& request) {
  for (const auto& a : Authorizers) {
    auto res = a->AuthorizeImmediately(request);
    if (!res) return std::nullopt;
    if (res->Allowed) return res;
  }
  return AuthResult{false, {}, Error("request not authorized")};
}

void OrAuthorizer::Decorate(HttpRequest& request, const std::string& clientId) {
  request.Headers.Set(kClientIdHeader, clientId);
}

// --- AuthHandler ----------------------------------------------------------------------------

AuthHandler::AuthHandler(std::shared_ptr<HttpHandler> handler, std::shared_ptr<Authorizer> authStrategy)
    : handler_(std::move(handler)), authStrategy_(std::move(authStrategy)) {}

namespace {

// The refusals of an authorisation; false, with the answer in response, when the caller may not
// pass.
bool passes(const AuthResult& res, HttpResponse& response) {
  if (res.Err && res.Err->Is(kEmptyTokenErr)) {
    WritePlainText(response, 400, "Request is missing auth token.");
    return false;
  }
  if (!res.Allowed) {
    WritePlainText(response, 401, "Client is not authorized. ");
    return false;
  }
  return true;
}

}  // namespace

std::optional<HttpAdmission> AuthHandler::Admit(HttpRequest& request, HttpResponse& response) {
  auto quick = authStrategy_->AuthorizeImmediately(request);
  if (!quick) {
    // Decided on the request's own task, once its (small) body is in.
    HttpAdmission deferred;
    deferred.Serve = [auth = authStrategy_, handler = handler_](HttpRequest& request, HttpResponse& response) {
      auto res = auth->Authorize(request);
      if (!passes(res, response)) return;
      if (auto* decorator = dynamic_cast<ClientIdDecorator*>(auth.get())) decorator->Decorate(request, res.ClientId);
      if (auto* throttled = dynamic_cast<Throttled*>(auth.get())) {
        throttled->RateLimit(request, res.ClientId, [&] { ServeRequest(*handler, request, response); });
        return;
      }
      ServeRequest(*handler, request, response);
    };
    return deferred;
  }
  auto& res = *quick;
  if (!passes(res, response)) return std::nullopt;
  if (auto* decorator = dynamic_cast<ClientIdDecorator*>(authStrategy_.get())) decorator->Decorate(request, res.ClientId);
  auto admitted = handler_->Admit(request, response);
  if (!admitted) return std::nullopt;
  admitted->Authorized = true;
  if (auto* throttled = dynamic_cast<Throttled*>(authStrategy_.get())) {
    // The turn is waited for once the body is in, on the request's own task.
    admitted->Serve = [auth = authStrategy_, throttled, clientId = std::move(res.ClientId),
                       serve = std::move(admitted->Serve)](HttpRequest& request, HttpResponse& response) {
      throttled->RateLimit(request, clientId, [&] { serve(request, response); });
    };
    admitted->ServeAsync = nullptr;  // the turn is taken on a thread
    admitted->MayBlock = true;  // the turn can take as long as another request's serving
  }
  return admitted;
}

void AuthHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) { ServeRequest(*this, request, response); }

std::shared_ptr<HttpHandler> NewSystemLumoAuthHandler(std::shared_ptr<WorkerTokenTable> workerManager,
                                                      std::shared_ptr<HttpHandler> remoteCryptoHandler) {
  return NewAuthHandler(std::move(remoteCryptoHandler), NewSystemLumoAuthorizer(std::move(workerManager)));
}

std::shared_ptr<Authorizer> NewLumoAuthorizer(std::shared_ptr<WorkerTokenTable> workerManager) {
  return std::make_shared<LumoAuthorizer>(std::move(workerManager));
}

std::shared_ptr<SystemLumoAuthorizer> NewSystemLumoAuthorizer(std::shared_ptr<WorkerTokenTable> workerManager) {
  return std::make_shared<systemLumoAuthorizer>(LumoAuthorizer(std::move(workerManager)));
}

std::shared_ptr<Authorizer> NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>> authorizers) {
  return std::make_shared<OrAuthorizer>(std::move(authorizers));
}

std::shared_ptr<HttpHandler> NewAuthHandler(std::shared_ptr<HttpHandler> handler,
                                            std::shared_ptr<Authorizer> authStrategy) {
  return std::make_shared<AuthHandler>(std::move(handler), std::move(authStrategy));
}

bool isSystemLumo(std::string_view zrn) { return group::system::IsSystemLumo(zrn); }

}  // namespace fg::ipc
