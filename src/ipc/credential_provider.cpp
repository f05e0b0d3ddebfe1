#include "ipc/credential_provider.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>

#include "commons/chan.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/parse_int.h"
#include "group/system/system_lumos.h"
#include "httproutes/shown.h"
#include "ipc/authorization.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "commons/uuid.h"

namespace fg::ipc {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponder;
using httproutes::HttpResponse;
using httproutes::WritePlainText;

namespace {

using logging::String;

// Credentials do not linger in freed memory.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

constexpr std::string_view kUnexpected = "An unexpected error occurred";
constexpr std::string_view kNoClientId = "ClientId is missing for Ferngate credential provider requests.";

// "." must take any byte but a line feed, as the exchange's body may hold anything: bytes, not
// UTF-8 characters.
const RE2& refusalPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2(R"re(^{"errorMessage":"Credbroker responded with status code: ([0-9]{3}) and body: (.*)"}$)re", o);
  }();
  return re;
}

// The lines a caller can repeat at will (a refused request, a caller gone before its answer, a
// flood the work pool refuses): each said at most ten times every ten seconds, the next carrying
// the count of those held back.
struct RefusalLogs {
  logging::RepeatLimiter uri, method, closedEarly, enqueue, noClientId, configuration, result, providerError, convert,
      written;
};

// One request from its arrival until its reply is written or its caller has gone. Every write
// goes through reply(), under the lock, and only while the request is live.
struct CredentialRequest {
  CredentialRequest(std::shared_ptr<HttpResponder> r, std::shared_ptr<RefusalLogs> l)
      : responder(std::move(r)), logs(std::move(l)) {}

  // A plain-text error answer: the status and the message followed by a line end.
  void handleError(int status, std::string_view message) {
    HttpResponse r;
    WritePlainText(r, status, message);
    reply(std::move(r));
  }
  // The status and body as they are; no content type.
  void handleResponse(int status, std::string body) {
    HttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    r.OnWritten = [l = logs](const Status& written) {
      if (!written) {
        logging::LogLimited(logger(), l->written, logging::LogLevel::Warn, "Error while writing response to connection",
                            String("errorString", written.error().Message()));
      }
    };
    reply(std::move(r));
  }
  void reply(HttpResponse r) {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    responder->Send(std::move(r));
  }
  // The caller went first: nothing more is written, and its connection is closed. Its
  // invocation, while no worker has taken it, is dropped and gives its place up.
  void closedEarly() {
    std::function<void()> drop;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      gone = true;
      logging::LogLimited(logger(), logs->closedEarly, logging::LogLevel::Warn,
                          "Credential provider error: client connection was closed early.");
      responder->Close();
      drop = std::move(dropQueued);
    }
    // Outside the lock: the drop ends the result wait, whose answer comes back here.
    if (drop) drop();
  }
  // Its invocation is queued; `drop` takes it out again. Whichever of this and the caller's close
  // comes second drops it.
  void queued(std::function<void()> drop) {
    {
      std::lock_guard lk(mu);
      if (!gone) {
        if (!ended) dropQueued = std::move(drop);
        return;
      }
    }
    drop();
  }
  bool callerGone() {
    std::lock_guard lk(mu);
    return gone;
  }

  std::mutex mu;
  bool ended = false;  // the reply is written or the caller has gone
  bool gone = false;   // the caller has gone
  std::function<void()> dropQueued;
  const std::shared_ptr<HttpResponder> responder;
  const std::shared_ptr<RefusalLogs> logs;
  std::optional<std::stop_callback<std::function<void()>>> onClose;
};

class CredentialProviderHandler final : public HttpHandler,
                                        public std::enable_shared_from_this<CredentialProviderHandler> {
 public:
  CredentialProviderHandler(std::shared_ptr<const FunctionRegistry> registry, std::shared_ptr<WorkManager> workManager)
      : registry_(std::move(registry)), workManager_(std::move(workManager)) {}

  // Served on the server's loop: everything before the result wait takes brief locks only, and
  // the wait holds no thread.
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override {
    auto admitted = HttpHandler::Admit(request, response);
    if (!admitted) return admitted;
    admitted->ServeAsync = [self = shared_from_this()](HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
      self->serveAsync(request, std::move(responder));
    };
    return admitted;
  }

  // Without the asynchronous shape (a caller authorised on a thread, a test without a server):
  // the same serving, waited for here.
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    auto got = std::make_shared<commons::Chan<HttpResponse>>(1);
    serveAsync(request, std::make_shared<ChanResponder>(got));
    std::optional<HttpResponse> r = got->Recv();
    if (r) {
      response = std::move(*r);
    } else {
      response.Status = 500;  // the caller has gone; no reply of ours reaches it
    }
  }

 private:
  class ChanResponder final : public HttpResponder {
   public:
    explicit ChanResponder(std::shared_ptr<commons::Chan<HttpResponse>> ch) : ch_(std::move(ch)) {}
    ~ChanResponder() override { ch_->Close(); }
    void Send(HttpResponse response) override { ch_->TrySend(std::move(response)); }
    void Close() override { ch_->Close(); }

   private:
    std::shared_ptr<commons::Chan<HttpResponse>> ch_;
  };

  void serveAsync(HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
    auto req = std::make_shared<CredentialRequest>(std::move(responder), logs_);
    if (request.CloseSignal.stop_possible()) {
      req->onClose.emplace(request.CloseSignal, [weak = std::weak_ptr<CredentialRequest>(req)] {
        if (auto r = weak.lock()) r->closedEarly();
      });
    }
    if (request.Target != kCredentialProviderPath) {
      logging::LogLimited(logger(), logs_->uri, logging::LogLevel::Error, "Credential provider error: unexpected URI",
                          String("uri", request.Target.Shown()));
      req->handleError(400, fmt::format("Unexpected URI: {}.", request.Target.Shown()));
      return;
    }
    if (request.Method != "GET") {
      logging::LogLimited(logger(), logs_->method, logging::LogLevel::Error,
                          "Credential provider error: unsupported http method. GET is supported.",
                          String("uri", request.Target.Shown()),
                          String("method", httproutes::ShownTarget(request.Method)));
      req->handleError(405, fmt::format("Unsupported http method for {}. GET is supported.",
                                        request.Target.Shown()));
      return;
    }
    doCredbrokerRequest(req, request);
  }

  void doCredbrokerRequest(const std::shared_ptr<CredentialRequest>& req, const HttpRequest& request) {
    const std::string invocationId = commons::UUID();
    std::string clientId = request.Headers.Get(kClientIdHeader);
    if (clientId.empty()) {
      logging::LogLimited(logger(), logs_->noClientId, logging::LogLevel::Warn, kNoClientId);
      req->handleError(400, kNoClientId);
      return;
    }
    const std::string_view zrn = group::system::kCredbrokerZrn;
    logger().Debugf("Received a credential provider request", String("serverLumoZrn", zrn),
                    String("clientId", clientId));
    auto cfg = registry_->GetConfiguration(zrn);
    if (!cfg) {
      logging::LogLimited(logger(), logs_->configuration, logging::LogLevel::Error,
                          "Credential provider error: unable to retrieve configuration for credential provider.",
                          String("errorString", cfg.error().Message()));
      req->handleError(500, kUnexpected);
      return;
    }
    WorkItem item;
    item.SourceId = clientId;
    item.FuncZrn = std::string(zrn);
    item.InvocationId = invocationId;
    item.InvocationType = std::string(kInvocationRequestResponse);
    item.ClientContext = "e30=";
    item.FunctionConfig = *cfg;
    item.CreatedTime = std::chrono::system_clock::now();
    std::vector<WorkItem> items;
    items.push_back(std::move(item));
    if (Status put = workManager_->PutWork(std::move(items)); !put) {
      logging::LogLimited(logger(), logs_->enqueue, logging::LogLevel::Error,
                          "Credential provider error: unable to enqueue work for credential provider.",
                          String("errorString", put.error().Message()));
      req->handleError(500, kUnexpected);
      return;
    }
    // Not tied to the caller's connection: once a worker has taken the invocation, a caller
    // that goes still lets it end. Before that, the caller's close drops it (queued below).
    workManager_->GetResultAsync(invocationId, {}, [req, clientId = std::move(clientId)](Result<WorkResult> r) {
      onResult(*req, clientId, std::move(r));
    });
    req->queued([wm = std::weak_ptr<WorkManager>(workManager_), invocationId] {
      if (auto m = wm.lock()) m->DropUntaken(invocationId);
    });
  }

  static void onResult(CredentialRequest& req, const std::string& clientId, Result<WorkResult> r) {
    if (!r) {
      // Dropped because its caller went, which was logged then.
      if (r.error().Is(kConnectionClosedErr) && req.callerGone()) return;
      logging::LogLimited(logger(), req.logs->result, logging::LogLevel::Error,
                          "Credential provider error: unable to retrieve result from credential provider.",
                          String("errorString", r.error().Message()));
      req.handleError(500, kUnexpected);
      return;
    }
    if (!r->FuncError.empty()) {
      logging::LogLimited(logger(), req.logs->providerError, logging::LogLevel::Error,
                          "Credential provider error: error occurred in credential provider.",
                          String("error", r->FuncError));
      if (auto refusal = ParseCredbrokerRefusal(r->Output)) {
        req.handleResponse(refusal->Status, std::move(refusal->Body));
      } else {
        req.handleResponse(500, std::move(r->Output));
      }
      return;
    }
    auto converted = convertCredentialPayload(r->Output);
    wipe(r->Output);
    if (!converted) {
      logging::LogLimited(logger(), req.logs->convert, logging::LogLevel::Error,
                          "Credential provider error: unable to convert response in credential provider.",
                          String("errorString", converted.error().Message()));
      req.handleError(500, kUnexpected);
      return;
    }
    req.handleResponse(200, std::move(*converted));
    logger().Debugf("Handled a credential provider request", String("clientId", clientId));
  }

  const std::shared_ptr<const FunctionRegistry> registry_;
  const std::shared_ptr<WorkManager> workManager_;
  // Shared with the requests: a caller's close may come after the handler has gone.
  const std::shared_ptr<RefusalLogs> logs_ = std::make_shared<RefusalLogs>();
};

}  // namespace

std::optional<CredbrokerRefusal> ParseCredbrokerRefusal(std::string_view output) {
  std::string status;
  std::string body;
  if (!RE2::FullMatch(output, refusalPattern(), &status, &body)) return std::nullopt;
  auto code = commons::ParseInteger<int>(status);
  // A status the text makes up beyond what HTTP knows is answered as the failure it is.
  const int s = code && *code >= 100 && *code <= 599 ? *code : 500;
  return CredbrokerRefusal{s, std::move(body)};
}

Result<std::string> convertCredentialPayload(std::string_view payload) {
  auto doc = commons::json::Parse(payload);
  if (!doc) return Fail(doc.error());
  const commons::JsonValue creds = doc->Get("Credentials");
  std::string values[4];
  static constexpr std::string_view kIn[4] = {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"};
  static constexpr std::string_view kOut[4] = {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"};
  for (int i = 0; i < 4; ++i) {
    auto v = creds.GetString(kIn[i]);
    if (!v) return Fail(v.error());
    values[i] = std::move(*v);
  }
  commons::JsonWriter w;
  w.BeginObject();
  for (int i = 0; i < 4; ++i) w.Member(kOut[i], std::string_view(values[i]));
  w.EndObject();
  // The copies of the secrets go; the reply carries the one that is needed.
  for (auto& v : values) wipe(v);
  return w.Finish();
}

std::shared_ptr<HttpHandler> NewCredentialProviderHandler(std::shared_ptr<const FunctionRegistry> registry,
                                                          std::shared_ptr<WorkManager> workManager) {
  return std::make_shared<CredentialProviderHandler>(std::move(registry), std::move(workManager));
}

}  // namespace fg::ipc
