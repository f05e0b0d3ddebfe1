/*
 * Checks the framed message stream by sending marshalled frames through a socket pair or a pipe
 * and comparing what comes out. Frames are read in two ways: by calls that block on a descriptor
 * until one frame is whole, and by a FrameReader that is fed bytes and then asked whether a frame
 * is ready. A start frame has its own layout, so where a stream opens with one it must be taken
 * first. Other tests pin down the error for each kind of broken stream. The signal tests interrupt
 * a blocking call in a second thread while the main thread feeds or drains the other end.
 */
#include "ipcwire/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipcwire/hex.h"
#include "support/descriptors.h"

namespace fg::ipcwire {
using namespace fg::commons;
namespace {

using namespace std::chrono_literals;
using ipcwire::testing::Hex;
using fg::testing::Interrupt;
using fg::testing::InterruptingSignal;
using fg::testing::kReadCalls;
using fg::testing::kSendCalls;
using fg::testing::OnExit;
using fg::testing::SocketPair;
using fg::testing::WaitBlockedIn;

// A nullopt payload and an empty string make different messages: the first has no payload, the
// second has one of zero length. The tests below use both.
IpcMsg Msg(std::string fn, std::optional<std::string> payload) {
  IpcMsg m;
  m.FunctionName = std::move(fn);
  m.Payload = std::move(payload);
  return m;
}

// The samples vary in size: a default message, a two-byte payload, 300 bytes with several more
// fields filled in, and 70000 bytes, more than a 16-bit length could count.
std::vector<IpcMsg> SampleMessages() {
  IpcMsg full = Msg("zrn:zanth:lumo:::function:FGShadow", std::string(300, 's'));
  full.InvocationType = "RequestResponse";
  full.InvocationId = "c0ffee00-0000-4000-8000-000000000001";
  full.ClientContext = "eyJjdXN0b20iOnt9fQ==";
  return {IpcMsg{}, Msg("f", "hi"), full, Msg("big", std::string(70000, '\xA5'))};
}

TEST(FrameStream, ReaderReassemblesFramesFedOneByteAtATime) {
  SocketPair sp;
  StartConnRequest start;
  // Neighbouring bytes differ, so a token picked up one byte off could not equal the one sent.
  for (size_t i = 0; i < start.Token.size(); ++i) start.Token[i] = static_cast<uint8_t>(0xF0 + i);
  const auto msgs = SampleMessages();

  // The writer closes its end whatever happens, so the reader below always sees an end.
  std::jthread writer([&] {
    EXPECT_TRUE(WriteStartRequest(sp.a(), start));
    uint64_t id = 1;
    // Ids run from 1 in the order of msgs, which is why the header check at the end expects i + 1.
    for (const auto& m : msgs) EXPECT_TRUE(WriteRequest(sp.a(), RequestMethodType::PostWorkItem, id++, m));
    sp.CloseA();
  });

  FrameReader reader;
  std::optional<StartConnRequest> gotStart;
  std::vector<RequestFrame> frames;
  size_t offset = 0;
  std::vector<size_t> frameEnds;
  char c;
  while (true) {
    const ssize_t n = ::read(sp.b(), &c, 1);
    ASSERT_GE(n, 0) << strerror(errno);
    if (n == 0) break;
    ++offset;
    reader.Append(std::string_view(&c, 1));
    // The reader cannot tell the two layouts apart by itself, so the caller asks for the start
    // frame until it has come, and only then for requests.
    if (!gotStart) {
      auto s = reader.NextStartRequest();
      ASSERT_TRUE(s) << s.error().Message();
      // Two levels of answer: a failed result means the bytes are bad, while a good result holding
      // an empty optional only means that more bytes are needed.
      if (*s) {
        gotStart = **s;
        frameEnds.push_back(offset);
      }
      continue;
    }
    auto f = reader.NextRequest();
    ASSERT_TRUE(f) << f.error().Message();
    if (*f) {
      frames.push_back(std::move(**f));
      frameEnds.push_back(offset);
      EXPECT_EQ(reader.Buffered(), 0u);
    }
  }
  writer.join();

  ASSERT_TRUE(gotStart);
  EXPECT_EQ(*gotStart, start);
  ASSERT_EQ(frames.size(), msgs.size());
  // Each frame came out on its very last byte, not later.
  size_t end = kStartRequestSize;
  EXPECT_EQ(frameEnds[0], end);
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Each end is the previous one plus a 22-byte header and the body, so a reader that waited for
    // a byte of the next frame would record an offset at least one too high.
    end += kHeaderSize + msgs[i].Size();
    EXPECT_EQ(frameEnds[i + 1], end) << i;
    EXPECT_EQ(frames[i].Header, (RequestHeader{RequestMethodType::PostWorkItem, i + 1, msgs[i].Size()}));
    auto m = UnmarshalIpcMsg(frames[i].Body);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, msgs[i]) << i;
  }
}

TEST(FrameStream, BlockingReadersCollectFramesWrittenOneByteAtATime) {
  SocketPair sp;
  const auto msgs = SampleMessages();
  std::string wire = StartConnResponse{200}.Marshal().value();
  // Codes rise while ids fall (200 with 100, 201 with 99, 202 with 98, 203 with 97), so swapped
  // fields or frames out of order would show in the header check.
  for (size_t i = 0; i < msgs.size(); ++i) wire += MarshalResponseFrame(200 + int(i), 100 - i, msgs[i]).value();

  std::jthread writer([&] {
    for (char c : wire)
      if (!WriteAll(sp.b(), std::string_view(&c, 1))) break;
    sp.CloseB();
  });

  // The calls below are handed only the descriptor. Each must therefore stop exactly at the end of
  // its frame, since a byte read too far would be missing from the next one.
  auto start = ReadStartResponse(sp.a());
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->ResponseCode, 200);
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto f = ReadResponse(sp.a());
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Header, (ResponseHeader{200 + int(i), 100 - i, msgs[i].Size()}));
    EXPECT_EQ(UnmarshalIpcMsg(f->Body).value(), msgs[i]);
  }
}

TEST(FrameStream, ReadersTellAClosedConnectionFromACutFrameAndABadOne) {
  const std::string request =
      MarshalRequestFrame(RequestMethodType::GetWorkItem, 9, Msg("fn", std::nullopt)).value();
  // Pins the whole frame at 22 + 4 = 26 bytes, so that the cut at kHeaderSize + 3 below is exactly
  // one byte short.
  ASSERT_EQ(request.size(), kHeaderSize + 4);
  struct Case {
    std::string sent;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"", kErrEOF, "EOF"},
      {request.substr(0, 10), kErrUnexpectedEOF, "unexpected EOF"},
      {request.substr(0, kHeaderSize), kErrUnexpectedEOF, "unexpected EOF"},  // the body never came
      {request.substr(0, kHeaderSize + 3), kErrUnexpectedEOF, "unexpected EOF"},
      {Hex("01 00 00 00 00 00 00 00 00 00 00 09 00 EF 00 00 00 00 00 00 00 00"), kErrBadFrame,
       "Invalid RequestMethod 239"},
      {Hex("02 00 00 00 00 00 00 00 00 00 00 09 00 F0 00 00 00 00 00 00 00 00"), kErrBadFrame,
       "IPC Version Mismatch [2 0 0 0]"},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    // Writing and closing before the read needs no second thread, because these few bytes fit in
    // the socket's buffer. The close turns a wait for missing bytes into an end of stream.
    ASSERT_TRUE(WriteAll(sp.a(), c.sent));
    sp.CloseA();
    auto f = ReadRequest(sp.b());
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().Message(), c.text);
    EXPECT_TRUE(f.error().Is(c.kind)) << c.text;
  }

  SocketPair sp;
  // One whole frame and five bytes of another. The second read must report a cut frame; had the
  // first read swallowed those five bytes, it would see a plain EOF instead.
  ASSERT_TRUE(WriteAll(sp.a(), request + request.substr(0, 5)));
  sp.CloseA();
  auto whole = ReadRequest(sp.b());
  ASSERT_TRUE(whole);
  EXPECT_EQ(UnmarshalIpcMsg(whole->Body).value(), Msg("fn", std::nullopt));
  EXPECT_TRUE(ReadRequest(sp.b()).error().Is(kErrUnexpectedEOF));
}

TEST(FrameStream, StartFrameReadersReportCloseAndBadVersion) {
  {
    SocketPair sp;
    sp.CloseA();
    EXPECT_TRUE(ReadStartRequest(sp.b()).error().Is(kErrEOF));
  }
  {
    SocketPair sp;
    // A good version followed by two bytes of the token: the frame has begun, so the close counts
    // as a cut and not as an orderly end.
    ASSERT_TRUE(WriteAll(sp.a(), Hex("01 00 00 00 01 02")));
    sp.CloseA();
    EXPECT_TRUE(ReadStartRequest(sp.b()).error().Is(kErrUnexpectedEOF));
  }
  {
    SocketPair sp;
    // A complete start response of six bytes, the last two being 00 C8 for 200, with only the
    // fourth version byte wrong. The writing end stays open, so the error has to come from the
    // bytes themselves.
    ASSERT_TRUE(WriteAll(sp.a(), Hex("01 00 00 01 00 C8")));
    auto r = ReadStartResponse(sp.b());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "IPC Version Mismatch [1 0 0 1]");
    EXPECT_TRUE(r.error().Is(kErrBadFrame));
  }
}

TEST(FrameStream, AReceiveTimeoutOnTheSocketEndsTheRead) {
  SocketPair sp;
  const timeval tv{0, 50 * 1000};
  // The limit is 50 ms. The peer sends the beginning of a frame and stays open, so nothing but
  // this timeout can end the read; EAGAIN must come back as an error and not be retried.
  ASSERT_EQ(::setsockopt(sp.b(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_TRUE(WriteAll(sp.a(), "\x01\x00"));
  auto r = ReadStartRequest(sp.b());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EAGAIN);
}

// SIGPIPE by default ends the process, so reaching the assertions at all is half of what is tested
// here.
TEST(FrameStream, WritingToAGonePeerIsAnErrorNotASignal) {
  SocketPair sp;
  sp.CloseB();
  auto st = WriteResponse(sp.a(), 200, 1, Msg("f", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EPIPE);
}

// Socket calls such as send and recv fail with ENOTSOCK on a pipe, so the stream functions have to
// manage with what works on both kinds of descriptor.
TEST(FrameStream, WorksOverAPipeToo) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const IpcMsg m = Msg("via-pipe", "payload");
  // The frame is small enough for the pipe's buffer, so this returns although nobody is reading
  // yet.
  ASSERT_TRUE(WriteRequest(p[1], RequestMethodType::PostWorkResult, 5, m));
  ::close(p[1]);
  auto f = ReadRequest(p[0]);
  ::close(p[0]);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Header.RequestMethod, RequestMethodType::PostWorkResult);
  EXPECT_EQ(UnmarshalIpcMsg(f->Body).value(), m);
}

// A reply frame in parts holds the bytes of the whole frame, with the payload's own buffer moved
// in, not copied; a frame the header refuses moves nothing.
TEST(FrameStream, ResponsePartsAreTheFrameWithThePayloadMovedIn) {
  IpcMsg full = Msg("f", std::string(200000, 'p'));
  full.InvocationId = "id";
  full.FunctionError = "Handled";
  IpcMsg cut = Msg("g", std::string(300, 'q'));
  // The stated size differs from the 300 bytes really held and needs more than 32 bits, so a size
  // taken from the payload or cut to 32 bits would change the frame.
  cut.PayloadSize = uint64_t{1} << 33;
  IpcMsg names;
  names.InvokerZrn = "zrn";
  const IpcMsg cases[] = {full, cut, names, Msg("absent", std::nullopt), Msg("empty", ""), Msg("", "x")};
  for (const IpcMsg& c : cases) {
    SCOPED_TRACE(c.String().substr(0, 80));
    // The call consumes its message, so it gets a copy and c stays whole for the comparison with
    // MarshalResponseFrame.
    IpcMsg m = c;
    // A short payload lives inside its string, where no move can keep it.
    const char* buffer = m.Payload && m.Payload->size() > 64 ? m.Payload->data() : nullptr;
    auto parts = MarshalResponseParts(201, 9, std::move(m));
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    EXPECT_EQ(parts->Head + parts->Payload + parts->Tail, MarshalResponseFrame(201, 9, c).value());
    EXPECT_EQ(parts->Size(), kHeaderSize + c.Size());
    if (buffer) {
      EXPECT_EQ(parts->Payload.data(), buffer);
    }
  }
  IpcMsg kept = full;
  // 70000 is above 65535, the most that two bytes hold. The header is refused before the payload
  // is touched, so kept must still equal full despite the std::move.
  EXPECT_EQ(MarshalResponseParts(70000, 3, std::move(kept)).error().Message(), "Invalid ResponseCode: 70000");
  EXPECT_EQ(kept, full);
}

TEST(FrameStream, FrameEncodersCheckTheHeaderBeforeAnything) {
  const IpcMsg m = Msg("f", "hi");
  EXPECT_EQ(MarshalRequestFrame(RequestMethodType::GetWorkResult, 3, m).value(),
            (RequestHeader{RequestMethodType::GetWorkResult, 3, m.Size()}.Marshal().value() + m.Marshal()));
  EXPECT_EQ(MarshalRequestFrame(static_cast<RequestMethodType>(239), 3, m).error().Message(),
            "Invalid RequestMethod 239");
  EXPECT_EQ(MarshalResponseFrame(70000, 3, m).error().Message(), "Invalid ResponseCode: 70000");
  SocketPair sp;
  EXPECT_FALSE(WriteStartResponse(sp.a(), StartConnResponse{-1}));
  EXPECT_FALSE(WriteRequest(sp.a(), static_cast<RequestMethodType>(0), 1, m));
  // Nothing reached the wire.
  sp.CloseA();
  // A plain EOF, not an unexpected one, proves that the two refused writes did not send even one
  // byte.
  EXPECT_TRUE(ReadStartResponse(sp.b()).error().Is(kErrEOF));
}

TEST(FrameReaderBuffer, KeepsIncompleteFramesAndStopsAtTheFirstBadOne) {
  const std::string f1 = MarshalRequestFrame(RequestMethodType::GetWorkItem, 1, Msg("a", std::nullopt)).value();
  const std::string f2 = MarshalRequestFrame(RequestMethodType::PostWorkItem, 2, Msg("", "")).value();  // an empty body
  const std::string bad = Hex("01 00 00 00 00 00 00 00 00 00 00 03 00 F5 00 00 00 00 00 00 00 00");

  FrameReader r;
  // The first frame is followed by seven bytes of the second, so NextRequest must hand out one
  // frame and then keep exactly those seven.
  r.Append(f1 + f2.substr(0, 7));
  auto first = r.NextRequest();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Header.RequestId, 1u);
  auto none = r.NextRequest();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(r.Buffered(), 7u);

  r.Append(f2.substr(7) + bad);
  auto second = r.NextRequest();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Header.RequestId, 2u);
  // A zero length in the header makes the frame complete with its last header byte; waiting for
  // body bytes would take some from the bad frame behind it.
  EXPECT_TRUE((*second)->Body.empty());
  auto err = r.NextRequest();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Invalid RequestMethod 245");
  EXPECT_TRUE(err.error().Is(kErrBadFrame));
  // The refused header, all 22 bytes of it, stays in the buffer: the reader does not skip ahead to
  // look for a later frame.
  EXPECT_EQ(r.Buffered(), kHeaderSize);
}

// Frames are handed out in the order they arrived, here 3, 1, 2. Matching a response to its
// request by id is left to the caller.
TEST(FrameReaderBuffer, ResponsesMayComeBackInAnyOrder) {
  FrameReader r;
  std::string wire = StartConnResponse{200}.Marshal().value();
  for (uint64_t id : {3, 1, 2}) wire += MarshalResponseFrame(202, id, Msg("f" + std::to_string(id), "p")).value();
  r.Append(wire);
  EXPECT_EQ(r.NextStartResponse().value()->ResponseCode, 200);
  for (uint64_t id : {3, 1, 2}) {
    auto f = r.NextResponse();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->Header.RequestId, id);
    EXPECT_EQ(UnmarshalIpcMsg((*f)->Body).value().FunctionName, "f" + std::to_string(id));
  }
  EXPECT_EQ(r.Buffered(), 0u);
}

// --- interrupted system calls -------------------------------------------------------------

TEST(FrameStreamSignals, ABlockedReadResumesAfterEachInterruption) {
  InterruptingSignal sig;
  SocketPair sp;
  const std::string frame = MarshalRequestFrame(RequestMethodType::GetWorkItem, 77, Msg("f", "body")).value();
  std::atomic<pid_t> tid{0};
  // A plain variable shared by two threads: the reader thread writes it, and the test looks at it
  // only after join, which orders the two.
  Result<RequestFrame> got = Fail("not read");
  std::jthread reader([&] {
    tid = fg::testing::CurrentTid();
    got = ReadRequest(sp.b());
  });
  // Declared after the thread, so it is destroyed first: the shutdown wakes the blocked read
  // before the jthread's destructor joins. In the other order an early return would hang.
  OnExit unblock([&] { sp.Shutdown(); });  // lets the thread end if an assertion returns early
  while (tid.load() == 0) std::this_thread::yield();

  // Interrupt before any byte, inside the header, and inside the body.
  const size_t cuts[] = {0, 5, kHeaderSize + 2, frame.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    // Each round waits until the thread sits in a read again, interrupts it, then sends the next
    // slice: bytes 0 to 5, 5 to 24, and 24 to the end.
    ASSERT_TRUE(WaitBlockedIn(tid, kReadCalls));
    ASSERT_NO_FATAL_FAILURE(Interrupt(reader.native_handle()));
    ASSERT_TRUE(WriteAll(sp.a(), frame.substr(cuts[i], cuts[i + 1] - cuts[i])));
  }
  reader.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Header.RequestId, 77u);
  EXPECT_EQ(UnmarshalIpcMsg(got->Body).value(), Msg("f", "body"));
}

TEST(FrameStreamSignals, ABlockedWriteFinishesAfterShortWritesAndInterruptions) {
  InterruptingSignal sig;
  SocketPair sp;
  const int small = 16 * 1024;
  // With a small send buffer and a 4 MiB payload the writer cannot finish until this thread reads,
  // which gives the signals a blocked call to hit.
  ASSERT_EQ(::setsockopt(sp.a(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const IpcMsg big = Msg("big", std::string(4 << 20, '\x5A'));
  std::atomic<pid_t> tid{0};
  Status sent = Fail("not sent");
  std::jthread writer([&] {
    tid = fg::testing::CurrentTid();
    sent = WriteResponse(sp.a(), 200, 5, big);
  });
  OnExit unblock([&] { sp.Shutdown(); });
  while (tid.load() == 0) std::this_thread::yield();

  std::string received;
  // The three rounds drain 3 * 256 KiB = 768 KiB, well below 4 MiB, so the writer has more to send
  // and blocks again each time.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WaitBlockedIn(tid, kSendCalls));
    ASSERT_NO_FATAL_FAILURE(Interrupt(writer.native_handle()));
    std::string chunk(256 * 1024, '\0');
    ASSERT_TRUE(ReadFull(sp.b(), chunk));
    received += chunk;
  }
  FrameReader r;
  // The drained bytes are the start of the frame and must go in before the rest is read from the
  // socket.
  r.Append(received);
  std::optional<ResponseFrame> frame;
  std::string buf(64 * 1024, '\0');
  while (!frame) {
    const ssize_t n = ::read(sp.b(), buf.data(), buf.size());
    ASSERT_GT(n, 0);
    r.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    auto next = r.NextResponse();
    ASSERT_TRUE(next) << next.error().Message();
    frame = std::move(*next);
  }
  writer.join();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(frame->Header, (ResponseHeader{200, 5, big.Size()}));
  EXPECT_EQ(UnmarshalIpcMsg(frame->Body).value(), big);
}

}  // namespace
}  // namespace fg::ipcwire
