#pragma once
// Raw HTTP/1.1 exchanges for tests: the request is bytes exactly as the test writes them (or
// built from a method, path, headers and body), the reply is parsed (status, headers in order
// and as sent, a Content-Length, chunked or close-delimited body), and every exchange is bounded
// by a deadline. Loopback TCP only, no TLS. No GoogleTest here: probes and benchmarks use it too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/fd.h"

namespace fg::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;       // 0: no complete reply; error says why ("closed", "timed out", ...)
  HeaderList headers;   // in the order received, names exactly as sent
  std::string body;     // chunked bodies decoded
  std::string raw;      // the status line and header block as received, blank line included
  std::string error;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // The first header whose name is exactly this, for checks of the names' own form.
  std::optional<std::string> HeaderAsSent(std::string_view name) const;
  // Whether the server said it closes the connection after this reply.
  bool Closes() const;
};

// Reads one reply from a connected socket. pending holds bytes read earlier and keeps what
// arrives past this reply, for the next one on the same connection. A reply to HEAD has no body
// whatever its headers say.
HttpReply ReadHttpReply(int fd, std::string& pending, const commons::Deadline& deadline, bool toHead = false);

// "<method> <path> HTTP/1.1", a Host header, the given headers, Content-Length and the body.
std::string HttpRequest(std::string_view method, std::string_view path, const HeaderList& headers = {},
                        std::string_view body = {});

// One keep-alive connection to a loopback port, opened on first use and again after the server
// closed it.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : port_(port) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // One request and its reply, the whole exchange bounded by timeout. A kept connection the
  // server closed meanwhile fails on first use; the request then goes once more on a new one.
  HttpReply Do(std::string_view method, std::string_view path, const HeaderList& headers = {},
               std::string_view body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The request bytes as given, and one reply.
  HttpReply Exchange(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The connection's socket; opened when there is none (an invalid descriptor when refused).
  int Socket();
  void Close();

 private:
  HttpReply exchange(std::string_view request, bool toHead, std::chrono::milliseconds timeout);

  uint16_t port_;
  commons::UniqueFd fd_;
  std::string pending_;
};

// One request on a connection of its own, closed after the reply.
HttpReply HttpExchange(uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace fg::testing
