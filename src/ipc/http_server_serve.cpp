#include "ipc/http_server_internal.h"

#include <exception>

#include "commons/after_answer.h"
#include "httproutes/shown.h"
#include "ipc/logger.h"

namespace fg::ipc {

using namespace httpserver;

bool HttpServer::State::serveCaught(const std::function<void(HttpRequest&, HttpResponse&)>& serve,
                                    HttpRequest& request, HttpResponse& response) {
  try {
    serve(request, response);
    return true;
  } catch (const std::exception& e) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target.Shown()),
                      String("errorString", e.what()), Uint("suppressed", *dropped));
  } catch (...) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target.Shown()),
                      Uint("suppressed", *dropped));
  }
  return false;
}

// A request that cannot block is served here and answered at once: no thread, no close watch.
// The phase stays Body until the reply is on its way, so a failure in between closes the
// connection rather than leaving it waiting for a handler that is not running.
void HttpServer::State::serveHere(Conn& c) {
  ++servedHereCount;
  // What the handler leaves for after its answer (a publish's hand-overs) runs once the answer
  // is written.
  commons::AfterAnswer after;
  auto serve = std::move(c.admission.Serve);
  c.admission = HttpAdmission{};
  HttpResponse response;
  const bool failed = !serveCaught(serve, c.request, response);
  serve = nullptr;
  if (c.request.Body.capacity() >= kTrimThreshold || response.Body.size() >= kTrimThreshold) c.large = true;
  c.request = HttpRequest{};
  reply(c, failed ? statusReply(500) : std::move(response),
        !failed && c.keepAlive && !c.bodyFailed ? After::KeepAlive : After::Close);
  if (const std::size_t lost = after.Run(); lost > 0) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler's later work failed.", Uint("failed", lost), Uint("suppressed", *dropped));
  }
}

// A request served asynchronously is handed over here and answered whenever its responder
// sends, through the inbox like a thread's reply; meanwhile the connection is watched for the
// peer closing, as for a request served on a thread.
void HttpServer::State::serveAsync(Conn& c) {
  c.phase = Phase::Serving;
  c.closed = std::stop_source();
  c.request.CloseSignal = c.closed.get_token();
  watchClose(c);
  auto serve = std::move(c.admission.ServeAsync);
  c.admission = HttpAdmission{};
  HttpRequest request = std::move(c.request);
  c.request = HttpRequest{};
  if (request.Body.capacity() >= kTrimThreshold) c.large = true;
  auto responder = std::make_shared<ConnResponder>(inbox, c.id);
  try {
    serve(request, responder);
  } catch (const std::exception& e) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target.Shown()),
                      String("errorString", e.what()), Uint("suppressed", *dropped));
    responder->Fail();
  } catch (...) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target.Shown()),
                      Uint("suppressed", *dropped));
    responder->Fail();
  }
}

void HttpServer::State::advanceReady() {
  if (ready.empty()) return;
  readyNow.swap(ready);
  for (uint64_t id : readyNow) {
    auto it = conns.find(id);
    if (it == conns.end() || !it->second->deferred) continue;
    it->second->deferred = false;
    try {
      advance(*it->second);
    } catch (const std::exception& e) {
      failedOn(id, e);
    }
  }
  readyNow.clear();
}

void HttpServer::State::runJob(Job& job) {
  HttpResponse response;
  const bool failed = !serveCaught(job.serve, job.request, response);
  // The request's memory goes on this thread, before the loop hears of the reply.
  const bool large = job.request.Body.capacity() >= kTrimThreshold || response.Body.size() >= kTrimThreshold;
  job.request = HttpRequest{};
  job.serve = nullptr;
  inbox->Post(Completion{job.id, std::move(response), failed, large});
}

void HttpServer::State::takeCompletions() {
  std::vector<Completion> batch = inbox->Take();
  for (auto& d : batch) {
    // A reply for a connection that has gone (or is not waiting for one) is dropped.
    auto it = conns.find(d.id);
    if (it == conns.end() || it->second->phase != Phase::Serving) continue;
    Conn& c = *it->second;
    if (d.large) c.large = true;
    if (stopping || d.close) {
      closeConn(c);
      continue;
    }
    if (d.failed) {
      reply(c, statusReply(500), After::Close);
      continue;
    }
    reply(c, std::move(d.response), c.keepAlive && !c.bodyFailed ? After::KeepAlive : After::Close);
  }
}


}  // namespace fg::ipc
