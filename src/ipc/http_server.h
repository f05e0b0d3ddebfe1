#pragma once
// The HTTP server of the local API, which every local process and function can reach.
//
// One event loop (the thread that calls Serve) accepts connections and does all of their
// reading and writing. Handlers of the functions API wait for as long as a long poll or a result
// wait lasts, so each request whose serving may block has a thread of its own (a fixed pool
// would let enough waiting pollers starve the request that would feed them); a request whose
// route says it cannot block (HttpAdmission::MayBlock) is served on the loop itself, and one
// whose route serves it asynchronously (HttpAdmission::ServeAsync) is handed over on the loop
// and answered whenever its responder sends, from any thread, holding no thread meanwhile. A
// connection that is idle, sends its header slowly or reads its reply slowly costs no thread.
//
// A request goes through these steps:
//   1. Its header is read by the loop, within headerTimeout of the connection's accept (or of
//      the first byte of a later request on a kept-alive connection).
//   2. The handler's Admit routes and authorises it from the header alone. A refusal, an
//      unknown path or a body larger than the route can use (413) is answered at once, without
//      the body being read, and the connection is then closed.
//   3. The admitted request takes room among the requests being served: maxRequests for callers
//      that proved who they are, maxOpenRequests for the others, and room for its body among the
//      bodies held (maxBodyBytes, maxBodyBytesPerCaller). Without room it is answered 503, but
//      for a caller that proved who it is a body of announced length first waits, unread, for
//      room (bodyRoomWait). The body is then read (chunked bodies are joined, "Expect:
//      100-continue" is answered), never beyond the route's limit, and dropped if it stalls or
//      comes too slowly (bodyStallTimeout, bodyMinRate).
//   4. A request that cannot block is served on the loop, and its reply written at once (unless
//      its body is a megabyte or more: copying that is left to a thread). One served
//      asynchronously is handed over on the loop. One that may block runs on a thread of its
//      own. While either waits, the connection is watched for the peer closing, which fires the
//      request's close signal. A thread that cannot be had is answered 503. A handler that
//      throws (or lets its responder go unanswered) is answered 500 and its connection closed.
//   5. The loop writes the reply (header names in canonical form, "X-Zth-Invocationid") and
//      tells the handler how the write ended (HttpResponse::OnWritten). A reply that has to wait
//      for its reader holds room as a body does, until it is out or stalls (replyStallTimeout).
//
// Connections waiting for a request (new ones, kept-alive ones, ones being refused) are capped
// at maxWaiting: when one more comes, the one that has waited longest is closed to make room,
// those that never sent a request first. So idle connections, however many, cannot keep a
// caller that has a token from being served. Every refusal, eviction and time-out is counted
// (Stats), and each kind's log line is limited so that a flood cannot rotate the log away.
//
// HTTP/1.1 framing: a malformed request (a bad chunk size included) is answered 400, a transfer
// coding other than "chunked" 501, and pipelined requests are answered in turn, also those that
// arrived before the client shut its sending side. Behind a request served on the loop, the
// next one waits for the loop's next turn, so a long pipeline does not hold up other callers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "httproutes/handler.h"
#include "ipcwire/frames.h"

namespace fg::ipc {

struct HttpServerOptions {
  // From the accept of a connection, or from the first byte of a later request on it, to the
  // end of the request's header. For a caller that proved nothing, also the time its whole body
  // has after the header.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // The longest a body of a caller that proved who it is may go without moving a byte; its whole
  // has this much plus its length at bodyMinRate (a chunked body: what has come of it so far).
  // A body past either is dropped at once, its room given back, and its request answered as one
  // whose body could not be read. Loopback carries a body in a blink, so a few seconds without a
  // byte, or a local sender slower than a few MiB a second, is one holding room it does not use.
  std::chrono::milliseconds bodyStallTimeout{std::chrono::seconds(5)};
  uint64_t bodyMinRate = uint64_t{4} << 20;  // bytes a second
  // The longest a reply write may go without moving a byte (for a caller that proved nothing:
  // the longest a whole reply write may take). The connection is then closed and the reply's
  // bytes given back.
  std::chrono::milliseconds replyStallTimeout{std::chrono::seconds(10)};
  // Connections waiting for a request or being refused; one more closes the one that has
  // waited longest.
  std::size_t maxWaiting = 1024;
  // Requests served at once, from their admission to the end of their reply: of callers that
  // proved who they are, and of the others. One more is answered 503.
  std::size_t maxRequests = 512;
  std::size_t maxOpenRequests = 32;
  // Bytes of request bodies and of replies held at once: over all requests, and of one caller
  // (the client id its authorisation gave; callers that proved nothing count as one). A body
  // counts from its request's admission until its reply is made (a body of announced length its
  // length at admission, a chunked one its bytes as they arrive); a reply that cannot go out in
  // one write counts whole until it is written or its connection closed. An eighth of the whole
  // is kept for bodies of 160 KiB or less (the largest message a component forwards: a 128 KiB
  // publish and its context), which large bodies and replies cannot take: when a small body is
  // judged they count at most the other seven eighths. A body larger than a bound is taken while
  // no other body or reply is held (by anyone, or by that caller). A body that would pass either
  // bound is answered 503 at once (a chunked one as soon as it would), unless it may wait for
  // room (bodyRoomWait). Only a body of which nothing has been read waits, so no body partly read
  // waits for another's room, and bodies cannot deadlock each other. A reply is never refused:
  // the room it holds keeps new bodies out until it is written or has stalled past its time.
  uint64_t maxBodyBytes = uint64_t{96} << 20;
  uint64_t maxBodyBytesPerCaller = uint64_t{40} << 20;
  // A body of announced length from a caller that proved who it is, which finds no room at its
  // admission, waits for room without being read (holding no thread, watched only for its peer's
  // reset or end: one whose body can no longer come gives its place up at once) for up to
  // bodyRoomWait, then is answered the 503 it would have had at once. Callers that proved nothing
  // get no wait, so they cannot fill the waiting list. Six seconds: at
  // loopback speed the bodies ahead of a waiting one, even a 256 MiB one on a small device, are
  // read and answered in a second or two, so a worker's result posted beside other bodies gets
  // its turn; and a body whose room does not come soon hears 503 well before a client's usual
  // time-outs, while it could still retry. Zero: no wait.
  //
  // Room goes to waiting bodies oldest first, and every newer large body, arriving or waiting,
  // is judged as though the oldest waiting one already held its bytes (all of the room, or all of
  // its caller's, when it waits for nothing else to be held), so a stream of bodies cannot starve
  // a large one; they wait behind it, each within its own bounded wait. A large body's claim can
  // only ever be met from the part of the room large bodies may use, so a body of 160 KiB or less
  // counts it there alone: it is read at once while the eighth kept for such bodies has room,
  // whatever waits. Chunked bodies growing as they arrive are judged as before, without a claim.
  std::chrono::milliseconds bodyRoomWait{std::chrono::seconds(6)};
  // Requests waiting for body room at once, of all callers and of one (a quarter, so that one
  // caller cannot leave another none); one more is answered 503 at once. Each holds its
  // connection, its place among the requests served (maxRequests) and at most a read's worth of
  // its body besides its header, so the list costs little, and a few dozen is more than the
  // results a device's workers post at one moment.
  std::size_t maxBodyWaiters = 64;
  std::size_t maxBodyWaitersPerCaller = 16;
  // The largest request line and header; with maxWaiting, it bounds what waiting connections
  // can make the server hold.
  std::size_t headerLimit = 32 * 1024;
  // The largest request body on any route; each route may allow less.
  uint64_t bodyLimit = ipcwire::kMaxMessageSize;
  // Runs a request's handler on a thread; false when no thread can be had. Empty for the
  // server's own task group.
  std::function<bool(std::function<void()>)> startTask;
};

// What the server turned away, since it was made.
struct HttpServerStats {
  uint64_t Refused = 0;   // requests answered 503: no room, or no thread to serve them
  uint64_t Evicted = 0;   // waiting connections closed to make room for a newer one
  uint64_t TimedOut = 0;  // connections closed for a request or reply that did not move in time
  uint64_t TooLarge = 0;  // requests answered 413
  uint64_t BodyBytes = 0;  // bytes of request bodies and replies held now
  uint64_t ReplyBytes = 0;  // of those, bytes of replies waiting to be written
  uint64_t WaitingForRoom = 0;  // requests whose body waits for room now
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<httproutes::HttpHandler> handler, HttpServerOptions options = {});
  // Shuts the server down.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the TCP listener on the address ("127.0.0.1") and port (0 picks a free one). The
  // error reads as "listen tcp 127.0.0.1:8000: bind: Address already in use".
  Status Listen(const std::string& address, uint16_t port);
  // The port listened on; 0 before Listen.
  uint16_t Port() const;

  // Runs the event loop on the calling thread until Shutdown (returns none) or until accepting
  // fails for good (returns that failure). Accepted connections get TCP keep-alive with a 180 s
  // period. Accept failures such as a lack of descriptors are retried after a growing pause.
  Status Serve();
  // Stops accepting, ends every connection (running handlers see their close signal; their
  // replies are dropped) and waits until every handler has returned. Idempotent.
  void Shutdown();

  // Connections now open.
  std::size_t OpenConnections() const;
  HttpServerStats Stats() const;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// Routes a request by the longest registered prefix that its path (the raw target up to any
// "?") starts with; a path that starts with none gets 404 "404 page not found" before its body
// is read.
class HttpMux : public httproutes::HttpHandler {
 public:
  virtual void Handle(std::string prefix, std::shared_ptr<httproutes::HttpHandler> handler) = 0;
};

// An empty mux.
std::shared_ptr<HttpMux> NewHttpMux();

// A header name in canonical form: the first letter and every letter after a hyphen in upper
// case, the others in lower case. A name holding a byte that no header name may hold is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace fg::ipc
