#pragma once
// The inside of the local API's HTTP server (http_server.h), shared by its parts: the record of
// a connection, the inbox through which replies reach the loop, and the loop's state. Only the
// server's own files include it:
//   http_server.cpp        the server's public face and the routing mux;
//   http_server_loop.cpp   the event loop: accepts, events, time-outs, eviction, the rooms;
//   http_server_parse.cpp  reading a request: the parser, the header's admission, the body;
//   http_server_serve.cpp  serving it on the loop, on a thread of its own or asynchronously;
//   http_server_reply.cpp  writing the reply, then keep-alive, close or linger.
// Everything in State but the listener and the public counters is touched by the loop's thread
// only.
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"
#include "commons/task_group.h"
#include "commons/name_table.h"
#include "httproutes/handler.h"
#include "ipc/http_server.h"
#include "ipc/service_tasks.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {
namespace httpserver {

using httproutes::HttpAdmission;
using httproutes::HttpRequest;
using httproutes::HttpResponder;
using httproutes::HttpResponse;
using logging::NamedErrorString;
using logging::String;
using logging::Uint;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
// Bodies up to this size may use the last part of the body room (maxBodyBytes / kSmallShare):
// every message a component forwards, the largest publish with the largest client context.
constexpr uint64_t kSmallBody = 160 * 1024;
constexpr uint64_t kSmallShare = 8;

// Epoll ids of the wake descriptor and the listener; connections count from kFirstConnId.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenerId = 1;
constexpr uint64_t kFirstConnId = 2;
// What a connection waiting for a request is watched for.
constexpr uint32_t kReadWatch = EPOLLIN | EPOLLRDHUP;

// The request parser lives with the code that reads requests (http_server_parse.cpp), the one
// part that needs the HTTP library.
class Parser;
struct ParserDelete {
  void operator()(Parser* p) const;
};
using ParserPtr = std::unique_ptr<Parser, ParserDelete>;

struct SockAddr {
  std::string address;
  uint16_t port = 0;
};

// The reason phrase of a status ("Unknown" for one without).
std::string_view reasonPhrase(int status);
// A plain-text reply of the status and its reason phrase.
HttpResponse statusReply(int status);

// AwaitingRoom: admitted, its body of announced length unread until there is room for it.
enum class Phase { Waiting, AwaitingRoom, Body, Serving, Writing, Lingering };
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
  // The caller its body room is counted against, the bytes of room it holds, and what holds
  // them: a body of kSmallBody or less, a larger one, or a reply waiting to be written.
  std::string caller;
  uint64_t held = 0;
  enum class Held { Small, Large, Reply } heldAs = Held::Small;
  // The body room it waits for, and its place among the waiting, while it is on that list.
  bool awaiting = false;
  uint64_t wants = 0;
  std::list<uint64_t>::iterator waitIt;

  bool served = false;         // a request of it has been served
  bool servedHere = false;     // the request being answered was served on the loop
  bool deferred = false;       // its buffered input waits in the ready list for the next turn
  bool headerStarted = false;  // the current request's first byte is in
  bool peerEof = false;        // the peer has shut its sending side

  // Bytes received and not yet parsed, from inPos on.
  std::string in;
  std::size_t inPos = 0;

  // The request being read: its parser, what the header told, what admission decided.
  ParserPtr parser;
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
  // When set, every byte moved renews the deadline by this much, but never past until.
  std::optional<milliseconds> progress;
  std::optional<SteadyClock::time_point> until;
  // When reading the body began: its whole is due by then plus its time at the slowest rate.
  SteadyClock::time_point bodyStart{};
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

}  // namespace httpserver

using httpserver::After;
using httpserver::Completion;
using httpserver::Conn;
using httpserver::HttpAdmission;
using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::Inbox;
using httpserver::Job;
using httpserver::kFirstConnId;
using httpserver::kReadChunk;
using httpserver::Pool;
using httpserver::Room;
using httpserver::SteadyClock;
using httpserver::WriteResult;
using std::chrono::milliseconds;

// Handler tasks and responders hand their replies back through the inbox.
struct HttpServer::State {
  State(std::shared_ptr<httproutes::HttpHandler> handler_, HttpServerOptions options_)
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
  // Reading the admitted request's body begins (its room taken).
  void startBody(Conn& c);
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
  // Logs a failure on connection id (rate-limited) and closes it unless a handler holds it.
  void failedOn(uint64_t id, const std::exception& e);
  bool evictOne();

  // --- bookkeeping ---
  void setEvents(Conn& c, uint32_t events, bool force = false);
  void watchClose(Conn& c);
  void setDeadline(Conn& c, std::optional<SteadyClock::time_point> at, std::optional<milliseconds> progress = {},
                   std::optional<SteadyClock::time_point> until = {});
  // When a body of that many bytes, begun at c.bodyStart, is due whole.
  SteadyClock::time_point bodyDue(const Conn& c, uint64_t length) const;
  void renewDeadline(Conn& c);
  void setPool(Conn& c, Pool pool);
  std::size_t waiting() const { return fresh.size() + idle.size() + closing.size(); }
  bool takeRoom(Room room);
  void releaseRoom(Conn& c);
  // Takes n more bytes of body room for the connection's request; false when there is none.
  // Given the oldest request waiting for room (ahead), its claim counts as held (a large one's,
  // for a small body, only in the part of the room large bodies may use).
  bool holdBody(Conn& c, uint64_t n, const Conn* ahead = nullptr);
  // Gives back the room the connection holds, of a body or of a reply.
  void releaseBody(Conn& c);
  // A reply of n bytes that has to wait for its reader holds room until it is out: whatever the
  // room holds already, as a reply is never refused.
  void holdReply(Conn& c, uint64_t n);
  // The request waiting for body room longest, whose claim newer bodies leave alone; null when
  // none waits.
  const Conn* oldestWaiting() const;
  bool mayAwaitRoom(const Conn& c) const;
  void awaitRoom(Conn& c);
  // The peer of a request waiting for room has shut its sending side: the request gives its
  // place up unless its whole body is already in.
  void roomWaiterEnded(Conn& c);
  void leaveRoomWait(Conn& c);
  // Answers a request whose body found no room 503, giving up its room and what it was admitted
  // with; reason goes to the refusal's log line.
  void refuseForBodyRoom(Conn& c, std::string_view reason);
  // Once room was freed (or the waiting changed), gives it to waiting requests, oldest first.
  void admitWaiting();
  void takeCompletions();
  void runJob(Job& job);
  int nextTimeoutMs(SteadyClock::time_point now) const;
  void logRefused(std::string_view reason);
  Error ioError(const Conn& c, std::string_view op, int err) const;

  const std::shared_ptr<httproutes::HttpHandler> handler;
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
  // Of bodyBytes, those of bodies of kSmallBody or less, and those of replies.
  uint64_t smallBodyBytes = 0;
  uint64_t replyBytes = 0;
  commons::NameMap<uint64_t> callerBodyBytes;
  // Requests waiting for body room, oldest first, and how many of them each caller has; set
  // when they are to be looked at again.
  std::list<uint64_t> roomWaiting;
  commons::NameMap<std::size_t> callerWaiting;
  bool roomFreed = false;
  detail::AcceptBackoff backoff;
  std::optional<SteadyClock::time_point> acceptPausedUntil;
  bool trimDue = false;
  SteadyClock::time_point lastTrim{};
  std::optional<SteadyClock::time_point> lastLarge;
  bool stopping = false;
  std::optional<Error> fatal;
  std::vector<char> scratch;

  std::atomic<std::size_t> open{0};
  std::atomic<uint64_t> refused{0}, evicted{0}, timedOut{0}, tooLarge{0}, heldBodyBytes{0}, heldReplyBytes{0},
      waitingForRoom{0};
  logging::RepeatLimiter refusedLog, evictedLog, timeoutLog, acceptLog, failedLog;

  // Last, so it is destroyed first.
  std::unique_ptr<commons::TaskGroup> tasks;
};

}  // namespace fg::ipc
