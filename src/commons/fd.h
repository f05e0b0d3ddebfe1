#pragma once
// Descriptors: UniqueFd owns one and closes it exactly once, and the functions below move bytes
// through one. Reading or writing until done is looped here and nowhere else: interrupted
// calls (EINTR) and short transfers are retried here, end of input is told apart as
// "EOF" (before the first byte) or "unexpected EOF" (part-way), and a write to a socket whose
// peer has gone is an EPIPE error, never a SIGPIPE (MSG_NOSIGNAL; a pipe whose reader has gone
// still raises the signal, as any write to it does).
//
// Waiting: without a deadline a call blocks as the descriptor does. On a non-blocking
// descriptor it waits in poll until it can go on; on a blocking one whose own time-out
// (SO_RCVTIMEO, SO_SNDTIMEO) runs out it fails with EAGAIN. With a deadline it never waits past
// it, whatever the descriptor's mode, and fails with "timed out" (tagged kErrTimeout) when
// the deadline comes first; what is ready at that moment is still taken.
//
// The Try calls are the steps of an event loop: one transfer of what can move now, nothing
// (no value) when the descriptor would block. TryRead's descriptor must be non-blocking;
// TryWrite never waits on a socket in either mode (other descriptors must be non-blocking).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "commons/error.h"

namespace fg::commons {

// An owned descriptor, closed when it goes out of scope. Moving hands the descriptor on; the
// moved-from value owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what is held (its error ignored) and holds fd instead.
  void Reset(int fd = -1);
  // Closes what is held and reports the close's failure (with its errno), for writes whose
  // last error only the close tells. The descriptor is gone either way; Ok when none is held.
  Status Close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe2(flags) call, read end first, or the errno of its failure.
Result<std::pair<UniqueFd, UniqueFd>> Pipe(int flags);

using IoClock = std::chrono::steady_clock;
// When a transfer must be done by; no value means no limit.
using Deadline = std::optional<IoClock::time_point>;

// A deadline timeout from now; a timeout of zero or less means no limit.
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);
// What is left of a deadline as a timeout: zero means no limit (as DeadlineAfter takes it), and
// a passed deadline gives one nanosecond, so the next bounded step fails at once.
std::chrono::nanoseconds Remaining(const Deadline& d);

// Kind tags of the errors below.
// End of input before the first byte of what was to be read ("EOF").
inline constexpr ErrorKind kErrEOF{"io.eof"};
// End of input part-way through ("unexpected EOF").
inline constexpr ErrorKind kErrUnexpectedEOF{"io.unexpected_eof"};
// The deadline came first ("timed out").
inline constexpr ErrorKind kErrTimeout{"timeout"};
// A write took none of the bytes and reported no error ("short write").
inline constexpr ErrorKind kErrShortWrite{"io.short_write"};

// Waits until fd is ready for events (POLLIN, POLLOUT), or fails at the deadline.
Status WaitReady(int fd, short events, const Deadline& d = {});

// Fills buf. An empty buf succeeds without reading.
Status ReadFull(int fd, std::span<char> buf, const Deadline& d = {});
// One read of at most buf.size() bytes: how many came, 0 at the end of input.
Result<size_t> ReadSome(int fd, std::span<char> buf, const Deadline& d = {});
// What the caller knows of a descriptor it writes to. Writes go through send(2) for its
// MSG_NOSIGNAL unless the descriptor is known not to be a socket: on anything else that costs a
// refused call per write, which a file written line by line (a log) does not pay.
enum class FdKind { MaybeSocket, NotSocket };

// Writes all of data; a write that takes nothing fails rather than being tried forever.
Status WriteAll(int fd, std::string_view data, const Deadline& d = {}, FdKind kind = FdKind::MaybeSocket);
// For a read inside a message that has begun: the end of input anywhere is "unexpected EOF".
Status MidMessage(Status st);

// One read without waiting: bytes read (0 at the end of input), or no value when none are there.
Result<std::optional<size_t>> TryRead(int fd, std::span<char> buf);
// One gathering write of the parts in order without waiting: bytes written, or no value when
// none could be.
Result<std::optional<size_t>> TryWrite(int fd, std::span<const std::string_view> parts);

// Switches fd between blocking and non-blocking mode.
Status SetBlocking(int fd, bool blocking);

}  // namespace fg::commons
