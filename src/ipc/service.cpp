#include "ipc/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commons/quote.h"
#include "config/config.h"
#include "httproutes/shown.h"
#include "ipc/authorization_process.h"
#include "ipc/credential_provider.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "logging/task_report.h"
#include "fileaccess/file_access.h"

namespace fg::ipc {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponder;
using httproutes::HttpResponse;

namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;
using logging::NamedErrorString;
using logging::String;

constexpr std::string_view kFunctionsPrefix = "/2016-11-01/functions/";

// What funcNameFromUri gives, as a view into the URI; nothing for a malformed one.
std::optional<std::string_view> funcNameViewFromUri(std::string_view uri) {
  // The fourth part: the empty one before a leading "/" counts as the first.
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t slash = uri.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  const std::size_t end = uri.find('/', start);
  return uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The request code of a functions request from its raw URI and method; nothing when the URI
// is none of the three forms of the function's paths.
std::optional<uint16_t> requestCode(std::string_view uri, std::string_view method, std::string_view name) {
  // The URI is the prefix, the name and one of three endings; compared piece by piece, without
  // building the forms.
  if (!uri.starts_with(kFunctionsPrefix)) return std::nullopt;
  uri.remove_prefix(kFunctionsPrefix.size());
  if (!uri.starts_with(name)) return std::nullopt;
  uri.remove_prefix(name.size());
  if (uri == "/work") {
    if (method == "GET") return 240;
    if (method == "POST") return 243;
    return 0;
  }
  if (uri.empty()) {
    if (method == "GET") return 242;
    if (method == "POST") return 241;
    return 0;
  }
  if (uri == "/initialized") return method == "PUT" ? 244 : 0;
  return std::nullopt;
}

std::optional<uint16_t> requestCode(const httproutes::RequestTarget& target, std::string_view method,
                                    std::string_view name) {
  return target.Parse([&](std::string_view uri) { return requestCode(uri, method, name); });
}

class HttpFuncHandler final : public HttpHandler {
 public:
  HttpFuncHandler(std::shared_ptr<IpcHandler> ipcHandler, uint64_t invokeBodyLimit)
      : ipcHandler_(std::move(ipcHandler)), invokeBodyLimit_(invokeBodyLimit) {}

  // A malformed or unsupported URI is answered before the body is read. An invocation may carry
  // what the work manager can hold for one function, a result up to the IPC message limit; the
  // other operations use no body.
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override {
    auto name = request.Target.Parse(funcNameViewFromUri);
    if (!name) {
      badName(request.Target.Parse(funcNameFromUri).error(), response);
      return std::nullopt;
    }
    if (auto why = ipcwire::OversizedName("function name", *name)) {
      if (auto dropped = nameLog_.Admit()) {
        logger().Errorf("runtime execution error: unable to extract function name from request.",
                        String("errorString", *why), logging::Uint("suppressed", *dropped));
      }
      response.Status = 400;
      response.Body = std::move(*why);
      return std::nullopt;
    }
    auto code = requestCode(request.Target, request.Method, *name);
    if (!code) {
      unsupportedUri(request.Target, response);
      return std::nullopt;
    }
    auto admitted = HttpHandler::Admit(request, response);
    if (admitted && *code == 241 && refuseInvocationEarly(request, std::string(*name), response)) return std::nullopt;
    if (admitted && *code == 241) admitted->BodyLimit = invokeBodyLimit_;
    if (admitted && *code == 243) admitted->BodyLimit = ipcwire::kMaxMessageSize;
    // The requests small by nature (a poll, a wait for a result, an initialization result): a
    // larger body is answered 413 unread, and none holds the loop while it is parsed.
    if (admitted && *code != 241 && *code != 243) admitted->BodyLimit = kMaxInitializationResultBytes;
    // Only a worker's wait for its next item and a wait for a result can last; the others are
    // answered after brief locks, so they are served without a thread of their own.
    if (admitted) admitted->MayBlock = *code == 240 || *code == 242;
    if (admitted && *code == 240) {
      admitted->ServeAsync = [this](HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
        serveAsync(request, std::move(responder));
      };
    }
    return admitted;
  }

  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    auto call = readCall(request, response);
    if (!call) return;
    // What the reply's write is told by; the call's message itself is the operation's to take.
    IpcMsg labels;
    labels.FunctionName = call->msg.FunctionName;
    labels.InvocationId = call->msg.InvocationId;
    IpcReply reply =
        ipcHandler_->HandleOwnedIpcMsg(call->clientId, call->code, std::move(call->msg), request.CloseSignal);
    writeReply(std::move(reply), std::move(labels), response);
  }

 private:
  // A request as the functions API takes it.
  struct Call {
    std::string clientId;
    RequestMethodType code{};
    IpcMsg msg;
  };

  // A worker's poll for work waits for its item without a thread; the reply goes out whenever
  // the item comes, or the poll ends.
  void serveAsync(HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
    HttpResponse early;
    auto call = readCall(request, early);
    if (!call) return responder->Send(std::move(early));
    // What the reply's write is told by; the call's message itself is the handler's to read.
    IpcMsg labels;
    labels.FunctionName = call->msg.FunctionName;
    labels.InvocationId = call->msg.InvocationId;
    ipcHandler_->HandleIpcMsgAsync(
        call->clientId, call->code, call->msg, request.CloseSignal,
        [this, labels = std::move(labels), responder = std::move(responder)](IpcReply reply) mutable {
          HttpResponse response;
          writeReply(std::move(reply), std::move(labels), response);
          responder->Send(std::move(response));
        });
  }

  // An invocation the functions API would refuse whatever its body holds (its function's queue
  // has no room for it, say) is answered from its header, so its body is never read. A chunked
  // body counts as empty here: the room of a full queue or pool is still judged.
  bool refuseInvocationEarly(const HttpRequest& request, std::string name, HttpResponse& response) {
    uint64_t length = 0;
    const std::string announced = request.Headers.Get("Content-Length");
    std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (length > invokeBodyLimit_) return false;  // answered 413: it could never be queued
    IpcMsg msg;
    msg.FunctionName = std::move(name);
    msg.InvocationType = request.Headers.Get("X-Zth-Invocation-Type");
    msg.InvocationId = request.Headers.Get("X-Zth-InvocationId");
    msg.InvokerZrn = request.Headers.Get(kInvokerZrnHeader);
    msg.ClientContext = request.Headers.Get("X-Zth-Client-Context");
    auto refused = ipcHandler_->RefuseBeforePayload(request.Headers.Get(kClientIdHeader), msg, length);
    if (!refused) return false;
    writeReply(std::move(*refused), std::move(msg), response);
    return true;
  }

  // The call a request makes; nothing when the response already holds the answer.
  std::optional<Call> readCall(HttpRequest& request, HttpResponse& response) {
    auto name = request.Target.Parse(funcNameFromUri);
    if (!name) {
      badName(name.error(), response);
      return std::nullopt;
    }
    if (request.BodyError) {
      if (auto dropped = bodyLog_.Admit()) {
        logger().Errorf("runtime execution error: unable to read request body.",
                     NamedErrorString("errorString", request.BodyError), logging::Uint("suppressed", *dropped));
      }
      response.Status = 400;
      return std::nullopt;
    }

    Call call;
    IpcMsg& msg = call.msg;
    msg.FunctionName = *name;
    // The request is the call's from here on: its fields are moved, not copied.
    msg.InvocationType = request.Headers.Take("X-Zth-Invocation-Type");
    msg.InvocationId = request.Headers.Take("X-Zth-InvocationId");
    msg.InvokerZrn = request.Headers.Take(kInvokerZrnHeader);
    msg.ClientContext = request.Headers.Take("X-Zth-Client-Context");
    msg.FunctionError = request.Headers.Take("X-Zth-Function-Error");
    if (!request.Body.empty()) msg.Payload = std::move(request.Body);
    logger().Debugf("Received functions request.", String("functionName", msg.FunctionName),
                 String("invocationId", msg.InvocationId));

    auto code = requestCode(request.Target, request.Method, msg.FunctionName);
    if (!code) {
      unsupportedUri(request.Target, response);
      return std::nullopt;
    }
    call.code = static_cast<RequestMethodType>(*code);
    call.clientId = request.Headers.Take(kClientIdHeader);
    return call;
  }

  // The reply of the call `msg` made.
  void writeReply(IpcReply reply, IpcMsg msg, HttpResponse& response) {
    // Every one of them goes out, empty or not. A reply holds none of them yet, unless a
    // handler wrote some: then they replace what it wrote.
    const bool fresh = response.Headers.Entries().empty();
    auto put = [&](std::string_view name, std::string value) {
      if (fresh) {
        response.Headers.Add(name, std::move(value));
      } else {
        response.Headers.Set(name, std::move(value));
      }
    };
    response.Headers.Reserve(5);
    put("X-Zth-Invoker-Zrn", std::move(reply.Msg.InvokerZrn));
    put("X-Zth-InvocationId", std::move(reply.Msg.InvocationId));
    put("X-Zth-Invocation-Type", std::move(reply.Msg.InvocationType));
    put("X-Zth-Client-Context", std::move(reply.Msg.ClientContext));
    put("X-Zth-Function-Error", std::move(reply.Msg.FunctionError));
    response.Status = reply.Status;
    if (reply.Msg.Payload) response.Body = std::move(*reply.Msg.Payload);
    // The request counts as handled once its reply has reached the caller. A refusal is a
    // caller's to repeat at will, so its line is limited like every other refusal's.
    if (msg.InvocationId.size() > ipcwire::kMaxNameBytes) {
      msg.InvocationId = commons::CutToLine(msg.InvocationId, 96, 32, "invocation id");
    }
    response.OnWritten = [this, refused = reply.Status >= 400, functionName = std::move(msg.FunctionName),
                          invocationId = std::move(msg.InvocationId)](const Status& written) {
      if (!written) {
        if (auto dropped = writeLog_.Admit()) {
          logger().Errorf("runtime execution error: error writing response.",
                       NamedErrorString("errorString", written.error()), String("functionName", functionName),
                       String("invocationId", invocationId), logging::Uint("suppressed", *dropped));
        }
        return;
      }
      if (refused) {
        logging::LogLimited(logger(), refusedLog_, logging::LogLevel::Info, "Handled functions request.",
                            String("functionName", functionName), String("invocationId", invocationId));
        return;
      }
      logger().Infof("Handled functions request.", String("functionName", functionName),
                  String("invocationId", invocationId));
    };
  }

  void badName(const Error& e, HttpResponse& response) {
    if (auto dropped = nameLog_.Admit()) {
      logger().Errorf("runtime execution error: unable to extract function name from request.",
                   NamedErrorString("errorString", e), logging::Uint("suppressed", *dropped));
    }
    response.Status = 400;
  }
  void unsupportedUri(const httproutes::RequestTarget& uri, HttpResponse& response) {
    if (auto dropped = uriLog_.Admit()) {
      logger().Errorf("runtime execution error: unsupported URI", String("uri", uri.Shown()),
                   logging::Uint("suppressed", *dropped));
    }
    response.Status = 400;
  }

  std::shared_ptr<IpcHandler> ipcHandler_;
  const uint64_t invokeBodyLimit_;
  // Each of these lines is one caller's request away; none may flood the log.
  logging::RepeatLimiter nameLog_, bodyLog_, uriLog_, writeLog_, refusedLog_;
};

// Makes the socket's directory anew: whatever an earlier run left there goes, links included
// (removed, never followed).
Status prepareSocketDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (auto r = fileaccess::RemoveAll(dir); !r)
      return Fail(Error::Wrap("ds server failed to remove the socket directory", r.error()));
  } else if (errno != ENOENT) {
    return Fail(Error::Wrap("ds server failed running stat", PathError("stat", dir, errno)));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("ds server failed to create a directory for the socket", PathError("mkdir", dir, err)));
  }
  // Explicitly, whatever the process's file-creation mask took away.
  if (::chmod(dir.c_str(), 0755) != 0) {
    return Fail(Error::Wrap("ds server failed to change the permission of the socket directory",
                            PathError("chmod", dir, errno)));
  }
  return Ok();
}

}  // namespace

Result<std::string> funcNameFromUri(std::string_view uri) {
  auto name = funcNameViewFromUri(uri);
  if (!name) return Fail("Malformed request URI: " + httproutes::ShownTarget(uri));
  return std::string(*name);
}

std::shared_ptr<HttpHandler> NewHttpFuncHandler(std::shared_ptr<IpcHandler> ipcHandler, uint64_t invokeBodyLimit) {
  return std::make_shared<HttpFuncHandler>(std::move(ipcHandler), invokeBodyLimit);
}

ServiceSettings ServiceSettingsFrom(const config::ProcessedCoreThingConfig& coreThing, const config::Runtime& rt,
                                    std::string socketFile) {
  ServiceSettings s;
  s.port = static_cast<uint16_t>(coreThing.FGDaemonPort);
  s.socketFile = std::move(socketFile);
  s.postStartHealthCheckTimeoutMs = rt.PostStartHealthCheckTimeout.value_or(60000);
  s.work.maxWorkItemCount = rt.MaxWorkItemCount.value_or(1024);
  s.work.maxConcurrentLimit = rt.MaxConcurrentLimit.value_or(25);
  s.socket.dsTimeout = std::chrono::milliseconds(rt.SystemComponentAuthTimeout.value_or(5000));
  return s;
}

namespace {

class service final : public Service {
 public:
  ~service() override;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  Result<std::shared_ptr<commons::Chan<Error>>> Serve(std::function<void(const Error&)> onCrash) override;
  Status Stop() override;
  uint16_t HttpPort() const override;
  HttpServerStats HttpStats() const override;
  const std::shared_ptr<WorkManager>& GetWorkManager() const override { return workManager_; }

 private:
  friend Result<std::unique_ptr<Service>> fg::ipc::NewService(ServiceDeps deps, ServiceSettings settings);
  service() = default;

  ServiceSettings settings_;
  std::shared_ptr<WorkManager> workManager_;
  std::shared_ptr<IpcHandler> functionHandler_;
  std::unique_ptr<HttpServer> srv_;
  std::unique_ptr<DsServer> dsSrv_;
  std::shared_ptr<commons::Chan<Error>> errors_;
  std::unique_ptr<commons::TaskGroup> httpTask_;  // made by Serve
};

}  // namespace

Result<std::unique_ptr<Service>> NewService(ServiceDeps deps, ServiceSettings settings) {
  std::unique_ptr<service> svc(new service());
  svc->settings_ = settings;

  svc->workManager_ = NewWorkManager(deps.workerManager, deps.monitor, *deps.registry,
                                     settings.postStartHealthCheckTimeoutMs, deps.lifecycleStop, settings.work,
                                     std::move(deps.workHooks));
  auto handler = NewFunctionHandler(deps.registry, svc->workManager_, deps.subscriptions);
  if (!handler) return Fail(handler.error());
  svc->functionHandler_ = *handler;

  // One token authorizer shared by three routes; the two system routes each throttle with
  // their own gates, so a caller's remote-crypto request never waits for its authorisation
  // question.
  auto lumo = NewLumoAuthorizer(deps.workerTokens);
  const auto identities = deps.registry->GetAllExecutionConfigs();
  auto uid = NewUidAuthorizer(identities, settings.port, deps.tcpDataGetter);
  auto credentialAuth = NewOrAuthorizer(std::vector<std::shared_ptr<Authorizer>>{lumo, uid});
  auto processAuth = NewSystemLumoAuthorizer(deps.workerTokens);

  auto mux = NewHttpMux();
  // The work manager's own default stands in for a budget it would not take.
  const int64_t queueBytes = settings.work.maxQueueBytesPerFunction >= 1
                                 ? settings.work.maxQueueBytesPerFunction
                                 : WorkManagerSettings{}.maxQueueBytesPerFunction;
  mux->Handle(std::string(kFunctionsPrefix),
              NewAuthHandler(
                  NewHttpFuncHandler(svc->functionHandler_, static_cast<uint64_t>(queueBytes)), lumo));
  mux->Handle("/2016-11-01/credentialprovider/",
              NewAuthHandler(
                  deps.credentialProvider ? deps.credentialProvider
                                          : NewCredentialProviderHandler(deps.registry, svc->workManager_),
                  credentialAuth));
  mux->Handle("/2016-11-01/remoteCrypto/",
              NewSystemLumoAuthHandler(deps.workerTokens,
                                       deps.remoteCrypto ? deps.remoteCrypto : NewAbsentRemoteCryptoHandler()));
  mux->Handle("/2016-11-01/isLocalProcessAuthorized/",
              NewAuthHandler(NewIsProcessAuthorizedHandler(lumo), processAuth));
  mux->Handle("/2016-11-01/health/", NewHealthHandler(deps.workerListing));

  svc->dsSrv_ = std::make_unique<DsServer>(settings.socketFile,
                                           std::make_shared<DsFuncHandler>(svc->functionHandler_),
                                           deps.workerTokens, settings.socket);
  svc->srv_ = std::make_unique<HttpServer>(mux, settings.http);
  return svc;
}

service::~service() {
  // The servers first: their tasks call into the handlers and the work manager.
  if (dsSrv_) dsSrv_.reset();
  if (srv_) srv_->Shutdown();
  if (httpTask_) {
    httpTask_->Stop();
    httpTask_->Wait();
  }
  srv_.reset();
}

uint16_t service::HttpPort() const { return srv_ ? srv_->Port() : 0; }

HttpServerStats service::HttpStats() const { return srv_ ? srv_->Stats() : HttpServerStats{}; }

Result<std::shared_ptr<commons::Chan<Error>>> service::Serve(std::function<void(const Error&)> onCrash) {
  if (auto st = srv_->Listen(settings_.listenAddress, settings_.port); !st) {
    return Fail(Error::Wrap(fmt::format("runtime failed to start: unable to listen on address: localhost:{}",
                                        settings_.port),
                            st.error()));
  }
  const std::string socketDir = std::filesystem::path(settings_.socketFile).parent_path().string();
  if (auto st = prepareSocketDir(socketDir); !st) {
    srv_->Shutdown();
    return Fail(st.error());
  }
  if (auto st = dsSrv_->Serve(); !st) {
    srv_->Shutdown();
    return Fail(Error::Wrap("runtime failed to start: unable to start domain socket server", st.error()));
  }

  errors_ = std::make_shared<commons::Chan<Error>>(0);
  httpTask_ = std::make_unique<commons::TaskGroup>(
      commons::TaskGroup::Options{.name = "HTTP server", .report = logging::TaskReport(logger())});
  auto task = httpTask_->Start({}, [srv = srv_.get(), errors = errors_, onCrash = std::move(onCrash)](std::stop_token st) {
    Status served = srv->Serve();
    if (!served) {
      logger().Errorf("runtime failed to start: unable to start HTTP server.",
                   NamedErrorString("errorString", served.error()));
      if (onCrash) {
        onCrash(served.error());
      } else {
        errors->Send(served.error(), st);
      }
    }
    errors->Close();
  });
  if (!task) {
    srv_->Shutdown();
    if (auto st = dsSrv_->Stop(); !st) logger().Warnf("unable to stop domain socket server", NamedErrorString("errorString", st.error()));
    return Fail(Error::Wrap("runtime failed to start: unable to start HTTP server", task.error()));
  }
  return errors_;
}

Status service::Stop() {
  if (auto st = dsSrv_->Stop(); !st)
    return Fail(Error::Wrap("runtime stop error: unable to stop domain socket server", st.error()));
  return Ok();
}

}  // namespace fg::ipc
