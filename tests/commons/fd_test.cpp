/*
 * Exercises the descriptor layer over real pipes and socket pairs: ownership in UniqueFd, whole
 * transfers (ReadFull, WriteAll), single steps (ReadSome, TryRead, TryWrite) and the waits beneath
 * them. Many tests loop over kModes, so one body covers blocking and non-blocking descriptors,
 * with and without a deadline. Where a transfer needs a peer at work, one side runs on a second
 * thread, and the status it stores is read only after the join. The socket tests of that kind
 * declare a shutdown guard after the thread, so an assertion that returns early wakes the thread
 * before its destructor joins it.
 */
#include "commons/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptors.h"

namespace fg::commons {
namespace {

using namespace std::chrono_literals;
using testing::Interrupt;
using testing::InterruptingSignal;
using testing::OnExit;
using testing::SocketPair;
using testing::WaitBlockedIn;

// F_GETFD changes nothing and fails for a number that is not open. The answer concerns the number,
// not the object that once owned it, so it holds only as long as nothing else has opened a
// descriptor under the same number.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// How a transfer may wait: the descriptor's mode, and whether a deadline bounds the call.
struct Mode {
  // Goes into SCOPED_TRACE, so that a failure inside a loop over kModes tells which mode it came
  // from.
  const char* name;
  bool blocking;
  bool bounded;
  // Computed anew at each call, so each transfer gets its own 30 seconds. That is a ceiling
  // against a hang, far above what the transfers here need; nullopt sets no limit.
  Deadline deadline() const { return bounded ? DeadlineAfter(30s) : std::nullopt; }
};
const Mode kModes[] = {
    {"blocking", true, false},
    {"blocking with a deadline", true, true},
    {"non-blocking", false, false},
    {"non-blocking with a deadline", false, true},
};

// The letters step by 7, which alone would repeat every 26 bytes and hide the loss of a multiple
// of 26. The i / 251 term adds one more step every 251 bytes: index 250 gives 'i' and index 251
// gives 'q' rather than 'p'. A lost block of 4096 bytes moves all later letters by 10 or 11
// places, so it shows in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The results are not checked, and the kernel may round the sizes or raise them to its minimum.
// Callers therefore must not count on an exact capacity; they fill the buffer or send far more
// than it can hold.
void SmallBuffers(int fd) {
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// A pair whose buffers hold a few kilobytes, both ends in the mode's blocking mode.
SocketPair SmallPair(const Mode& m) {
  SocketPair sp;
  SmallBuffers(sp.a());
  SmallBuffers(sp.b());
  // EXPECT_ and not ASSERT_, because a fatal assertion returns without a value and this function
  // has to return the pair.
  EXPECT_TRUE(SetBlocking(sp.a(), m.blocking));
  EXPECT_TRUE(SetBlocking(sp.b(), m.blocking));
  return sp;
}

// Fills the socket's send buffer (and its peer's receive buffer) until a write would block.
void Fill(int fd) {
  const std::string chunk(64 * 1024, 'f');
  const std::string_view parts[] = {chunk};
  for (;;) {
    // Three outcomes: an error, an empty optional when nothing can be written now, or the count
    // written. Only the empty optional ends the loop normally.
    auto n = TryWrite(fd, parts);
    // A fatal assertion leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(n) << n.error().Message();
    if (!*n) return;
  }
}

// --- the owning type ----------------------------------------------------------------------

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOnWhenMoved) {
  auto p = Pipe(O_CLOEXEC);
  ASSERT_TRUE(p) << p.error().Message();
  // The raw numbers are noted first, since the objects no longer give them once they have been
  // moved from or released.
  const int r = p->first.Get();
  const int w = p->second.Get();
  {
    UniqueFd moved = std::move(p->first);
    // Looks at the moved-from object on purpose: if it still held the number, both objects would
    // close it, and the second close could hit a descriptor opened in between.
    EXPECT_FALSE(p->first.Valid());
    EXPECT_EQ(moved.Get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  // Release gives the number up without closing it, which the IsOpen check below confirms. From
  // here until another UniqueFd takes it, nothing would close it.
  const int released = p->second.Release();
  EXPECT_EQ(released, w);
  EXPECT_FALSE(p->second.Valid());
  EXPECT_TRUE(IsOpen(w));
  UniqueFd again(released);
  UniqueFd other;
  other = std::move(again);
  EXPECT_EQ(other.Get(), w);
  other.Reset();
  EXPECT_FALSE(IsOpen(w));
}

TEST(UniqueFd, CloseReportsItsFailureAndHoldsNothingAfter) {
  UniqueFd none;
  // Closing an object that holds nothing counts as success, so callers need no check before it.
  EXPECT_TRUE(none.Close());

  auto p = Pipe(O_CLOEXEC);
  ASSERT_TRUE(p);
  const int w = p->second.Get();
  EXPECT_TRUE(p->second.Close());
  EXPECT_FALSE(p->second.Valid());
  EXPECT_FALSE(IsOpen(w));

  UniqueFd bogus(1 << 29);  // above any descriptor limit
  auto st = bogus.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EBADF);
  // The number is let go even though the close failed, so the destructor does not try it again.
  EXPECT_FALSE(bogus.Valid());
}

TEST(UniqueFd, PipeReportsTheErrnoOfItsFailure) {
  // All flag bits set includes ones the system call does not know, and it refuses those with
  // EINVAL.
  auto p = Pipe(-1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Errno(), EINVAL);
}

// --- ends of input ------------------------------------------------------------------------

TEST(ReadFull, TellsAnEndBeforeTheFirstByteFromOneAfterIt) {
  struct Case {
    std::string sent;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"", "EOF", kErrEOF},
      {"a", "unexpected EOF", kErrUnexpectedEOF},
      {"abc", "unexpected EOF", kErrUnexpectedEOF},
  };
  for (const Mode& m : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + std::to_string(c.sent.size()) + " bytes sent");
      SocketPair sp;
      ASSERT_TRUE(SetBlocking(sp.b(), m.blocking));
      ASSERT_TRUE(WriteAll(sp.a(), c.sent));
      // Bytes sent before the close stay readable, so the reader first gets them and only then
      // sees the end.
      sp.CloseA();
      // Four bytes are wanted, so even "abc" falls one short, and an end after it is an unexpected
      // one.
      char buf[4];
      auto st = ReadFull(sp.b(), buf, m.deadline());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.text);
      EXPECT_TRUE(st.error().Is(c.kind));
      // The two kinds must exclude each other: a caller that takes a plain EOF as a normal finish
      // must not mistake a cut-off message for one.
      EXPECT_EQ(st.error().Is(kErrEOF), c.kind == kErrEOF);
    }
  }
}

TEST(ReadFull, AnEmptyBufferSucceedsWithoutReading) {
  SocketPair sp;
  ASSERT_TRUE(WriteAll(sp.a(), "x"));
  // The byte already sent must stay in the socket; the one-byte read that follows finds it there.
  EXPECT_TRUE(ReadFull(sp.b(), std::span<char>()));
  char c = 0;
  ASSERT_TRUE(ReadFull(sp.b(), std::span<char>(&c, 1)));
  EXPECT_EQ(c, 'x');
}

TEST(ReadSome, GivesWhatHasComeAndZeroAtTheEnd) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    SocketPair sp;
    ASSERT_TRUE(SetBlocking(sp.b(), m.blocking));
    ASSERT_TRUE(WriteAll(sp.a(), "abc"));
    char buf[16];
    // Sixteen bytes fit but three have come: ReadSome returns those instead of waiting for more,
    // where ReadFull would go on until the buffer is full.
    auto n = ReadSome(sp.b(), buf, m.deadline());
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "abc");
    sp.CloseA();
    n = ReadSome(sp.b(), buf, m.deadline());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
}

TEST(MidMessage, TurnsAnyEndOfInputIntoAnUnexpectedOne) {
  // Success passes through unchanged, and so does an error that is not an end of input, such as
  // the ECONNRESET below.
  EXPECT_TRUE(MidMessage(Ok()));
  SocketPair sp;
  // Nothing was sent, so ReadFull by itself reports a plain EOF; the unexpected one checked below
  // can only come from MidMessage.
  sp.CloseA();
  char c;
  auto st = MidMessage(ReadFull(sp.b(), std::span<char>(&c, 1)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected EOF");
  EXPECT_TRUE(st.error().Is(kErrUnexpectedEOF));
  EXPECT_FALSE(st.error().Is(kErrEOF));
  auto other = MidMessage(Fail(Error::FromErrno(ECONNRESET)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Errno(), ECONNRESET);
}

// --- deadlines ----------------------------------------------------------------------------

TEST(Deadline, NoneOrWhatIsLeft) {
  // A zero or negative duration means no deadline at all, not one that has already passed.
  EXPECT_FALSE(DeadlineAfter(0s));
  EXPECT_FALSE(DeadlineAfter(-1s));
  EXPECT_EQ(Remaining(std::nullopt), 0ns);
  // Zero already stands for no deadline, so a passed one is given as the smallest positive time.
  // Were it zero too, a caller could take an expired wait for an endless one.
  EXPECT_EQ(Remaining(IoClock::now() - 1s), 1ns);
  const auto later = DeadlineAfter(1h);
  ASSERT_TRUE(later);
  EXPECT_GT(Remaining(later), 0ns);
  EXPECT_LE(Remaining(later), std::chrono::nanoseconds(1h));
}

TEST(Deadline, EndsEveryKindOfWaitWithATimeout) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    SocketPair sp;
    ASSERT_TRUE(SetBlocking(sp.a(), blocking));
    ASSERT_TRUE(SetBlocking(sp.b(), blocking));
    char buf[8];
    // Each outcome is stored with its name and checked in one loop at the end, as all of them must
    // give the same timeout error.
    std::vector<std::pair<const char*, Status>> results;
    results.emplace_back("ReadFull", ReadFull(sp.b(), buf, DeadlineAfter(20ms)));
    auto some = ReadSome(sp.b(), buf, DeadlineAfter(20ms));
    // ReadSome returns a count, so its result is turned into a Status to fit the list.
    results.emplace_back("ReadSome", some ? Ok() : Status(Fail(some.error())));
    results.emplace_back("WaitReady", WaitReady(sp.b(), POLLIN, DeadlineAfter(20ms)));
    // A deadline that has passed ends the call at once.
    results.emplace_back("ReadFull, passed", ReadFull(sp.b(), buf, IoClock::now() - 1s));
    // Part of a read came: the deadline still ends it.
    ASSERT_TRUE(WriteAll(sp.a(), "abc"));
    // Three of eight bytes have come and the peer is still open, so this must be a timeout, not an
    // unexpected end.
    results.emplace_back("ReadFull, part-way", ReadFull(sp.b(), buf, DeadlineAfter(20ms)));
    SmallBuffers(sp.a());
    // Filling comes last, because the reads above need an empty socket in order to wait. Nobody
    // reads afterwards, so WriteAll finds no room until its deadline.
    ASSERT_NO_FATAL_FAILURE(Fill(sp.a()));
    results.emplace_back("WriteAll", WriteAll(sp.a(), std::string(100, 'x'), DeadlineAfter(20ms)));
    for (const auto& [what, st] : results) {
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().Message(), "timed out") << what;
      EXPECT_TRUE(st.error().Is(kErrTimeout)) << what;
    }
  }
}

TEST(Deadline, BoundsAWriteToABlockingPipeWithRoomForLessThanTheData) {
  // Starts non-blocking so that the filling loop ends when the pipe is full; only then is the
  // write end made blocking.
  auto p = Pipe(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(p);
  const std::string chunk(4096, 'p');
  const std::string_view parts[] = {chunk};
  for (;;) {
    auto n = TryWrite(p->second.Get(), parts);
    ASSERT_TRUE(n) << n.error().Message();
    if (!*n) break;
  }
  // One page free again, and a blocking write end: a write of everything at once would wait
  // for the reader.
  std::string page(4096, '\0');
  ASSERT_TRUE(ReadFull(p->first.Get(), page));
  ASSERT_TRUE(SetBlocking(p->second.Get(), true));
  auto st = WriteAll(p->second.Get(), std::string(64 * 1024, 'q'), DeadlineAfter(20ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTimeout)) << st.error().Message();
}

TEST(Deadline, WhatIsReadyAtAPassedDeadlineIsStillTaken) {
  SocketPair sp;
  ASSERT_TRUE(WriteAll(sp.a(), "xy"));
  // A passed deadline forbids waiting, not transferring: the data, the buffer space and the
  // readiness are already there, so each call below succeeds.
  const Deadline passed = IoClock::now() - 1s;
  char buf[2];
  ASSERT_TRUE(ReadFull(sp.b(), buf, passed));
  EXPECT_EQ(std::string(buf, 2), "xy");
  EXPECT_TRUE(WriteAll(sp.a(), "z", passed));
  EXPECT_TRUE(WaitReady(sp.b(), POLLIN, passed));
}

TEST(Deadline, ABlockingSocketsOwnTimeoutEndsAnUnboundedReadWithEagain) {
  SocketPair sp;
  // The second field is in microseconds: 20 * 1000 is 20 ms.
  const timeval tv{0, 20 * 1000};
  ASSERT_EQ(::setsockopt(sp.b(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_TRUE(WriteAll(sp.a(), "\x01"));
  char buf[2];
  // One of two bytes is there and no deadline is given, so the socket's own timeout ends the wait.
  // ReadFull must hand on that EAGAIN; if it took it as a sign to wait for readiness, the call
  // would never return.
  auto st = ReadFull(sp.b(), buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EAGAIN);
}

// --- short transfers ----------------------------------------------------------------------

// A megabyte through buffers of a few kilobytes: every write and read is short many times over.
TEST(Transfers, CrossSmallBuffersWholeInEveryMode) {
  const std::string data = Pattern(1 << 20);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    SocketPair sp = SmallPair(m);
    // Starts as a failure, so a writer that never stored its result cannot pass the check.
    Status sent = Fail("not sent");
    std::jthread writer([&] { sent = WriteAll(sp.a(), data, m.deadline()); });
    // Declared after the thread and so destroyed before it: on an early return the shutdown frees
    // a writer stuck in WriteAll, and then the jthread can join.
    OnExit unblock([&] { sp.Shutdown(); });
    std::string got;
    std::string chunk(7777, '\0');
    while (got.size() < data.size()) {
      // The last piece is smaller: 134 chunks of 7777 make 1042118 bytes, which leaves 6458 of the
      // 1048576. Asking for a full chunk would wait for bytes that never come.
      const size_t want = std::min(chunk.size(), data.size() - got.size());
      ASSERT_TRUE(ReadFull(sp.b(), std::span<char>(chunk.data(), want), m.deadline()));
      got.append(chunk, 0, want);
    }
    writer.join();
    EXPECT_TRUE(sent) << sent.error().Message();
    EXPECT_TRUE(got == data);
  }
}

TEST(Transfers, WorkOverAPipeInEveryMode) {
  const std::string data = Pattern(256 * 1024);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    auto p = Pipe(O_CLOEXEC | (m.blocking ? 0 : O_NONBLOCK));
    ASSERT_TRUE(p);
    ::fcntl(p->second.Get(), F_SETPIPE_SZ, 4096);
    Status sent = Fail("not sent");
    std::jthread writer([&] {
      sent = WriteAll(p->second.Get(), data, m.deadline());
      // Closes the write end even when WriteAll failed, so the reader meets an end instead of
      // waiting on. The final EOF check depends on it too.
      p->second.Reset();
    });
    std::string got(data.size(), '\0');
    const auto st = ReadFull(p->first.Get(), got, m.deadline());
    writer.join();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(sent) << sent.error().Message();
    EXPECT_TRUE(got == data);
    char c;
    EXPECT_TRUE(ReadFull(p->first.Get(), std::span<char>(&c, 1), m.deadline()).error().Is(kErrEOF));
  }
}

TEST(Transfers, WritingToAGonePeerIsAnErrorNotASignal) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    SocketPair sp;
    ASSERT_TRUE(SetBlocking(sp.a(), m.blocking));
    sp.CloseB();
    // SIGPIPE would by default end the whole test process, so reaching the checks below shows that
    // the transfer suppresses it.
    auto st = WriteAll(sp.a(), "gone", m.deadline());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), EPIPE);
    const std::string_view parts[] = {"gone"};
    auto n = TryWrite(sp.a(), parts);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Errno(), EPIPE);
  }
}

// --- steps of an event loop ---------------------------------------------------------------

TEST(TryTransfers, MoveWhatCanMoveNowAndSayWhenNothingCan) {
  SocketPair sp;
  ASSERT_TRUE(SetBlocking(sp.b(), false));  // the writing end stays blocking: TryWrite must not wait anyway
  char buf[16];
  auto none = TryRead(sp.b(), buf);
  ASSERT_TRUE(none);
  // The call succeeded but the inner optional is empty: nothing to read now, with the peer still
  // open. An end of input is a count of zero instead.
  EXPECT_FALSE(*none);

  // The empty piece must neither stop the gathering nor count: 2 + 0 + 3 + 6 gives 11.
  const std::string_view parts[] = {"he", "", "llo", " world"};
  auto wrote = TryWrite(sp.a(), parts);
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_EQ(**wrote, 11u);
  auto got = TryRead(sp.b(), buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(buf, **got), "hello world");

  SmallBuffers(sp.a());
  ASSERT_NO_FATAL_FAILURE(Fill(sp.a()));
  auto full = TryWrite(sp.a(), parts);
  ASSERT_TRUE(full);
  EXPECT_FALSE(*full);

  sp.CloseA();
  // The filler written before the close comes first, then the zero. An empty optional would be
  // wrong here, since there is always either data or the end to report.
  for (;;) {
    auto r = TryRead(sp.b(), buf);
    ASSERT_TRUE(r && *r) << "the end never came";
    if (**r == 0) break;
  }
}

TEST(TryTransfers, WorkOnANonBlockingPipe) {
  auto p = Pipe(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(p);
  char buf[8];
  auto none = TryRead(p->first.Get(), buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::string_view parts[] = {"ab", "cd"};
  auto wrote = TryWrite(p->second.Get(), parts);
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_EQ(**wrote, 4u);
  p->second.Reset();
  auto got = TryRead(p->first.Get(), buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(buf, **got), "abcd");
  auto end = TryRead(p->first.Get(), buf);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u);
}

TEST(SetBlocking, SwitchesTheMode) {
  SocketPair sp;
  ASSERT_TRUE(SetBlocking(sp.a(), false));
  EXPECT_NE(::fcntl(sp.a(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(SetBlocking(sp.a(), true));
  EXPECT_EQ(::fcntl(sp.a(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(SetBlocking(-1, true).error().Errno(), EBADF);
}

// --- interrupted system calls -------------------------------------------------------------

// Where a waiting transfer sits: in the read or send itself, or in poll when it is bounded or
// its descriptor is non-blocking.
const std::vector<long>& WaitCalls(const Mode& m, const std::vector<long>& transfer) {
  // Only the first entry of kModes waits in the transfer itself. The result refers to one of two
  // lists and copies neither, so the argument must outlive its use.
  return m.blocking && !m.bounded ? transfer : testing::kPollCalls;
}

TEST(TransferSignals, AnInterruptedReadResumesInEveryMode) {
  InterruptingSignal sig;
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    SocketPair sp;
    ASSERT_TRUE(SetBlocking(sp.b(), m.blocking));
    // The reader publishes its id here so that this thread can watch for it to block; zero means
    // it has not started. The signal goes through native_handle instead.
    std::atomic<pid_t> tid{0};
    Status got = Fail("not read");
    char buf[8];
    std::jthread reader([&] {
      tid = testing::CurrentTid();
      got = ReadFull(sp.b(), buf, m.deadline());
    });
    OnExit unblock([&] { sp.Shutdown(); });
    while (tid.load() == 0) std::this_thread::yield();
    // Interrupted before any byte and part-way.
    for (std::string_view part : {"abc", "defgh"}) {
      // The signal must arrive while the thread is inside the system call, otherwise nothing is
      // interrupted and the test proves nothing.
      ASSERT_TRUE(WaitBlockedIn(tid, WaitCalls(m, testing::kReadCalls)));
      ASSERT_NO_FATAL_FAILURE(Interrupt(reader.native_handle()));
      ASSERT_TRUE(WriteAll(sp.a(), part));
    }
    reader.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefgh");
  }
}

TEST(TransferSignals, AnInterruptedWriteFinishesInEveryMode) {
  InterruptingSignal sig;
  const std::string data = Pattern(1 << 20);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    SocketPair sp = SmallPair(m);
    std::atomic<pid_t> tid{0};
    Status sent = Fail("not sent");
    std::jthread writer([&] {
      tid = testing::CurrentTid();
      sent = WriteAll(sp.a(), data, m.deadline());
    });
    OnExit unblock([&] { sp.Shutdown(); });
    while (tid.load() == 0) std::this_thread::yield();
    std::string got;
    std::string chunk(64 * 1024, '\0');
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(WaitBlockedIn(tid, WaitCalls(m, testing::kSendCalls)));
      ASSERT_NO_FATAL_FAILURE(Interrupt(writer.native_handle()));
      // Frees space so that the writer moves on and blocks again for the next round.
      ASSERT_TRUE(ReadFull(sp.b(), chunk));
      got += chunk;
    }
    // Three rounds took 196608 bytes; the resize keeps them and makes room for the remaining
    // 851968, which the next read places behind them.
    got.resize(data.size());
    ASSERT_TRUE(ReadFull(sp.b(), std::span<char>(got).subspan(3 * chunk.size())));
    writer.join();
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_TRUE(got == data);
  }
}

}  // namespace
}  // namespace fg::commons
