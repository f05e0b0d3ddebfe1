#include "commons/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace fg::commons {
namespace {

Error eofError() { return Error("EOF").Tagged(kErrEOF); }
Error unexpectedEOFError() { return Error("unexpected EOF").Tagged(kErrUnexpectedEOF); }
Error timeoutError() { return Error("timed out").Tagged(kErrTimeout); }
Error shortWriteError() { return Error("short write").Tagged(kErrShortWrite); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool isNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// One descriptor's transfers within one call: remembers what the first attempts told (whether
// fd is a socket, whether a would-block means to wait) so the loops ask only once.
class Mover {
 public:
  Mover(int fd, const Deadline& d, FdKind kind = FdKind::MaybeSocket)
      : fd_(fd), d_(d), socket_(kind == FdKind::MaybeSocket) {}

  // Bytes moved by one read or write, 0 from a read at the end of input; waits as the header
  // describes.
  Result<size_t> read(char* p, size_t n) { return step(POLLIN, p, n); }
  Result<size_t> write(const char* p, size_t n) { return step(POLLOUT, const_cast<char*>(p), n); }

 private:
  Result<size_t> step(short events, char* p, size_t n) {
    for (;;) {
      // Bounded: wait first, then a transfer that cannot block, so a blocking descriptor keeps
      // the deadline too.
      if (d_) {
        if (auto w = WaitReady(fd_, events, d_); !w) return Fail(w.error());
      }
      const ssize_t r = events == POLLIN ? readOnce(p, n) : writeOnce(p, n);
      if (r >= 0) return static_cast<size_t>(r);
      const int err = errno;
      if (err == EINTR) continue;
      if (!wouldBlock(err)) return Fail(Error::FromErrno(err));
      if (d_) continue;  // readiness went to someone else: wait again
      // Unbounded: a non-blocking descriptor is waited for; a blocking one ran out of its own
      // time-out.
      if (!waitable_) waitable_ = isNonBlocking(fd_);
      if (!*waitable_) return Fail(Error::FromErrno(err));
      if (auto w = WaitReady(fd_, events, std::nullopt); !w) return Fail(w.error());
    }
  }

  ssize_t readOnce(char* p, size_t n) {
    if (!d_) return ::read(fd_, p, n);
    if (socket_) {
      const ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (r >= 0 || errno != ENOTSOCK) return r;
      socket_ = false;
    }
    return ::read(fd_, p, n);
  }

  ssize_t writeOnce(const char* p, size_t n) {
    if (socket_) {
      const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL | (d_ ? MSG_DONTWAIT : 0));
      if (r >= 0 || errno != ENOTSOCK) return r;
      socket_ = false;
    }
    // A blocking pipe that polled writable takes PIPE_BUF bytes at once; more could wait past
    // the deadline.
    if (d_) n = std::min<size_t>(n, PIPE_BUF);
    return ::write(fd_, p, n);
  }

  const int fd_;
  const Deadline& d_;
  bool socket_;
  std::optional<bool> waitable_;
};

}  // namespace

void UniqueFd::Reset(int fd) {
  // The one close of an owned descriptor in the tree; its error is for Close to report.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  const int fd = Release();
  if (fd < 0) return Ok();
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe(int flags) {
  int p[2];
  if (::pipe2(p, flags) != 0) return Fail(Error::FromErrno(errno));
  return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
}

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return IoClock::now() + timeout;
}

std::chrono::nanoseconds Remaining(const Deadline& d) {
  if (!d) return std::chrono::nanoseconds(0);
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - IoClock::now());
  return left.count() > 0 ? left : std::chrono::nanoseconds(1);
}

Status WaitReady(int fd, short events, const Deadline& d) {
  for (;;) {
    int ms = -1;
    bool last = false;
    if (d) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - IoClock::now()).count();
      // A passed deadline still looks once, so what is ready now is taken.
      last = left <= 0;
      ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return Ok();  // ready, or hung up or failed: the transfer itself tells which
    if (r == 0) {
      if (last) return Fail(timeoutError());
      continue;  // woken a little early: the time left decides again
    }
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

Status ReadFull(int fd, std::span<char> buf, const Deadline& d) {
  Mover m(fd, d);
  size_t got = 0;
  while (got < buf.size()) {
    auto n = m.read(buf.data() + got, buf.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? eofError() : unexpectedEOFError());
    got += *n;
  }
  return Ok();
}

Result<size_t> ReadSome(int fd, std::span<char> buf, const Deadline& d) {
  return Mover(fd, d).read(buf.data(), buf.size());
}

Status WriteAll(int fd, std::string_view data, const Deadline& d, FdKind kind) {
  Mover m(fd, d, kind);
  while (!data.empty()) {
    auto n = m.write(data.data(), data.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(shortWriteError());
    data.remove_prefix(*n);
  }
  return Ok();
}

Status MidMessage(Status st) {
  if (!st && st.error().Is(kErrEOF)) return Fail(unexpectedEOFError());
  return st;
}

Result<std::optional<size_t>> TryRead(int fd, std::span<char> buf) {
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return std::nullopt;
    return Fail(Error::FromErrno(errno));
  }
}

Result<std::optional<size_t>> TryWrite(int fd, std::span<const std::string_view> parts) {
  // More parts than this go out in a later call, as after any short write.
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  size_t n = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (n == kMaxParts) break;
    iov[n++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  if (n == 0) return size_t{0};
  bool socket = true;
  for (;;) {
    ssize_t r = -1;
    if (socket) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      r = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      r = ::writev(fd, iov, static_cast<int>(n));
    }
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return std::nullopt;
    return Fail(Error::FromErrno(errno));
  }
}

Status SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Fail(Error::FromErrno(errno));
  const int want = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

}  // namespace fg::commons
