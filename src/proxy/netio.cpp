#include "proxy/netio.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>


namespace fg::proxy::netio {
namespace {

Error timeoutError() { return Error("i/o timeout").Tagged("timeout"); }

// Waits until fd is ready for events or the deadline passes.
Status waitFor(int fd, short events, const Deadline& d) {
  for (;;) {
    int ms = -1;
    if (d) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now());
      if (left.count() <= 0) return Fail(timeoutError());
      ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return Ok();
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

}  // namespace

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

std::chrono::nanoseconds Remaining(const Deadline& d) {
  if (!d) return std::chrono::nanoseconds(0);
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
  return left.count() > 0 ? left : std::chrono::nanoseconds(1);
}

Result<int> ConnectTcp(const std::string& host, const std::string& port, const Deadline& d) {
  const std::string where = JoinHostPort(host, port);
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(fmt::format("dial tcp {}", where), e)); };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
    hints.ai_flags = 0;  // loopback-only hosts have no "configured" address family
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  }
  if (rc != 0) return fail(Error::Format("lookup {}: {}", host, ::gai_strerror(rc)));

  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (errno != EINPROGRESS) {
      last = Error::FromErrno(errno);
      ::close(fd);
      continue;
    }
    if (auto w = waitFor(fd, POLLOUT, d); !w) {
      ::close(fd);
      last = w.error();
      if (last->Is("timeout")) break;
      continue;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = Error::FromErrno(soErr);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return fail(last ? *last : Error("no address"));
}

Status WriteAll(int fd, std::string_view data, const Deadline& d) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFor(fd, POLLOUT, d); !w) return w;
      continue;
    }
    return Fail(Error::FromErrno(errno));
  }
  return Ok();
}

namespace {
// One read of up to n bytes; 0 bytes is the peer's end of stream.
Result<size_t> readSome(int fd, char* buf, size_t n, const Deadline& d) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFor(fd, POLLIN, d); !w) return Fail(w.error());
      continue;
    }
    return Fail(Error::FromErrno(errno));
  }
}
}  // namespace

Result<std::string> ReadExact(int fd, size_t n, const Deadline& d) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = readSome(fd, out.data() + got, n - got, d);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail("unexpected EOF");
    got += *r;
  }
  return out;
}

Result<std::string> ReadHeaderBlock(int fd, size_t max, const Deadline& d) {
  std::string out;
  while (out.size() < max) {
    char c;
    auto r = readSome(fd, &c, 1, d);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail("unexpected EOF");
    out.push_back(c);
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return out;
  }
  return Fail("header too long");
}

Status SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  return !port.empty();
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

}  // namespace fg::proxy::netio
