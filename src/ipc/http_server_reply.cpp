#include "ipc/http_server_internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "ipc/logger.h"

namespace fg::ipc {

using namespace httpserver;

namespace {

using httproutes::WritePlainText;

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
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto is = [&](std::string_view field) {
    return std::ranges::equal(name, field, [&](char a, char b) { return lower(a) == lower(b); });
  };
  switch (name.size()) {
    case 10: return is("Connection");
    case 14: return is("Content-Length");
    case 17: return is("Transfer-Encoding");
    default: return false;
  }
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

}  // namespace

HttpResponse httpserver::statusReply(int status) {
  return plainReply(status, fmt::format("{} {}", status, reasonPhrase(status)));
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  appendCanonicalKey(out, name);
  return out;
}

void HttpServer::State::reply(Conn& c, HttpResponse res, After after) {
  c.parser.reset();
  // The body is gone by now (served, or dropped with the parser): its room goes back.
  releaseBody(c);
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
      // A reply that has to wait gets its write deadline now, and holds room for what it keeps
      // in memory until it is out; later turns keep both.
      if (first && c.room == Room::Authorized) {
        setDeadline(c, SteadyClock::now() + options.replyStallTimeout, options.replyStallTimeout);
      } else if (first) {
        setDeadline(c, SteadyClock::now() + (c.room == Room::None ? options.headerTimeout : options.replyStallTimeout));
      }
      if (first) holdReply(c, c.outHead.size() + c.outBody.size());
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


}  // namespace fg::ipc
