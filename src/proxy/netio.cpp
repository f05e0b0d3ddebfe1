/*
 * Opens outgoing TCP sockets, reads the first replies of a peer, and joins and splits the
 * "host:port" texts needed around that. Connecting comes first: ConnectTcp returns a non-blocking
 * socket, and the two read functions can then take its descriptor, held to a deadline in the same
 * way. No state is kept between calls, and a failed read drops the bytes gathered so far.
 */
#include "proxy/netio.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "commons/quote.h"
#include "commons/url.h"

namespace fg::proxy::netio {

using commons::UniqueFd;

Result<UniqueFd> ConnectTcp(const std::string& host, const std::string& port, const Deadline& d) {
  const std::string where = Shown(JoinHostPort(host, port));
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(fmt::format("connect to {}", where), e)); };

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
  if (rc != 0) return fail(Error::Format("lookup {}: {}", Shown(host), ::gai_strerror(rc)));

  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once and the wait for it can be held to the deadline.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = Error::FromErrno(errno);
      continue;
    }
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (errno != EINPROGRESS) {
      last = Error::FromErrno(errno);
      continue;
    }
    if (auto w = commons::WaitReady(fd.Get(), POLLOUT, d); !w) {
      last = w.error();
      // The deadline covers all addresses together, so once it has passed the remaining ones could
      // not be waited for either.
      if (last->Is(commons::kErrTimeout)) break;
      continue;
    }
    // POLLOUT reports only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = Error::FromErrno(soErr);
  }
  ::freeaddrinfo(res);
  return fail(last ? *last : Error("no address"));
}

Result<std::string> ReadExact(int fd, size_t n, const Deadline& d) {
  std::string out(n, '\0');
  if (auto st = commons::MidMessage(commons::ReadFull(fd, out, d)); !st) return Fail(st.error());
  return out;
}

Result<std::string> ReadHeaderBlock(int fd, size_t max, const Deadline& d) {
  std::string out;
  while (out.size() < max) {
    char c;
    if (auto st = commons::MidMessage(commons::ReadFull(fd, std::span<char>(&c, 1), d)); !st) return Fail(st.error());
    out.push_back(c);
    // Tested before the loop looks at max again, so a block of exactly max bytes still passes. The
    // size test keeps size() - 4 from wrapping below zero.
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return out;
  }
  return Fail("header too long");
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    // For "[::1]:443" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    // A second colon without brackets means a bare IPv6 literal such as "::1", which carries no
    // port.
    if (colon == std::string_view::npos || address.find(':') != colon) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  // host and port are already overwritten when an empty port, as in "host:", gives false.
  return !port.empty();
}

std::string Shown(std::string_view address) { return commons::CutText(address, commons::kMaxShownUrl, "address"); }

}  // namespace fg::proxy::netio
