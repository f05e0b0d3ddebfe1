/*
 * Turns finished requests into metrics and writes them as UDP datagrams from one background task.
 * Start makes or reuses the single reporter, opens its socket and then starts the sender;
 * InjectHandlers hooks the reporter into a request's completion lists. From there a handler builds
 * a metric, trims it and pushes it on the queue, and run takes it off, renders it as JSON and
 * sends it. The socket, the stop signal and the process-wide pointer are shared under one lock,
 * while the queue is the only path between handlers and sender.
 */
#include "cloudsdk/monitoring/monitoring.h"

#include "cloudsdk/monitoring/metric_internal.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"
#include "commons/fd.h"
#include "commons/quote.h"
#include "commons/task_group.h"
#include "commons/url.h"

namespace fg::cloudsdk::monitoring {
namespace {

// A client ID as an error shows it: a setting, of any bytes and length.
constexpr std::size_t kMaxShownClientId = 256;

// The exception pair of a request error: SDK-side codes apart from the service's.
struct metricException {
  bool sdk = false;
  std::string exception, message;
};

// Gives nothing for no error and for an error that is not an SDK error, so the metric's exception
// fields stay unset. Three codes count as raised on this side: "RequestError" gives sdk = true,
// while any code outside the three gives false and is reported as the service's own.
std::optional<metricException> getMetricException(const std::optional<Error>& err) {
  if (!err || !errors::IsSdkError(*err)) return std::nullopt;
  const std::string code = errors::Code(*err);
  const bool sdk = code == "RequestError" || code == "RequestCanceled" || code == "SerializationError";
  return metricException{sdk, code, errors::MessageOf(*err)};
}

// The cast cuts toward zero: 1999 microseconds become 1.
std::int64_t Millis(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class reporter;

// Allocated once and never freed, so the sender, which takes this lock as its last step, still
// finds it while the process exits.
std::mutex& lock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// The process-wide reporter, under lock().
std::shared_ptr<reporter>& sender() {
  static auto* r = new std::shared_ptr<reporter>;
  return *r;
}

// Must be owned by a shared_ptr: the handlers and the sender task each hold a reference from
// shared_from_this, which keeps the reporter alive after sender() has let go of it.
class reporter final : public Reporter, public std::enable_shared_from_this<reporter> {
 public:
  reporter(std::string clientID, std::string url) : clientID_(std::move(clientID)), url_(std::move(url)) {}

  const std::string& ClientID() const { return clientID_; }
  const std::string& URL() const { return url_; }

  // Under lock().
  Status connect() {
    // The old socket goes first, so a failed reconnect leaves no connection and run drops what it
    // takes off the queue.
    conn_.Reset();
    // The last colon splits host from port, since an IPv6 host has colons of its own:
    // "[::1]:31000" gives "[::1]" and "31000", and the brackets then come off because getaddrinfo
    // takes the bare address.
    const auto colon = url_.rfind(':');
    std::string host = url_.substr(0, colon), port = url_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return Fail(errors::New("UDPError", "Could not connect",
                              Error(fmt::format("dial udp {}: {}", commons::ShownUrl(url_), ::gai_strerror(rc)))));
    Error last("dial udp " + commons::ShownUrl(url_) + ": no address");
    for (addrinfo* a = res; a; a = a->ai_next) {
      commons::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      // Connecting a datagram socket sends nothing; it fixes the peer so that run can use send
      // without an address. A refused candidate is closed by its UniqueFd, and the last error is
      // the one reported.
      if (!fd.Valid() || ::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
        last = SysError("dial udp " + commons::ShownUrl(url_));
        continue;
      }
      conn_ = std::move(fd);
      break;
    }
    ::freeaddrinfo(res);
    if (!conn_.Valid()) return Fail(errors::New("UDPError", "Could not connect", last));
    return Ok();
  }

  // Under lock(): starts the sender when none runs.
  Status startSender() {
    // done_ stays set until run has finished, also after Pause has asked it to stop, so two
    // senders never drain the queue at once.
    if (done_) return Ok();
    done_ = std::make_shared<std::stop_source>();
    auto self = shared_from_this();
    // The task keeps its own reference to the stop source, because run resets done_ while the
    // callback below still uses it.
    auto done = done_;
    return tasks().Start("client-side monitoring", [self, done](std::stop_token groupStop) {
      // Passes the group's stop on to the sender's own source, so one token ends the loop both for
      // Pause and for the process's exit.
      std::stop_callback link(groupStop, [done] { done->request_stop(); });
      self->run(done->get_token());
    });
  }

  void InjectHandlers(request::Handlers& handlers) override {
    handlers.Complete.PushFrontNamed({std::string(kAPICallMetricHandlerName),
                                      [self = shared_from_this()](request::Request& r) { self->sendAPICallMetric(r); }});
    handlers.CompleteAttempt.PushFrontNamed(
        {std::string(kAPICallAttemptMetricHandlerName),
         [self = shared_from_this()](request::Request& r) { self->sendAPICallAttemptMetric(r); }});
  }

  void Pause() override {
    std::lock_guard l(lock());
    // Only asks the sender to stop and does not wait for it; run clears done_ itself, under this
    // same lock.
    if (done_) done_->request_stop();
    metrics_.paused.store(1);
  }

  void Continue() override {
    std::lock_guard l(lock());
    if (metrics_.paused.load() == 1) metrics_.paused.store(0);
  }

 private:
  static commons::TaskGroup& tasks() {
    // Lives as long as the process: the sender is stopped and joined at exit.
    static commons::TaskGroup group(commons::TaskGroup::Options{.name = "client-side monitoring"});
    return group;
  }

  void run(std::stop_token stop) {
    while (auto m = metrics_.ch.Recv(stop)) {
      auto text = m->JSON();
      if (!text) continue;  // skipped
      int fd;
      {
        // Held across the send so that connect cannot close or replace the descriptor in between.
        // MSG_DONTWAIT keeps the hold short: with a full socket buffer the datagram is lost
        // instead of blocking Start or Pause.
        std::lock_guard l(lock());
        fd = conn_.Get();
        if (fd >= 0) (void)::send(fd, text->data(), text->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    std::lock_guard l(lock());
    // A null done_ lets the next startSender start a task. The queue is marked paused as well,
    // since nobody is left to drain it.
    done_.reset();
    metrics_.paused.store(1);
  }

  // Fills the fields both kinds of metric share. Operation, HTTPRequest and Region may be absent
  // and then leave their field empty.
  metric common(const request::Request& r, std::string_view type) {
    metric m;
    m.ClientId = clientID_;
    m.Api = r.Operation ? r.Operation->Name : std::string();
    m.Service = r.ClientInfo.ServiceID;
    m.Timestamp = Millis(r.Clock().WallNow().time_since_epoch());
    m.Type = std::string(type);
    m.UserAgent = r.HTTPRequest ? r.HTTPRequest->Header.Get("User-Agent") : std::string();
    if (r.Config.Region) m.Region = *r.Config.Region;
    m.XZthnRequestId = r.RequestID;
    return m;
  }

  void sendAPICallAttemptMetric(request::Request& r) {
    // Read before the credentials are fetched, so the time that takes is not counted in
    // AttemptLatency.
    const auto now = r.Clock().WallNow();
    // Stays empty when there are no credentials or they cannot be fetched; the metric is sent all
    // the same.
    std::string accessKey;
    if (r.Config.Credentials)
      if (auto v = r.Config.Credentials->GetWithContext({})) accessKey = v->AccessKeyID;
    metric m = common(r, "ApiCallAttempt");
    m.Version = 1;
    m.AttemptLatency = Millis(now - r.AttemptTime);
    m.AccessKey = accessKey;
    if (r.HTTPResponse) m.HttpStatusCode = r.HTTPResponse->StatusCode;
    if (auto e = getMetricException(r.Error)) {
      (e->sdk ? m.SdkException : m.ZanthException) = e->exception;
      (e->sdk ? m.SdkExceptionMessage : m.ZanthExceptionMessage) = e->message;
    }
    m.TruncateFields();
    metrics_.Push(std::move(m));
  }

  void sendAPICallMetric(request::Request& r) {
    metric m = common(r, "ApiCall");
    // The first attempt is not a retry: RetryCount 2 means 3 attempts.
    m.AttemptCount = r.RetryCount + 1;
    m.Latency = Millis(r.Clock().WallNow() - r.Time);
    // With MaxRetries() at 3, a RetryCount of 3 gives 1 and a RetryCount of 2 gives 0.
    m.MaxRetriesExceeded = r.RetryCount >= r.MaxRetries() ? 1 : 0;
    if (r.HTTPResponse) m.FinalHttpStatusCode = r.HTTPResponse->StatusCode;
    if (auto e = getMetricException(r.Error)) {
      (e->sdk ? m.FinalSdkException : m.FinalZanthException) = e->exception;
      (e->sdk ? m.FinalSdkExceptionMessage : m.FinalZanthExceptionMessage) = e->message;
    }
    m.TruncateFields();
    metrics_.Push(std::move(m));
  }

  // Both strings are const, so handlers on any thread read them without the lock.
  const std::string clientID_;
  const std::string url_;
  metricChan metrics_;
  // Under lock(): the connection and the sender's stop signal (null while no sender runs).
  commons::UniqueFd conn_{-1};
  std::shared_ptr<std::stop_source> done_;
};

}  // namespace

std::string AddressWithDefaults(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.empty() || strcasecmp(h.c_str(), "localhost") == 0) h = "127.0.0.1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port.empty() ? "31000" : port);
}

Result<std::shared_ptr<Reporter>> Start(std::string_view clientID, std::string_view address) {
  std::lock_guard l(lock());
  auto& r = sender();
  if (r) {
    if (r->ClientID() != clientID)
      return Fail(Error::Format("inconsistent client IDs. {} was expected, but received {}",
                                commons::QuoteCut(r->ClientID(), kMaxShownClientId, "the client ID"),
                                commons::QuoteCut(clientID, kMaxShownClientId, "the client ID")));
    if (r->URL() != address)
      return Fail(Error::Format("inconsistent URLs. {} was expected, but received {}", commons::QuoteUrl(r->URL()),
                                commons::QuoteUrl(address)));
  } else {
    r = std::make_shared<reporter>(std::string(clientID), std::string(address));
  }
  if (auto st = r->connect(); !st) {
    // r refers to the process-wide pointer, so this frees the next Start to name another client ID
    // and address. Handlers already injected keep their own reference to the old reporter.
    r.reset();
    return Fail(st.error());
  }
  if (auto st = r->startSender(); !st) return Fail(st.error());
  return std::shared_ptr<Reporter>(r);
}

}  // namespace fg::cloudsdk::monitoring
