#include "ipc/http_server.h"

#include "asio/beast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "commons/after_answer.h"
#include "commons/fd.h"
#include "ipc/authorization.h"
#include "ipc/logger.h"
#include "ipc/service_tasks.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponder;
using httproutes::HttpResponse;
using httproutes::ServeRequest;
using httproutes::WriteBodyTooLarge;
using httproutes::WritePlainText;

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using logging::NamedErrorString;
using logging::String;
using logging::Uint;

// TCP keep-alive period of accepted connections.
constexpr int kKeepAliveSeconds = 180;
// One read from a connection, and the most read from one connection per turn of the loop, so
// that a fast sender cannot hold the loop.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kReadBudget = 256 * 1024;
// Connections accepted per turn. The loop reads waiting connections before it accepts, so a
// flood of new connections cannot push out one whose header has just arrived.
constexpr int kAcceptBatch = 64;
// After a refusal whose body was left unread, what the peer still sends is read and dropped
// for a short while, so the answer reaches a client that is still sending before the close.
constexpr milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// A body or reply at least this large has its memory handed back to the system once it is
// gone, at most once per interval: the allocator keeps freed memory otherwise. What a large
// request left elsewhere (a queued item the worker answers later) is freed by the requests that
// follow it, so for a while after a large one every finished request trims too.
constexpr std::size_t kTrimThreshold = 1024 * 1024;
constexpr milliseconds kTrimInterval{100};
constexpr std::chrono::seconds kTrimAfterLarge{5};
// Bodies up to this size may use the last part of the body room (maxBodyBytes / kSmallShare).
constexpr uint64_t kSmallBody = 64 * 1024;
constexpr uint64_t kSmallShare = 8;

// Epoll ids of the wake descriptor and the listener; connections count from kFirstConnId.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenerId = 1;
constexpr uint64_t kFirstConnId = 2;
// What a connection waiting for a request is watched for.
constexpr uint32_t kReadWatch = EPOLLIN | EPOLLRDHUP;

// Reads one request straight into the HttpRequest its handler gets: the request line, each field
// as it arrives and the body, which grows as its bytes arrive (an announced length is not taken
// at once: a header alone must not claim the memory). No table of the fields is kept beside it.
class Parser final : public http::basic_parser<true> {
 public:
  HttpRequest request;
  unsigned version = 11;
  bool head = false;
  // The first "Expect" field asks for "100-continue".
  bool expectContinue = false;
  // The "Transfer-Encoding" fields: whether there is any, how many codings are "chunked", and
  // whether one is another coding.
  bool transferEncoding = false;
  int chunkedCodings = 0;
  bool unknownCoding = false;

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int v,
                       beast::error_code& ec) override {
    request.Method.assign(methodText.data(), methodText.size());
    request.Target.assign(target.data(), target.size());
    // Room for the usual fields and the two identity fields a route's authorisation adds.
    request.Headers.Reserve(12);
    version = static_cast<unsigned>(v);
    head = method == http::verb::head;
    ec = {};
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (name == http::field::transfer_encoding) {
      transferEncoding = true;
      for (auto coding : http::token_list{value}) {
        if (beast::iequals(coding, "chunked")) {
          ++chunkedCodings;
        } else {
          unknownCoding = true;
        }
      }
    } else if (name == http::field::expect && !expectSeen_) {
      expectSeen_ = true;
      expectContinue = beast::iequals(value, "100-continue");
    }
    request.Headers.Add(std::string_view(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
    ec = {};
  }

  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }

  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    request.Body.append(body.data(), body.size());
    ec = {};
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  bool expectSeen_ = false;
};

// The bytes a header name (an HTTP token) may hold, looked up once per byte of every reply
// header.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// Header texts come from callers' data; a line break in one must not end the header early.
// Blanks the line breaks of out from the offset on.
void blankLineBreaks(std::string& out, std::size_t from) {
  // Looked for first: there hardly ever is one.
  const char* at = out.data() + from;
  const std::size_t n = out.size() - from;
  if (std::memchr(at, '\n', n) == nullptr && std::memchr(at, '\r', n) == nullptr) return;
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// What CanonicalHeaderKey gives for the name, byte by byte, appended to out.
void appendCanonicalBytes(std::string& out, std::string_view name);

// What CanonicalHeaderKey gives for the name, appended to out. The names the functions API
// writes on its replies, which are most reply headers, have their canonical forms made once.
void appendCanonicalKey(std::string& out, std::string_view name) {
  static const auto known = [] {
    std::vector<std::pair<std::string_view, std::string>> t;
    for (std::string_view n : {"X-Zth-Invoker-Zrn", "X-Zth-InvocationId", "X-Zth-Invocation-Type", "X-Zth-Client-Context",
                               "X-Zth-Function-Error", "Content-Type", "X-Content-Type-Options"}) {
      std::string canonical;
      appendCanonicalBytes(canonical, n);
      t.emplace_back(n, std::move(canonical));
    }
    return t;
  }();
  for (const auto& [written, canonical] : known) {
    if (name.size() == written.size() && name == written) {
      out.append(canonical);
      return;
    }
  }
  appendCanonicalBytes(out, name);
}

void appendCanonicalBytes(std::string& out, std::string_view name) {
  const std::size_t from = out.size();
  out.append(name);
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return;
  }
  // Changed in place: most names are in canonical form already.
  bool upper = true;
  for (char* c = out.data() + from, *end = out.data() + out.size(); c != end; ++c) {
    if (upper && *c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    if (!upper && *c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    upper = *c == '-';
  }
}

// Whether a reply header is one of the framing fields the server writes itself.
bool isFramingField(std::string_view name) {
  auto is = [&](std::string_view field) { return beast::iequals({name.data(), name.size()}, {field.data(), field.size()}); };
  switch (name.size()) {
    case 10: return is("Connection");
    case 14: return is("Content-Length");
    case 17: return is("Transfer-Encoding");
    default: return false;
  }
}

struct SockAddr {
  std::string address;
  uint16_t port = 0;
};

SockAddr fromSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return {buf, ntohs(a.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return {buf, ntohs(a.sin6_port)};
  }
  return {};
}

bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string_view reasonPhrase(int status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "Unknown";
  return {r.data(), r.size()};
}

// Appends the status line and header of a reply to out; bodySize is what Content-Length
// announces.
void appendReplyHead(std::string& out, const HttpResponse& res, unsigned version, bool keepAlive,
                     std::size_t bodySize) {
  const int status = (res.Status >= 100 && res.Status <= 999) ? res.Status : 500;
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += fmt::format_int(status).c_str();
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  for (const auto& [name, value] : res.Headers.Entries()) {
    if (isFramingField(name)) continue;  // framing is the server's own
    const std::size_t from = out.size();
    appendCanonicalKey(out, name);  // a name with a line break is no token: it stays as it is
    out += ": ";
    out += value;
    blankLineBreaks(out, from);
    out += "\r\n";
  }
  if (status / 100 != 1 && status != 204 && status != 304) {
    out += "Content-Length: ";
    out += fmt::format_int(bodySize).c_str();
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

HttpResponse plainReply(int status, std::string_view message) {
  HttpResponse r;
  WritePlainText(r, status, message);
  return r;
}

HttpResponse statusReply(int status) { return plainReply(status, fmt::format("{} {}", status, reasonPhrase(status))); }

// The transfer codings of a request, checked against what this server takes: "chunked" alone,
// as the last and only coding. Nothing when the request is acceptable; otherwise the status
// of its answer.
std::optional<int> checkTransferCoding(const Parser& parser) {
  if (!parser.transferEncoding) return std::nullopt;
  // A body whose length cannot be told (the last coding is not chunked, chunked applied twice,
  // or a transfer coding in HTTP/1.0) ends the connection with 400; a coding this server does
  // not implement is 501.
  if (parser.version < 11 || !parser.chunked() || parser.chunkedCodings != 1) return 400;
  if (parser.unknownCoding) return 501;
  return std::nullopt;
}

enum class Phase { Waiting, Body, Serving, Writing, Lingering };
enum class Room { None, Open, Authorized };
enum class After { KeepAlive, Close, Linger };
enum class Pool { None, Fresh, Idle, Closing };

struct Conn {
  Conn(uint64_t id_, commons::UniqueFd fd_) : id(id_), fd(std::move(fd_)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const uint64_t id;
  // Closed with the connection, after closeConn has taken it off the epoll set.
  const commons::UniqueFd fd;
  SockAddr peer;
  SockAddr local;

  Phase phase = Phase::Waiting;
  Pool pool = Pool::None;
  std::list<uint64_t>::iterator poolIt;
  Room room = Room::None;
  uint32_t events = 0;
  // The caller its body room is counted against, and the bytes of body room it holds.
  std::string caller;
  uint64_t held = 0;

  bool served = false;         // a request of it has been served
  bool servedHere = false;     // the request being answered was served on the loop
  bool deferred = false;       // its buffered input waits in the ready list for the next turn
  bool headerStarted = false;  // the current request's first byte is in
  bool peerEof = false;        // the peer has shut its sending side

  // Bytes received and not yet parsed, from inPos on.
  std::string in;
  std::size_t inPos = 0;

  // The request being read: its parser, what the header told, what admission decided.
  std::unique_ptr<Parser> parser;
  HttpRequest request;
  HttpAdmission admission;
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
  bool bodyFailed = false;
  bool large = false;  // a large body or reply went through
  // A body of announced length is read straight into the request, past the parser; this much
  // of it is still to come.
  bool direct = false;
  uint64_t bodyLeft = 0;

  // Fires when the peer closes while a handler runs on a thread, or when the server shuts down;
  // made for each such request, none for requests served on the loop.
  std::stop_source closed{std::nostopstate};

  // What is being written: a header (or an interim answer) and a body.
  std::string outHead;
  std::string outBody;
  std::size_t outPos = 0;
  After after = After::Close;
  std::function<void(const Status&)> onWritten;

  std::optional<SteadyClock::time_point> deadline;
  // Its one entry among the timers, if it has one: never later than its deadline.
  std::optional<SteadyClock::time_point> timerAt;
  // When set, every byte moved renews the deadline by this much.
  std::optional<milliseconds> progress;
  std::size_t drained = 0;
};

// A request on its way to a handler's thread and back.
struct Job {
  uint64_t id = 0;
  HttpRequest request;
  std::function<void(HttpRequest&, HttpResponse&)> serve;
};

struct Completion {
  uint64_t id = 0;
  HttpResponse response;
  bool failed = false;
  bool large = false;
  bool close = false;  // no reply: the connection just closes
};

enum class WriteResult { Done, Blocked, Failed };

// Where replies reach the loop from: the threads of requests that may block, and the responders
// of requests served asynchronously, which may outlive the server (their replies are then
// dropped with it).
struct Inbox {
  Inbox() : wakefd(detail::MakeWakeFd()) {}

  // The loop takes the whole list at once: only the first reply in it needs to wake the loop. A
  // reply posted on the loop's own thread (a request served there answered a waiting one) wakes
  // nothing: the loop takes it before it next sleeps.
  void Post(Completion c) {
    std::lock_guard lk(mu);
    const bool first = done.empty();
    done.push_back(std::move(c));
    if (loop.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      postedHere = true;
    } else if (first) {
      detail::Wake(wakefd.Get());
    }
  }

  std::vector<Completion> Take() {
    std::lock_guard lk(mu);
    postedHere = false;
    return std::exchange(done, {});
  }

  // Whether a reply was posted from the loop's own thread since the last Take; loop only.
  bool PostedHere() {
    std::lock_guard lk(mu);
    return postedHere;
  }

  const commons::UniqueFd wakefd;
  std::atomic<std::thread::id> loop{};  // the thread running the loop, while it runs
  std::mutex mu;
  std::vector<Completion> done;
  bool postedHere = false;
};

// The responder of one asynchronously served request.
class ConnResponder final : public HttpResponder {
 public:
  ConnResponder(std::shared_ptr<Inbox> inbox, uint64_t id) : inbox_(std::move(inbox)), id_(id) {}
  ~ConnResponder() override { Fail(); }

  void Send(HttpResponse response) override {
    if (sent_.exchange(true)) return;
    const bool large = response.Body.size() >= kTrimThreshold;
    inbox_->Post(Completion{id_, std::move(response), false, large});
  }

  void Close() override {
    if (sent_.exchange(true)) return;
    inbox_->Post(Completion{id_, HttpResponse{}, false, false, true});
  }

  // Answers 500 and closes the connection, unless a reply went already.
  void Fail() {
    if (sent_.exchange(true)) return;
    inbox_->Post(Completion{id_, HttpResponse{}, true, false});
  }

 private:
  const std::shared_ptr<Inbox> inbox_;
  const uint64_t id_;
  std::atomic<bool> sent_{false};
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  appendCanonicalKey(out, name);
  return out;
}

// Everything but the listener and the public counters is touched by the loop's thread only;
// handler tasks and responders hand their replies back through the inbox.
struct HttpServer::State {
  State(std::shared_ptr<HttpHandler> handler_, HttpServerOptions options_)
      : handler(std::move(handler_)),
        options(std::move(options_)),
        inbox(std::make_shared<Inbox>()),
        scratch(kReadChunk),
        tasks(std::make_unique<commons::TaskGroup>(detail::ServerTaskOptions("an HTTP request"))) {
    if (!options.startTask) {
      options.startTask = [group = tasks.get()](std::function<void()> fn) {
        return group->Start({}, [fn = std::move(fn)](std::stop_token) { fn(); }).has_value();
      };
    }
  }
  ~State() {
    // The task group first: its tasks post to this state until they end.
    tasks.reset();
    // Tearing down: a listener that fails to close goes all the same.
    (void)commons::UniqueFd(ln.exchange(-1)).Close();
  }

  Status run();

  // --- connections ---
  void acceptSome();
  void onEvent(uint64_t id, uint32_t events);
  void readSome(Conn& c);
  bool readBodyDirect(Conn& c, std::size_t& budget);
  void advance(Conn& c);
  void onHeader(Conn& c);
  void dispatch(Conn& c, std::optional<Error> bodyError);
  void serveHere(Conn& c);
  void serveAsync(Conn& c);
  bool serveCaught(const std::function<void(HttpRequest&, HttpResponse&)>& serve, HttpRequest& request,
                   HttpResponse& response);
  void advanceReady();
  void reply(Conn& c, HttpResponse res, After after);
  void refuse(Conn& c, HttpResponse res);
  WriteResult writeOut(Conn& c, std::optional<Error>& failure);
  // Writes what the reply still has; first: the reply's first write, which sets its deadline
  // when it has to wait.
  void flushReply(Conn& c, bool first = false);
  void finishWrite(Conn& c, Status written);
  void toWaiting(Conn& c);
  void startLinger(Conn& c);
  void drain(Conn& c);
  void onTimeout(Conn& c);
  void closeConn(Conn& c);
  bool evictOne();

  // --- bookkeeping ---
  void setEvents(Conn& c, uint32_t events, bool force = false);
  void watchClose(Conn& c);
  void setDeadline(Conn& c, std::optional<SteadyClock::time_point> at, std::optional<milliseconds> progress = {});
  void renewDeadline(Conn& c);
  void setPool(Conn& c, Pool pool);
  std::size_t waiting() const { return fresh.size() + idle.size() + closing.size(); }
  bool takeRoom(Room room);
  void releaseRoom(Conn& c);
  // Takes n more bytes of body room for the connection's request; false when there is none.
  bool holdBody(Conn& c, uint64_t n);
  void releaseBody(Conn& c);
  void takeCompletions();
  void runJob(Job& job);
  int nextTimeoutMs(SteadyClock::time_point now) const;
  void logRefused(std::string_view reason);
  Error ioError(const Conn& c, std::string_view op, int err) const;

  const std::shared_ptr<HttpHandler> handler;
  HttpServerOptions options;
  std::atomic<int> ln{-1};
  std::atomic<uint16_t> port{0};
  const std::shared_ptr<Inbox> inbox;
  commons::UniqueFd epfd;  // while run() runs
  std::atomic<bool> shutdown{false};
  std::mutex serveMu;
  bool serving = false;
  std::condition_variable serveCv;

  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  // Connections with pipelined requests behind one served on the loop: each gets its next one
  // served on the next turn, so one connection cannot hold the loop with a long pipeline.
  std::vector<uint64_t> ready, readyNow;
  uint64_t servedHereCount = 0;
  uint64_t nextId = kFirstConnId;
  std::list<uint64_t> fresh, idle, closing;
  std::set<std::pair<SteadyClock::time_point, uint64_t>> timers;
  std::size_t openRooms = 0, authorizedRooms = 0;
  uint64_t bodyBytes = 0;
  std::unordered_map<std::string, uint64_t> callerBodyBytes;
  detail::AcceptBackoff backoff;
  std::optional<SteadyClock::time_point> acceptPausedUntil;
  bool trimDue = false;
  SteadyClock::time_point lastTrim{};
  std::optional<SteadyClock::time_point> lastLarge;
  bool stopping = false;
  std::optional<Error> fatal;
  std::vector<char> scratch;

  std::atomic<std::size_t> open{0};
  std::atomic<uint64_t> refused{0}, evicted{0}, timedOut{0}, tooLarge{0}, heldBodyBytes{0};
  logging::RepeatLimiter refusedLog, evictedLog, timeoutLog, acceptLog, failedLog;

  // Last, so it is destroyed first.
  std::unique_ptr<commons::TaskGroup> tasks;
};

// --- the loop ---------------------------------------------------------------------------------

Status HttpServer::State::run() {
  epfd.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epfd.Valid()) return Fail(Error::WithCause("HTTP server: epoll_create1", Error::FromErrno(errno)));
  auto add = [&](int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return ::epoll_ctl(epfd.Get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(inbox->wakefd.Get(), kWakeId) || !add(ln.load(), kListenerId)) {
    const int err = errno;
    epfd.Reset();
    return Fail(Error::WithCause("HTTP server: epoll_ctl", Error::FromErrno(err)));
  }

  std::vector<epoll_event> events(256);
  inbox->loop.store(std::this_thread::get_id());
  for (;;) {
    if (!stopping && (shutdown.load() || fatal)) {
      stopping = true;
      ::epoll_ctl(epfd.Get(), EPOLL_CTL_DEL, ln.load(), nullptr);
      std::vector<uint64_t> ids;
      for (auto& [id, c] : conns) ids.push_back(id);
      for (uint64_t id : ids) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        if (it->second->phase == Phase::Serving) {
          it->second->closed.request_stop();
        } else {
          closeConn(*it->second);
        }
      }
    }
    if (stopping && conns.empty()) break;

    const int n = ::epoll_wait(epfd.Get(), events.data(), static_cast<int>(events.size()),
                               ready.empty() && !inbox->PostedHere() ? nextTimeoutMs(SteadyClock::now()) : 0);
    if (n < 0 && errno != EINTR) {
      fatal = Error::WithCause("HTTP server: epoll_wait", Error::FromErrno(errno));
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(inbox->wakefd.Get(), &v, sizeof v);
      } else if (id == kListenerId) {
        accepting = true;
      } else {
        try {
          onEvent(id, events[i].events);
        } catch (const std::exception& e) {
          // Only an allocation can fail here; the connection goes, the server stays.
          if (auto dropped = failedLog.Admit())
            logger().Errorf("HTTP server failed on a connection.", String("errorString", e.what()),
                         Uint("suppressed", *dropped));
          if (auto it = conns.find(id); it != conns.end() && it->second->phase != Phase::Serving)
            closeConn(*it->second);
        }
      }
    }
    try {
      takeCompletions();
      advanceReady();
      if (accepting && !stopping) acceptSome();
    } catch (const std::exception& e) {
      if (auto dropped = failedLog.Admit())
        logger().Errorf("HTTP server failed on a connection.", String("errorString", e.what()),
                     Uint("suppressed", *dropped));
    }

    const auto now = SteadyClock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      const uint64_t id = timers.begin()->second;
      timers.erase(timers.begin());
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      c.timerAt.reset();
      if (!c.deadline) continue;
      if (*c.deadline > now) {
        // The deadline moved on since the entry was made: the entry follows it now.
        c.timerAt = c.deadline;
        timers.emplace(*c.timerAt, id);
        continue;
      }
      c.deadline.reset();
      try {
        onTimeout(c);
      } catch (const std::exception&) {
        if (auto again = conns.find(id); again != conns.end() && again->second->phase != Phase::Serving)
          closeConn(*again->second);
      }
    }
    if (acceptPausedUntil && *acceptPausedUntil <= now) {
      acceptPausedUntil.reset();
      if (!stopping) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerId;
        ::epoll_ctl(epfd.Get(), EPOLL_CTL_MOD, ln.load(), &ev);
      }
    }
    if (trimDue && now - lastTrim >= kTrimInterval) {
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
      lastTrim = now;
      trimDue = false;
    }
  }
  inbox->loop.store(std::thread::id());
  epfd.Reset();
  if (fatal) return Fail(*fatal);
  return Ok();
}

int HttpServer::State::nextTimeoutMs(SteadyClock::time_point now) const {
  std::optional<SteadyClock::time_point> next;
  auto consider = [&](SteadyClock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!timers.empty()) consider(timers.begin()->first);
  if (acceptPausedUntil) consider(*acceptPausedUntil);
  if (trimDue) consider(lastTrim + kTrimInterval);
  if (!next) return -1;
  const auto left = std::chrono::ceil<milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void HttpServer::State::acceptSome() {
  if (acceptPausedUntil) return;
  const int listener = ln.load();
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    commons::UniqueFd fd(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors: a waiting connection gives its own up to the new one.
      if ((err == EMFILE || err == ENFILE) && evictOne()) continue;
      const Error e = SysError(fmt::format("accept tcp 127.0.0.1:{}", port.load()), err);
      if (!temporaryAcceptError(err)) {
        fatal = e;
        return;
      }
      const auto delay = backoff.Next();
      if (auto dropped = acceptLog.Admit()) {
        logger().Warnf("HTTP server failed to accept a connection; retrying.", NamedErrorString("errorString", e),
                    logging::Duration("retryIn", delay), Uint("suppressed", *dropped));
      }
      acceptPausedUntil = SteadyClock::now() + delay;
      epoll_event ev{};
      ev.data.u64 = kListenerId;
      ::epoll_ctl(epfd.Get(), EPOLL_CTL_MOD, listener, &ev);
      return;
    }
    backoff.Reset();
    const int on = 1, period = kKeepAliveSeconds;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

    auto conn = std::make_unique<Conn>(nextId++, std::move(fd));
    conn->peer = fromSockaddr(peer);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(conn->fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
      conn->local = fromSockaddr(local);
    epoll_event ev{};
    ev.events = kReadWatch;
    ev.data.u64 = conn->id;
    if (::epoll_ctl(epfd.Get(), EPOLL_CTL_ADD, conn->fd.Get(), &ev) != 0) {
      refused.fetch_add(1);
      logRefused("the connection cannot be watched");
      continue;
    }
    conn->events = ev.events;
    Conn& c = *conn;
    conns.emplace(c.id, std::move(conn));
    open.fetch_add(1);
    setPool(c, Pool::Fresh);
    setDeadline(c, SteadyClock::now() + options.headerTimeout);
  }
}

void HttpServer::State::onEvent(uint64_t id, uint32_t events) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  switch (c.phase) {
    case Phase::Waiting:
    case Phase::Body:
      // Its buffered requests come first; the ready list serves them this turn.
      if (c.deferred) return;
      if ((events & EPOLLOUT) && !c.outHead.empty()) {
        std::optional<Error> failure;
        const auto r = writeOut(c, failure);
        if (r == WriteResult::Failed) {
          closeConn(c);
          return;
        }
        if (r == WriteResult::Done) {
          c.outHead.clear();
          c.outPos = 0;
          setEvents(c, kReadWatch);
        }
      }
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readSome(c);
      return;
    case Phase::Serving:
      if (c.events == kReadWatch) {
        // The read watch kept from waiting fired: the peer closed, or sent bytes ahead of its
        // reply, which wait for the reply to go out. Either way a one-shot watch takes over, as
        // a closed peer (or unread bytes) would keep a level-triggered watch firing.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          c.closed.request_stop();
          setEvents(c, EPOLLONESHOT, true);  // what remains to fire (a hang-up, a failure) fires once
        } else {
          setEvents(c, EPOLLRDHUP | EPOLLONESHOT, true);
        }
        return;
      }
      // The one-shot watch fired: the peer closed or the connection failed.
      c.events = 0;
      c.closed.request_stop();
      return;
    case Phase::Writing:
      flushReply(c);
      return;
    case Phase::Lingering:
      drain(c);
      return;
  }
}

void HttpServer::State::readSome(Conn& c) {
  const uint64_t id = c.id;
  const uint64_t servedBefore = servedHereCount;
  std::size_t budget = kReadBudget;
  while (budget > 0 && !c.peerEof) {
    if (c.phase == Phase::Body && c.direct && c.inPos == c.in.size()) {
      if (!readBodyDirect(c, budget)) return;
      advance(c);
      return;
    }
    const auto r = commons::TryRead(c.fd.Get(), std::span<char>(scratch.data(), std::min(scratch.size(), budget)));
    if (!r) {
      // Reset or failed: there is nobody to answer.
      closeConn(c);
      return;
    }
    if (!*r) return;  // nothing more for now
    if (**r == 0) {
      c.peerEof = true;
      break;
    }
    const std::size_t n = **r;
    if (c.inPos == c.in.size()) {
      c.in.clear();
      c.inPos = 0;
    }
    c.in.append(scratch.data(), n);
    budget -= n;
    if (c.progress) renewDeadline(c);
    // Parsed as it comes, so that a waiting connection holds no more than a header.
    advance(c);
    if (!conns.contains(id) || (c.phase != Phase::Waiting && c.phase != Phase::Body)) return;
    // One request served on the loop per connection and turn: a caller that answers each reply
    // at once with its next request does not keep the others waiting.
    if (c.deferred || servedHereCount != servedBefore) return;
  }
  if (c.peerEof) advance(c);
}

bool HttpServer::State::readBodyDirect(Conn& c, std::size_t& budget) {
  auto& body = c.parser->request.Body;
  while (budget > 0 && c.bodyLeft > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(c.bodyLeft, budget));
    const std::size_t old = body.size();
    Result<std::optional<std::size_t>> r;
    body.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
      r = commons::TryRead(c.fd.Get(), std::span<char>(p + old, want));
      return old + (r && *r ? **r : 0);
    });
    if (!r) {
      closeConn(c);  // reset or failed: there is nobody to answer
      return false;
    }
    if (!*r) return true;  // nothing more for now
    if (**r == 0) {
      c.peerEof = true;
      return true;
    }
    c.bodyLeft -= static_cast<uint64_t>(**r);
    budget -= **r;
    if (c.progress) renewDeadline(c);
  }
  return true;
}

void HttpServer::State::advance(Conn& c) {
  const uint64_t id = c.id;
  for (;;) {
    const std::size_t avail = c.in.size() - c.inPos;
    if (c.phase == Phase::Waiting) {
      if (avail == 0) {
        if (c.peerEof) closeConn(c);  // the peer is done, and so is the connection
        return;
      }
      if (!c.headerStarted) {
        c.headerStarted = true;
        // A kept-alive connection's next request has the header time from its first byte.
        if (c.served) setDeadline(c, SteadyClock::now() + options.headerTimeout);
      }
      if (!c.parser) {
        c.parser = std::make_unique<Parser>();
        c.parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
        // No limit until admission has named the route's; a lengthy header alone is not refused
        // before its route is known.
        c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        c.parser->eager(false);
      }
      beast::error_code ec;
      const std::size_t used = c.parser->put(net::buffer(c.in.data() + c.inPos, avail), ec);
      c.inPos += used;
      if (ec == http::error::need_more) {
        if (c.peerEof) closeConn(c);  // a header that will never end
        return;
      }
      if (ec == http::error::header_limit) {
        refuse(c, statusReply(431));
        return;
      }
      if (ec) {
        refuse(c, statusReply(400));
        return;
      }
      if (!c.parser->is_header_done()) return;
      onHeader(c);
      if (!conns.contains(id)) return;
      continue;
    }
    if (c.phase != Phase::Body) return;
    if (c.direct) {
      if (c.bodyLeft > 0 && avail > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(c.bodyLeft, avail));
        c.parser->request.Body.append(c.in.data() + c.inPos, n);
        c.inPos += n;
        c.bodyLeft -= n;
      }
      if (c.bodyLeft == 0) {
        dispatch(c, std::nullopt);
      } else if (c.peerEof) {
        dispatch(c, Error("unexpected EOF"));
      }
      return;
    }
    if (c.parser->is_done()) {
      dispatch(c, std::nullopt);
      return;
    }
    if (avail > 0) {
      beast::error_code ec;
      const std::size_t used = c.parser->put(net::buffer(c.in.data() + c.inPos, avail), ec);
      c.inPos += used;
      if (ec == http::error::body_limit) {
        tooLarge.fetch_add(1);
        HttpResponse res;
        WriteBodyTooLarge(res);
        reply(c, std::move(res), After::Linger);
        return;
      }
      if (ec && ec != http::error::need_more) {
        reply(c, statusReply(400), After::Linger);
        return;
      }
      const uint64_t got = c.parser->request.Body.size();
      if (got > c.held && !holdBody(c, got - c.held)) {
        refused.fetch_add(1);
        logRefused("too many request body bytes being read");
        reply(c, statusReply(503), After::Linger);
        return;
      }
      if (used > 0 || c.parser->is_done()) continue;
    }
    if (c.peerEof) {
      dispatch(c, Error("unexpected EOF"));
      return;
    }
    return;
  }
}

void HttpServer::State::onHeader(Conn& c) {
  Parser& parser = *c.parser;
  c.version = parser.version;
  c.keepAlive = parser.keep_alive();
  c.head = parser.head;
  c.bodyFailed = false;
  c.direct = false;
  c.bodyLeft = 0;
  if (auto status = checkTransferCoding(parser)) {
    refuse(c, statusReply(*status));
    return;
  }
  const bool bodyPending = !parser.is_done();

  // The request moves on; its body, still to come, is read into the parser's.
  HttpRequest request = std::move(parser.request);
  parser.request.Body.clear();
  request.PeerAddress = c.peer.address;
  request.PeerPort = c.peer.port;
  request.LocalAddress = c.local.address;
  request.LocalPort = c.local.port;

  HttpResponse response;
  std::optional<HttpAdmission> admitted;
  try {
    admitted = handler->Admit(request, response);
  } catch (const std::exception& e) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target), String("errorString", e.what()),
                   Uint("suppressed", *dropped));
    refuse(c, statusReply(500));
    return;
  }
  if (!admitted) {
    refuse(c, std::move(response));
    return;
  }
  const uint64_t limit = std::min(admitted->BodyLimit, options.bodyLimit);
  if (auto length = c.parser->content_length(); length && *length > limit) {
    tooLarge.fetch_add(1);
    HttpResponse res;
    WriteBodyTooLarge(res);
    refuse(c, std::move(res));
    return;
  }
  c.parser->body_limit(limit);
  const Room room = admitted->Authorized ? Room::Authorized : Room::Open;
  if (!takeRoom(room)) {
    refused.fetch_add(1);
    logRefused("too many requests being served");
    refuse(c, statusReply(503));
    return;
  }
  c.room = room;
  // The client id is the authoriser's, written over whatever the caller sent.
  c.caller = room == Room::Authorized ? request.Headers.Get(kClientIdHeader) : std::string();
  if (auto length = c.parser->content_length(); length && !holdBody(c, *length)) {
    releaseRoom(c);
    refused.fetch_add(1);
    logRefused("too many request body bytes being read");
    refuse(c, statusReply(503));
    return;
  }
  setPool(c, Pool::None);
  // An admitted body of announced length gets that length at once (growing it piece by piece
  // would copy it again and again; pages are only taken as the bytes arrive) and is read
  // straight into place.
  c.direct = false;
  if (auto length = c.parser->content_length(); length && *length > 0) {
    c.parser->request.Body.reserve(*length);
    c.direct = true;
    c.bodyLeft = *length;
  }
  c.request = std::move(request);
  c.admission = std::move(*admitted);
  c.phase = Phase::Body;
  if (room == Room::Authorized) {
    setDeadline(c, SteadyClock::now() + options.ioTimeout, options.ioTimeout);
  } else {
    // A caller that proved nothing has a fixed time for its whole body.
    setDeadline(c, SteadyClock::now() + options.headerTimeout);
  }
  if (bodyPending && c.version >= 11 && parser.expectContinue) {
    c.outHead = "HTTP/1.1 100 Continue\r\n\r\n";
    c.outPos = 0;
    std::optional<Error> failure;
    const auto r = writeOut(c, failure);
    if (r == WriteResult::Failed) {
      closeConn(c);
      return;
    }
    if (r == WriteResult::Blocked) {
      setEvents(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    } else {
      c.outHead.clear();
      c.outPos = 0;
    }
  }
}

void HttpServer::State::dispatch(Conn& c, std::optional<Error> bodyError) {
  if (bodyError) {
    c.request.BodyError = std::move(bodyError);
    c.bodyFailed = true;
  } else {
    c.request.Body = std::move(c.parser->request.Body);
    if (c.request.Body.size() >= kTrimThreshold) c.large = true;
  }
  c.parser.reset();
  c.direct = false;
  c.bodyLeft = 0;
  if (c.inPos == c.in.size()) {
    std::string().swap(c.in);
    c.inPos = 0;
  }
  setDeadline(c, std::nullopt);
  if (c.admission.ServeAsync) {
    serveAsync(c);
    return;
  }
  // A large body is copied on its way to where it is kept; that is left to a thread too.
  c.servedHere = !c.admission.MayBlock && c.request.Body.size() < kTrimThreshold;
  if (c.servedHere) {
    serveHere(c);
    return;
  }
  c.phase = Phase::Serving;
  c.closed = std::stop_source();
  c.request.CloseSignal = c.closed.get_token();
  watchClose(c);

  auto job = std::make_shared<Job>();
  job->id = c.id;
  job->request = std::move(c.request);
  job->serve = std::move(c.admission.Serve);
  c.request = HttpRequest{};
  c.admission = HttpAdmission{};
  bool started = false;
  try {
    started = options.startTask([this, job] { runJob(*job); });
  } catch (const std::exception&) {
    started = false;
  }
  if (!started) {
    refused.fetch_add(1);
    logRefused("no thread to serve it");
    reply(c, statusReply(503), After::Close);
  }
}

bool HttpServer::State::serveCaught(const std::function<void(HttpRequest&, HttpResponse&)>& serve,
                                    HttpRequest& request, HttpResponse& response) {
  try {
    serve(request, response);
    return true;
  } catch (const std::exception& e) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target), String("errorString", e.what()),
                   Uint("suppressed", *dropped));
  } catch (...) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target), Uint("suppressed", *dropped));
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
      logger().Errorf("HTTP handler failed.", String("uri", request.Target), String("errorString", e.what()),
                   Uint("suppressed", *dropped));
    responder->Fail();
  } catch (...) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target), Uint("suppressed", *dropped));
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
      if (auto dropped = failedLog.Admit())
        logger().Errorf("HTTP server failed on a connection.", String("errorString", e.what()),
                     Uint("suppressed", *dropped));
      if (auto again = conns.find(id); again != conns.end() && again->second->phase != Phase::Serving)
        closeConn(*again->second);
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

void HttpServer::State::refuse(Conn& c, HttpResponse res) {
  // The rest of the request is never read: the connection ends after the answer.
  const bool unread = c.parser == nullptr || !c.parser->is_header_done() || !c.parser->is_done() ||
                      c.inPos < c.in.size();
  reply(c, std::move(res), unread ? After::Linger : After::Close);
}

void HttpServer::State::reply(Conn& c, HttpResponse res, After after) {
  c.parser.reset();
  c.after = after;
  const bool keepAlive = after == After::KeepAlive;
  const int status = res.Status;
  const bool bodiless = c.head || status / 100 == 1 || status == 204 || status == 304;
  // An interim answer not yet all out goes first. The buffer is the connection's own, kept
  // from one reply to the next.
  if (c.outPos < c.outHead.size()) {
    c.outHead.erase(0, c.outPos);
  } else {
    c.outHead.clear();
  }
  appendReplyHead(c.outHead, res, c.version, keepAlive, res.Body.size());
  if (bodiless) {
    std::string().swap(c.outBody);
  } else {
    c.outBody = std::move(res.Body);
  }
  c.outPos = 0;
  c.onWritten = std::move(res.OnWritten);
  if (c.outBody.size() >= kTrimThreshold) c.large = true;
  c.phase = Phase::Writing;
  if (c.room == Room::None) setPool(c, Pool::Closing);
  // Most replies go out in one write: the write's deadline is set only when it has to wait.
  setDeadline(c, std::nullopt);
  flushReply(c, true);
}

WriteResult HttpServer::State::writeOut(Conn& c, std::optional<Error>& failure) {
  for (;;) {
    const std::size_t total = c.outHead.size() + c.outBody.size();
    if (c.outPos >= total) return WriteResult::Done;
    std::string_view parts[2];
    if (c.outPos < c.outHead.size()) {
      parts[0] = std::string_view(c.outHead).substr(c.outPos);
      parts[1] = c.outBody;
    } else {
      parts[0] = std::string_view(c.outBody).substr(c.outPos - c.outHead.size());
    }
    const auto r = commons::TryWrite(c.fd.Get(), parts);
    if (!r) {
      failure = ioError(c, "write", r.error().Errno());
      return WriteResult::Failed;
    }
    if (!*r) return WriteResult::Blocked;
    c.outPos += **r;
    if (c.progress && **r > 0) renewDeadline(c);
  }
}

void HttpServer::State::flushReply(Conn& c, bool first) {
  std::optional<Error> failure;
  switch (writeOut(c, failure)) {
    case WriteResult::Blocked:
      // A reply that has to wait gets its write deadline now; later turns keep it.
      if (first && c.room == Room::Authorized) {
        setDeadline(c, SteadyClock::now() + options.ioTimeout, options.ioTimeout);
      } else if (first) {
        setDeadline(c, SteadyClock::now() + (c.room == Room::None ? options.headerTimeout : options.ioTimeout));
      }
      setEvents(c, EPOLLOUT);
      return;
    case WriteResult::Failed:
      finishWrite(c, Fail(std::move(*failure)));
      return;
    case WriteResult::Done:
      finishWrite(c, Ok());
      return;
  }
}

void HttpServer::State::finishWrite(Conn& c, Status written) {
  auto told = std::move(c.onWritten);
  c.onWritten = nullptr;
  c.outHead.clear();
  std::string().swap(c.outBody);
  c.outPos = 0;
  const auto now = SteadyClock::now();
  if (c.large) {
    lastLarge = now;
    c.large = false;
  }
  if (lastLarge && now - *lastLarge < kTrimAfterLarge) trimDue = true;
  releaseRoom(c);
  if (told) {
    try {
      told(written);
    } catch (const std::exception& e) {
      if (auto dropped = failedLog.Admit())
        logger().Errorf("HTTP handler failed.", String("errorString", e.what()), Uint("suppressed", *dropped));
    }
  }
  if (!written) {
    closeConn(c);
    return;
  }
  switch (c.after) {
    case After::KeepAlive:
      toWaiting(c);
      return;
    case After::Close:
      closeConn(c);
      return;
    case After::Linger:
      startLinger(c);
      return;
  }
}

void HttpServer::State::toWaiting(Conn& c) {
  c.phase = Phase::Waiting;
  c.served = true;
  c.headerStarted = false;
  setPool(c, Pool::Idle);
  setDeadline(c, SteadyClock::now() + options.idleTimeout);
  setEvents(c, kReadWatch);
  // A request that arrived behind the last one (pipelined, perhaps before a half-close) is
  // answered now; behind one served on the loop, on the next turn (which also keeps the loop
  // from serving a whole pipeline in one call chain).
  const bool servedHere = std::exchange(c.servedHere, false);
  if (servedHere) {
    if (c.inPos < c.in.size() || c.peerEof) {
      c.deferred = true;
      ready.push_back(c.id);
    }
    return;
  }
  advance(c);
}

void HttpServer::State::startLinger(Conn& c) {
  ::shutdown(c.fd.Get(), SHUT_WR);
  c.phase = Phase::Lingering;
  c.in.clear();
  c.inPos = 0;
  c.drained = 0;
  setPool(c, Pool::Closing);
  setDeadline(c, SteadyClock::now() + kLingerTime);
  setEvents(c, EPOLLIN | EPOLLRDHUP);
  drain(c);
}

void HttpServer::State::drain(Conn& c) {
  for (;;) {
    const auto r = commons::TryRead(c.fd.Get(), scratch);
    if (r && !*r) return;               // nothing more for now
    if (!r || **r == 0) break;          // end of stream or failure
    c.drained += **r;
    if (c.drained >= kLingerBytes) break;
  }
  closeConn(c);
}

void HttpServer::State::onTimeout(Conn& c) {
  switch (c.phase) {
    case Phase::Waiting:
      timedOut.fetch_add(1);
      if (auto dropped = timeoutLog.Admit())
        logger().Debugf("HTTP connection closed: no complete request in time.", Uint("suppressed", *dropped));
      closeConn(c);
      return;
    case Phase::Body:
      timedOut.fetch_add(1);
      // The caller may still be there to read why its request failed.
      dispatch(c, Error("timed out reading the request body"));
      return;
    case Phase::Writing:
      timedOut.fetch_add(1);
      finishWrite(c, Fail(Error("timed out writing the reply")));
      return;
    case Phase::Lingering:
      closeConn(c);
      return;
    case Phase::Serving:
      return;
  }
}

void HttpServer::State::closeConn(Conn& c) {
  const uint64_t id = c.id;
  if (c.onWritten) {
    auto told = std::move(c.onWritten);
    c.onWritten = nullptr;
    try {
      told(Fail(Error("connection closed before the reply was written")));
    } catch (const std::exception&) {
    }
  }
  if (c.large) trimDue = true;
  setDeadline(c, std::nullopt);
  if (c.timerAt) timers.erase({*c.timerAt, id});
  setPool(c, Pool::None);
  releaseRoom(c);
  c.closed.request_stop();
  // Off the epoll set before the descriptor closes with the connection.
  ::epoll_ctl(epfd.Get(), EPOLL_CTL_DEL, c.fd.Get(), nullptr);
  conns.erase(id);
  open.fetch_sub(1);
}

bool HttpServer::State::evictOne() {
  for (auto* pool : {&closing, &fresh, &idle}) {
    if (pool->empty()) continue;
    auto it = conns.find(pool->front());
    if (it == conns.end()) {
      pool->pop_front();
      return true;
    }
    if (pool != &closing) {
      evicted.fetch_add(1);
      if (auto dropped = evictedLog.Admit())
        logger().Warnf("HTTP server closed a waiting connection to make room for a new one.",
                    Uint("suppressed", *dropped));
    }
    closeConn(*it->second);
    return true;
  }
  return false;
}

void HttpServer::State::setEvents(Conn& c, uint32_t events, bool force) {
  if (c.events == events && !force) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(epfd.Get(), EPOLL_CTL_MOD, c.fd.Get(), &ev);
  c.events = events;
}

// Watches a connection whose request is being served for the peer closing. The read watch it
// had while waiting does that too: a caller waits for its reply and sends nothing meanwhile, so
// it stays as it is and the request costs no change of the epoll set (nor one back after the
// reply). Only when it fires does a one-shot watch take over (onEvent).
void HttpServer::State::watchClose(Conn& c) {
  if (c.events != kReadWatch) setEvents(c, EPOLLRDHUP | EPOLLONESHOT, true);
}

void HttpServer::State::setDeadline(Conn& c, std::optional<SteadyClock::time_point> at,
                                    std::optional<milliseconds> progress) {
  c.deadline = at;
  c.progress = at ? progress : std::nullopt;
  // The entry among the timers only ever moves earlier. One that comes due before the deadline
  // is made anew for it then (run), so that the requests of a kept-alive connection, each of
  // which sets a later deadline or none, leave the timers alone.
  if (!at || (c.timerAt && *c.timerAt <= *at)) return;
  if (c.timerAt) timers.erase({*c.timerAt, c.id});
  c.timerAt = at;
  timers.emplace(*at, c.id);
}

void HttpServer::State::renewDeadline(Conn& c) {
  if (!c.progress) return;
  const auto at = SteadyClock::now() + *c.progress;
  // Renewed at most every few milliseconds' worth: the timer set is not touched per chunk.
  if (c.deadline && at - *c.deadline < milliseconds(10)) return;
  setDeadline(c, at, c.progress);
}

void HttpServer::State::setPool(Conn& c, Pool pool) {
  if (c.pool == pool) return;
  auto listOf = [&](Pool p) -> std::list<uint64_t>* {
    switch (p) {
      case Pool::Fresh: return &fresh;
      case Pool::Idle: return &idle;
      case Pool::Closing: return &closing;
      case Pool::None: return nullptr;
    }
    return nullptr;
  };
  if (auto* from = listOf(c.pool)) from->erase(c.poolIt);
  c.pool = Pool::None;
  auto* to = listOf(pool);
  if (!to) return;
  // Room for one more waiting connection: the one that has waited longest gives way.
  while (waiting() >= options.maxWaiting && evictOne()) {
  }
  c.poolIt = to->insert(to->end(), c.id);
  c.pool = pool;
}

bool HttpServer::State::takeRoom(Room room) {
  if (room == Room::Authorized) {
    if (authorizedRooms >= options.maxRequests) return false;
    ++authorizedRooms;
    return true;
  }
  if (openRooms >= options.maxOpenRequests) return false;
  ++openRooms;
  return true;
}

void HttpServer::State::releaseRoom(Conn& c) {
  if (c.room == Room::Authorized) --authorizedRooms;
  if (c.room == Room::Open) --openRooms;
  c.room = Room::None;
  releaseBody(c);
}

bool HttpServer::State::holdBody(Conn& c, uint64_t n) {
  if (n == 0) return true;
  auto mine = callerBodyBytes.try_emplace(c.caller, 0).first;
  const uint64_t size = c.held + n;
  const uint64_t others = bodyBytes - c.held;
  const uint64_t callersOthers = mine->second - c.held;
  const uint64_t whole = options.maxBodyBytes - (size <= kSmallBody ? 0 : options.maxBodyBytes / kSmallShare);
  const bool fits = (others == 0 || (size <= whole && others <= whole - size)) &&
                    (callersOthers == 0 || (size <= options.maxBodyBytesPerCaller &&
                                            callersOthers <= options.maxBodyBytesPerCaller - size));
  if (!fits) {
    if (mine->second == 0) callerBodyBytes.erase(mine);
    return false;
  }
  mine->second += n;
  bodyBytes += n;
  c.held = size;
  heldBodyBytes.store(bodyBytes);
  return true;
}

void HttpServer::State::releaseBody(Conn& c) {
  if (c.held == 0) return;
  if (auto mine = callerBodyBytes.find(c.caller); mine != callerBodyBytes.end() && (mine->second -= c.held) == 0)
    callerBodyBytes.erase(mine);
  bodyBytes -= c.held;
  c.held = 0;
  heldBodyBytes.store(bodyBytes);
}

void HttpServer::State::logRefused(std::string_view reason) {
  if (auto dropped = refusedLog.Admit())
    logger().Warnf("HTTP server refused a request.", String("reason", reason), Uint("suppressed", *dropped));
}

Error HttpServer::State::ioError(const Conn& c, std::string_view op, int err) const {
  return SysError(fmt::format("{} tcp {}:{}->{}:{}", op, c.local.address, c.local.port, c.peer.address, c.peer.port),
                  err);
}

// --- the server -------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
    : st_(std::make_unique<State>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { Shutdown(); }

uint16_t HttpServer::Port() const { return st_->port.load(); }

Status HttpServer::Listen(const std::string& address, uint16_t port) {
  const std::string where = fmt::format("{}:{}", address, port);
  auto fail = [&](std::string_view op, int err) {
    return Fail(SysError(fmt::format("listen tcp {}: {}", where, op), err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail("address", EINVAL);
  commons::UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!ln.Valid()) return fail("socket", errno);
  const int one = 1;
  ::setsockopt(ln.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ln.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
  if (::listen(ln.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(ln.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  st_->port.store(ntohs(bound.sin_port));
  (void)commons::UniqueFd(st_->ln.exchange(ln.Release())).Close();  // a listener of an earlier call
  return Ok();
}

Status HttpServer::Serve() {
  {
    std::lock_guard lk(st_->serveMu);
    if (st_->shutdown.load() || st_->ln.load() < 0 || st_->serving) return Ok();
    st_->serving = true;
  }
  Status result = st_->run();
  {
    std::lock_guard lk(st_->serveMu);
    st_->serving = false;
  }
  st_->serveCv.notify_all();
  return result;
}

void HttpServer::Shutdown() {
  st_->shutdown.store(true);
  if (st_->inbox->wakefd.Valid()) detail::Wake(st_->inbox->wakefd.Get());
  {
    std::unique_lock lk(st_->serveMu);
    st_->serveCv.wait(lk, [&] { return !st_->serving; });
  }
  // Tearing down: a listener that fails to close goes all the same.
  (void)commons::UniqueFd(st_->ln.exchange(-1)).Close();
  st_->tasks->Wait();
}

std::size_t HttpServer::OpenConnections() const { return st_->open.load(); }

HttpServerStats HttpServer::Stats() const {
  return HttpServerStats{st_->refused.load(), st_->evicted.load(), st_->timedOut.load(), st_->tooLarge.load(),
                         st_->heldBodyBytes.load()};
}

// --- routing ----------------------------------------------------------------------------------

namespace {

class httpMux final : public HttpMux {
 public:
  void Handle(std::string prefix, std::shared_ptr<HttpHandler> handler) override;
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override;
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  HttpHandler* route(const HttpRequest& request) const;

  std::vector<std::pair<std::string, std::shared_ptr<HttpHandler>>> routes_;
};

}  // namespace

std::shared_ptr<HttpMux> NewHttpMux() { return std::make_shared<httpMux>(); }

void httpMux::Handle(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

HttpHandler* httpMux::route(const HttpRequest& request) const {
  const std::string_view target = request.Target;
  const std::string_view path = target.substr(0, target.find('?'));
  HttpHandler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [prefix, handler] : routes_) {
    if (path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLen)) {
      best = handler.get();
      bestLen = prefix.size();
    }
  }
  return best;
}

std::optional<HttpAdmission> httpMux::Admit(HttpRequest& request, HttpResponse& response) {
  HttpHandler* handler = route(request);
  if (handler == nullptr) {
    WritePlainText(response, 404, "404 page not found");
    return std::nullopt;
  }
  return handler->Admit(request, response);
}

void httpMux::ServeHTTP(HttpRequest& request, HttpResponse& response) { ServeRequest(*this, request, response); }

}  // namespace fg::ipc
