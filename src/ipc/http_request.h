#pragma once
// The request and reply of the local HTTP API as the route handlers see them. The servers fill
// an HttpRequest from what arrived (the HTTP server from the parsed message and the TCP
// connection, the socket server from a frame and its connection) and send back whatever the
// handler left in the HttpResponse. Nothing here knows the transport, so handlers are tested
// without one.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace fg::ipc {

// Header fields in arrival order. Names compare without regard to ASCII case; a name may occur
// several times.
class HttpHeaders {
 public:
  // The first value of the name; empty when it is missing.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpRequest {
  std::string Method;  // "GET", "POST", ...
  std::string Target;  // the raw request target, path and query exactly as sent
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
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(HttpRequest& request, HttpResponse& response) = 0;
};

// A plain-text reply: the status, the content type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message followed by a line feed as the body.
void WritePlainText(HttpResponse& response, int status, std::string_view message);

}  // namespace fg::ipc
