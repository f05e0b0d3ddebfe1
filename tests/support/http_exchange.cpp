/*
 * Sends request bytes over a loopback socket and parses the reply out of a buffer, pending, that
 * is filled from the socket when it runs short. What a reply does not use stays in pending, so the
 * buffer belongs to one connection and is cleared together with it. HttpConnection keeps the
 * socket between exchanges and sends a request a second time when a kept connection turns out to
 * be closed.
 */
#include "support/http_exchange.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "support/ports.h"

namespace fg::testing {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The views need not end in a null, so the equal sizes also bound the comparison.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// More bytes into pending; false with error set when the peer closed, failed or the deadline came.
bool fill(int fd, std::string& pending, const commons::Deadline& deadline, std::string& error) {
  std::array<char, 16384> buf;
  auto n = commons::ReadSome(fd, buf, deadline);
  if (!n) {
    error = n.error().Message();
    return false;
  }
  if (*n == 0) {
    // ReadHttpReply and exchange compare with this exact text to tell an orderly close from a
    // time-out or a read error.
    error = "closed";
    return false;
  }
  pending.append(buf.data(), *n);
  return true;
}

// Takes one line, without its CRLF, from the front of pending and reads from the socket only while
// no whole line is there. An unfinished line stays in pending on failure.
bool readLine(int fd, std::string& pending, const commons::Deadline& deadline, std::string& line, std::string& error) {
  for (;;) {
    if (auto at = pending.find("\r\n"); at != std::string::npos) {
      line = pending.substr(0, at);
      pending.erase(0, at + 2);
      return true;
    }
    if (!fill(fd, pending, deadline, error)) return false;
  }
}

bool readExactly(int fd, std::string& pending, const commons::Deadline& deadline, size_t n, std::string& out,
                 std::string& error) {
  while (pending.size() < n) {
    if (!fill(fd, pending, deadline, error)) return false;
  }
  // Appends, so that successive chunks add up in the same body. With n 5 and 8 bytes pending, 3
  // stay for the next read.
  out.append(pending, 0, n);
  pending.erase(0, n);
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpReply::HeaderAsSent(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

bool HttpReply::Closes() const {
  auto c = Header("Connection");
  return c && sameName(*c, "close");
}

HttpReply ReadHttpReply(int fd, std::string& pending, const commons::Deadline& deadline, bool toHead) {
  HttpReply r;
  std::string line, error;
  auto failed = [&] {
    r.status = 0;
    r.error = error;
    return r;
  };
  // The head: "HTTP/1.1 200 OK", then header lines up to the blank one.
  size_t end;
  // Nothing is taken from pending until the whole head is in. A close part way through thus leaves
  // its bytes there, and exchange sees that a reply had begun and does not send the request again.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(fd, pending, deadline, error)) return failed();
  }
  r.raw = pending.substr(0, end + 4);
  if (!readLine(fd, pending, deadline, line, error)) return failed();
  const auto sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string::npos) {
    error = "bad status line: " + line;
    return failed();
  }
  // In "HTTP/1.1 200 OK" the space is at 8, so the number is read from 9 and ends at the next
  // space.
  const int status = std::atoi(line.c_str() + sp + 1);
  for (;;) {
    if (!readLine(fd, pending, deadline, line, error)) return failed();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  const auto encoding = r.Header("Transfer-Encoding");
  const auto length = r.Header("Content-Length");
  // These replies end with their head, so a Content-Length in them must not be waited for: the
  // bytes would not come. Otherwise chunked coding goes before a length, and a reply with neither
  // runs to the close.
  if (toHead || status / 100 == 1 || status == 204 || status == 304) {
    // No body.
  } else if (encoding && sameName(*encoding, "chunked")) {
    for (;;) {
      if (!readLine(fd, pending, deadline, line, error)) return failed();
      // The size is hexadecimal and the parse stops at the first other character: "1a;x=y" gives
      // 26 and the extension is ignored.
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines up to the blank one.
        do {
          if (!readLine(fd, pending, deadline, line, error)) return failed();
        } while (!line.empty());
        break;
      }
      std::string crlf;
      // Each chunk's data has a CRLF of its own after it. Left in pending, it would be read as an
      // empty size line, which parses as 0 and would end the body early.
      if (!readExactly(fd, pending, deadline, size, r.body, error) ||
          !readExactly(fd, pending, deadline, 2, crlf, error))
        return failed();
    }
  } else if (length) {
    if (!readExactly(fd, pending, deadline, std::strtoul(length->c_str(), nullptr, 10), r.body, error))
      return failed();
  } else {
    // Delimited by the close.
    while (fill(fd, pending, deadline, error)) {
    }
    // Only an orderly close marks the end of such a body; after a time-out or a read error it may
    // be cut short.
    if (error != "closed") return failed();
    r.body = std::move(pending);
    pending.clear();
    // Makes Closes() true when the server sent no Connection header, so that exchange drops the
    // used-up socket.
    r.headers.emplace_back("Connection", "close");
  }
  r.status = status;
  return r;
}

std::string HttpRequest(std::string_view method, std::string_view path, const HeaderList& headers,
                        std::string_view body) {
  // Host and Content-Length are written here, so a caller that also passes them in headers sends
  // them twice.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, path);
  for (const auto& [k, v] : headers) req += fmt::format("{}: {}\r\n", k, v);
  req += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  req += body;
  return req;
}

int HttpConnection::Socket() {
  if (!fd_.Valid()) {
    fd_ = DialLoopback(port_);
    // Bytes left from the last connection must not be taken for the start of a reply on this one.
    pending_.clear();
  }
  return fd_.Get();
}

void HttpConnection::Close() {
  fd_.Reset();
  pending_.clear();
}

HttpReply HttpConnection::exchange(std::string_view request, bool toHead, std::chrono::milliseconds timeout) {
  // One deadline spans the writes and reads of both attempts, so a second try gets only the time
  // that is left.
  const commons::Deadline deadline = commons::DeadlineAfter(timeout);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Must be read before Socket(), which opens a connection and would make a new one look kept.
    const bool reused = fd_.Valid();
    HttpReply r;
    if (Socket() < 0) {
      r.error = "connect: refused";
      return r;
    }
    if (auto st = commons::WriteAll(fd_.Get(), request, deadline); !st) {
      Close();
      // Close() has emptied fd_, so the next pass finds reused false and returns whatever happens:
      // a request goes out twice at most.
      if (reused) continue;
      r.error = "send: " + st.error().Message();
      return r;
    }
    r = ReadHttpReply(fd_.Get(), pending_, deadline, toHead);
    // Only a kept connection that closed before any byte of a reply is tried again. With part of a
    // reply in pending, or after a time-out, the failure goes to the test.
    if (r.status == 0 && reused && pending_.empty() && r.error == "closed") {
      Close();
      continue;
    }
    // After a failed read the place in the stream is unknown, so the connection cannot serve
    // another exchange.
    if (r.status == 0 || r.Closes()) Close();
    return r;
  }
  HttpReply r;
  r.error = "connection closed twice";
  return r;
}

HttpReply HttpConnection::Do(std::string_view method, std::string_view path, const HeaderList& headers,
                             std::string_view body, std::chrono::milliseconds timeout) {
  return exchange(HttpRequest(method, path, headers, body), method == "HEAD", timeout);
}

HttpReply HttpConnection::Exchange(std::string_view request, std::chrono::milliseconds timeout) {
  // The reply's form depends on the method, so it is read off the raw bytes; the match is exact,
  // in capitals and with the space.
  return exchange(request, request.starts_with("HEAD "), timeout);
}

HttpReply HttpExchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  HttpConnection c(port);
  return c.Exchange(request, timeout);
}

}  // namespace fg::testing
