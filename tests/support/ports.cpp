/*
 * Finds, opens and probes stream sockets on the IPv4 loopback address, and connects to Unix
 * sockets, for tests that run a server. The listening side throws when it cannot get a port, while
 * the dialing side returns an invalid descriptor, so callers of the latter must check it. A port
 * number from the search is not reserved, whereas a listener keeps its port for as long as its
 * descriptor is open.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

namespace fg::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

namespace {

// The lowest port the kernel hands to outgoing connections (ip_local_port_range).
int ephemeralLow() {
  // These defaults stand when the file cannot be opened; a partial read puts low back to its
  // default.
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Tries a real bind without SO_REUSEADDR, so a port that another socket still occupies is refused.
bool bindable(uint16_t port) {
  commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  return fd.Valid() && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

// Below the ephemeral range: a port the kernel picked there could be taken a moment later by
// any outgoing connection on the machine (a test that floods a server opens thousands), before
// the server under test listens on it.
uint16_t FreePort() {
  const int low = 10000, high = ephemeralLow() - 1;
  // With a range starting at 32768 the picks run from 10000 to 32767; one starting at 10001 or
  // lower leaves no room and goes to the fallback.
  if (high > low) {
    static std::mutex mu;
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(low, high);
    for (int i = 0; i < 200; ++i) {
      uint16_t port;
      {
        // The generator is shared by all callers and changes on each draw, so only the draw is
        // locked, not the bind.
        std::lock_guard lock(mu);
        port = static_cast<uint16_t>(pick(random));
      }
      if (bindable(port)) return port;
    }
  }
  // Fallback after 200 failed picks or with no room below the range: port 0 lets the kernel
  // choose.
  commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
  const uint16_t port = PortOf(fd.Get());
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

commons::UniqueFd ListenLoopback(int backlog) {
  commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (fd.Valid()) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 again, so the caller learns the chosen port through PortOf.
  sockaddr_in a = loopback(0);
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.Get(), backlog) != 0)
    throw std::runtime_error(std::string("listen on loopback: ") + std::strerror(errno));
  return fd;
}

// Returns 0 for a failed lookup, a socket that is not IPv4, or one not yet bound to a port.
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

commons::UniqueFd DialLoopback(uint16_t port) {
  commons::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.Reset();
  return fd;
}

commons::UniqueFd DialUnix(const std::string& path, std::optional<std::chrono::milliseconds> timeouts) {
  commons::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  // Set before connect, because on Linux the send timeout also bounds a connect that blocks on a
  // full backlog.
  if (timeouts) SetSocketTimeouts(fd.Get(), *timeouts);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.Reset();
  return fd;
}

// Makes a real connection and drops it, so the server under test may accept a client that sends
// nothing.
bool Listening(uint16_t port) { return DialLoopback(port).Valid(); }

void SetSocketTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder goes in as microseconds: 1500 ms gives 1 s and 500000 us. A limit of 0 means no
  // timeout at all.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace fg::testing
