#pragma once
// The request and reply of the local HTTP API as the route handlers see them. The servers fill
// an HttpRequest from what arrived (the HTTP server from the parsed message and the TCP
// connection, the socket server from a frame and its connection) and send back whatever the
// handler left in the HttpResponse. Nothing here knows the transport, so handlers are tested
// without one.
//
// A request is handled in two steps. Admit sees the request line and the header alone, before
// any of the body is read: it routes and authorises the request, and either answers it at once
// (a refusal, an unknown path) or names the largest body the route can use and how to serve the
// request once that body is in. So a caller without a valid token, or with a body its route
// cannot use, is answered without its body ever being buffered.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "httproutes/target.h"

namespace fg::httproutes {

// Header fields in arrival order. Names compare without regard to ASCII case; a name may occur
// several times.
class HttpHeaders {
 public:
  // The first value of the name; empty when it is missing.
  std::string Get(std::string_view name) const;
  // Get for a reader that needs the field no more: the value is moved out and the field stays,
  // empty.
  std::string Take(std::string_view name);
  bool Has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Room for n fields, so that filling the fields in takes one allocation.
  void Reserve(std::size_t n) { entries_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpRequest {
  std::string Method;  // "GET", "POST", ...
  RequestTarget Target;  // path and query exactly as sent; shown only through Shown()
  HttpHeaders Headers;

  // The whole body as the server read it. BodyError is set instead when the server could not
  // read it (the peer went away mid-body, the body was too large); handlers answer that as a
  // failed read.
  std::string Body;
  std::optional<Error> BodyError;

  // The TCP peer (the caller's end) and the server's own end of the connection; empty
  // addresses when the request did not come over TCP. Addresses are plain texts without
  // brackets ("127.0.0.1", "::1").
  std::string PeerAddress;
  uint16_t PeerPort = 0;
  std::string LocalAddress;
  uint16_t LocalPort = 0;

  // The canonical UUID text of the token that authenticated the connection's start frame, for
  // requests that came over the IPC socket; those carry no "Authorization" header.
  std::optional<std::string> ConnectionToken;

  // Fires when the caller's connection closes.
  std::stop_token CloseSignal;
};

struct HttpResponse {
  int Status = 200;  // what goes out when the handler writes nothing
  HttpHeaders Headers;
  std::string Body;
  // Told once how writing this reply to the caller ended: none when it went out, the error when
  // it could not be written (the caller reset the connection or stopped reading). The server
  // writes the reply after the handler has returned, so this is how a handler learns of a failed
  // write. Runs on the server's thread: it must be quick and must not block.
  std::function<void(const fg::Status&)> OnWritten;
};

// The way back to the caller of a request served asynchronously (HttpAdmission::ServeAsync).
// Send may be called from any thread; only the first call counts. A reply sent after the
// caller's connection has gone is dropped. A responder let go without a reply answers 500.
class HttpResponder {
 public:
  virtual ~HttpResponder() = default;
  virtual void Send(HttpResponse response) = 0;
  // Ends the request without a reply and closes the caller's connection, for a caller that has
  // gone: nothing more is written to it. Counts as the reply. By default a bare 500 is sent.
  virtual void Close() {
    HttpResponse r;
    r.Status = 500;
    Send(std::move(r));
  }
};

// The body limit of routes that take small bodies or none: they still accept a small one, so
// a caller that sends one gets the route's own answer rather than a refusal of its size.
inline constexpr uint64_t kDefaultBodyLimit = 1024 * 1024;

// What a handler decided from the header alone: the request goes on to have its body read and
// to be served.
struct HttpAdmission {
  // The largest body serving the request can use; a larger one is answered 413 unread.
  uint64_t BodyLimit = kDefaultBodyLimit;
  // Set when the caller proved who it is (a worker token, an allowed uid). Such requests are
  // served from room that callers who proved nothing cannot take.
  bool Authorized = false;
  // Whether serving may wait on anything but brief locks (a long poll, a result wait, a
  // throttle, I/O). A request that cannot is served on the server's event loop as soon as its
  // body is in, and its CloseSignal never fires; one that may gets a thread of its own. Left
  // set unless the route knows better, since a request served on the loop holds up all others.
  bool MayBlock = true;
  // Serves the request once its body is in (or request.BodyError is set).
  std::function<void(HttpRequest&, HttpResponse&)> Serve;
  // When set, the server serves the request with this instead of Serve, on its event loop: it
  // returns at once (after brief locks at most) and the reply goes to the responder later, from
  // any thread, so a long wait holds no thread. The request's CloseSignal fires when the caller
  // closes its connection. Serve stays the way to serve it without the server (ServeRequest).
  std::function<void(HttpRequest&, std::shared_ptr<HttpResponder>)> ServeAsync;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The header step. Either leaves the answer in response and returns nothing (the body is then
  // never read), or admits the request. Runs on the server's event loop, so it must not wait on
  // anything but brief locks. The default admits every request with kDefaultBodyLimit, served
  // by ServeHTTP.
  virtual std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response);
  // The whole request, body included. Handlers that override Admit serve through ServeRequest
  // here, so a test without a transport sees what a caller would.
  virtual void ServeHTTP(HttpRequest& request, HttpResponse& response) = 0;
};

// Serves a request whose body is already in as the HTTP server would: Admit, then 413 for a
// body over the admitted limit, then the admitted serving.
void ServeRequest(HttpHandler& handler, HttpRequest& request, HttpResponse& response);

// A plain-text reply: the status, the content type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message followed by a line feed as the body.
void WritePlainText(HttpResponse& response, int status, std::string_view message);

// The plain-text 413 reply to a body larger than its route can use.
void WriteBodyTooLarge(HttpResponse& response);

}  // namespace fg::httproutes
