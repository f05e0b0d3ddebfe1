// The per-level log pipes: a real function process writing on its six descriptors into real log
// files, the line rules on pipes the test writes itself, telemetry lines, and who closes what.
#include "worker/log_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "group/model/model.h"
#include "logging/file_appender.h"
#include "process/spawner.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "telemetry/telemetry.h"
#include "fileaccess/file_access.h"


namespace fg::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::LogLevel;
using fg::testing::CaptureAppender;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every record of the appender as "<LEVEL> <message>".
std::multiset<std::string> levelled(const CaptureAppender& a) {
  std::multiset<std::string> out;
  for (const auto& r : a.Records()) out.insert(std::string(logging::LevelName(r.Severity)) + " " + r.Message);
  return out;
}

TEST(LogPipes, FunctionLinesOnEachDescriptorReachTheirLevelInTheLogFile) {
  const fs::path dir = fs::temp_directory_path() / ("logpipes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto appender = logging::NewFileLogAppender((dir / "F.log").string());
  ASSERT_TRUE(appender);

  auto pipes = CreateLogPipes(65534, 65534);
  ASSERT_TRUE(pipes) << pipes.error().Message();
  auto reading = StartLogging(*pipes, *appender);

  auto reaper = process::NewReaper({.tick = 2ms});
  process::SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"sh", "-c",
            "echo hello; echo oops >&2; echo dbg >&3; echo wrn >&4; echo ftl >&5; echo trc >&6; "
            "printf 'crlf\\r\\n\\nlast-without-newline' >&1"};
  o.Env = pipes->GetVariableList();
  o.Files = pipes->ChildFiles();
  o.Uid = 65534;
  o.Gid = 65534;
  auto child = process::Spawn(*reaper, o);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(CloseDaemonWriteCopy(reading));
  ASSERT_TRUE(child->Watch->Channel()->RecvFor(10s));
  // Every reader sees the end of its input and reports a clean close.
  for (const ReadingPipe* p : {&reading.Trace, &reading.Debug, &reading.Info, &reading.Warn, &reading.Error,
                               &reading.Fatal}) {
    auto report = p->closeStatus->RecvFor(10s);
    ASSERT_TRUE(report);
    EXPECT_TRUE(*report) << report->error().Message();
  }
  ASSERT_TRUE(StopLogging(reading, child->Pid));
  (*appender)->Flush();

  std::ifstream in(dir / "F.log");
  std::multiset<std::string> got;
  for (std::string line; std::getline(in, line);) {
    // "[<time>][<LEVEL>]-<text>"
    const size_t lb = line.find("][");
    const size_t rb = line.find("]-", lb);
    ASSERT_NE(rb, std::string::npos) << line;
    got.insert(line.substr(lb + 2, rb - lb - 2) + " " + line.substr(rb + 2));
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"INFO hello", "ERROR oops", "DEBUG dbg", "WARN wrn", "FATAL ftl",
                                             "TRACE trc", "INFO crlf", "INFO last-without-newline"}));
  (*appender)->Close();
  fs::remove_all(dir);
}

TEST(LogPipes, VariablesAndOwnership) {
  auto pipes = CreateLogPipes(65534, 65533);
  ASSERT_TRUE(pipes);
  EXPECT_EQ(pipes->GetVariableList(),
            (std::vector<std::string>{"_FG_LOG_FD_TRACE=6", "_FG_LOG_FD_DEBUG=3", "_FG_LOG_FD_INFO=1",
                                      "_FG_LOG_FD_WARN=4", "_FG_LOG_FD_ERROR=2", "_FG_LOG_FD_FATAL=5"}));
  for (const PipePair* p : pipes->Pairs()) {
    struct stat st {};
    ASSERT_EQ(::fstat(p->WriteFile->Fd(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(::fcntl(p->WriteFile->Fd(), F_GETFL) & O_NONBLOCK, 0) << "write end must block";
    EXPECT_NE(::fcntl(p->ReadFile->Fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(p->ReadFile->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(pipes->Close().Empty());
  // Each end is closed once: a second Close finds nothing to do and reports nothing.
  EXPECT_TRUE(pipes->Close().Empty());
}

// A system-call module whose third owner change fails.
class FailingFchown final : public platform::IPlatSyscall {
 public:
  explicit FailingFchown(platform::IPlatSyscall& real) : real_(real) {}
  Status Chmod(const std::string& p, platform::FileMode m) override { return real_.Chmod(p, m); }
  Status Fchown(int fd, uint32_t u, uint32_t g) override {
    if (++calls_ == 3) return Fail(Error("operation not permitted"));
    return real_.Fchown(fd, u, g);
  }
  Status Lchown(const std::string& p, int64_t u, int64_t g) override { return real_.Lchown(p, u, g); }
  Result<platform::FileInfo> Lstat(const std::string& p) override { return real_.Lstat(p); }
  Status Mount(const std::string& a, const std::string& b, const std::string& c, unsigned long f,
               const std::string& d) override {
    return real_.Mount(a, b, c, f, d);
  }
  Result<platform::PtyPair> Openpty() override { return real_.Openpty(); }
  Status SetNS(int fd, int t) override { return real_.SetNS(fd, t); }
  Status Setuid(uint32_t u) override { return real_.Setuid(u); }
  Status Unmount(const std::string& t, int f) override { return real_.Unmount(t, f); }
  Status Unshare(int f) override { return real_.Unshare(f); }
  Result<commons::UniqueFd> Openat(int d, const std::string& p, int f, uint32_t m) override {
    return real_.Openat(d, p, f, m);
  }
  Result<platform::FileInfo> Fstatat(int d, const std::string& p, int f) override { return real_.Fstatat(d, p, f); }
  Status Fchownat(int d, const std::string& p, int64_t u, int64_t g, int f) override {
    return real_.Fchownat(d, p, u, g, f);
  }
  Status Mkdirat(int d, const std::string& p, uint32_t m) override { return real_.Mkdirat(d, p, m); }
  Status Mknodat(int d, const std::string& p, uint32_t m, uint64_t dev) override { return real_.Mknodat(d, p, m, dev); }
  Status Unlinkat(int d, const std::string& p, int f) override { return real_.Unlinkat(d, p, f); }

 private:
  platform::IPlatSyscall& real_;
  int calls_ = 0;
};

TEST(LogPipes, FailedCreationLeavesNoPipeOpen) {
  const int before = openFds();
  FailingFchown failing(platform::GetPlatSyscallModule());
  auto pipes = CreateLogPipes(1, 1, failing);
  ASSERT_FALSE(pipes);
  EXPECT_EQ(pipes.error().Message(), "Unable to set up logging: operation not permitted");
  EXPECT_EQ(openFds(), before);
}

// Pipes read into a capture appender; the test writes the lines itself.
class PipeLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = CreateLogPipes(::getuid(), ::getgid());
    ASSERT_TRUE(p);
    pipes = *p;
    reading = StartLogging(pipes, capture, telemetry);
  }
  void TearDown() override { (void)StopLogging(reading, -1); }

  // Writes the bytes on the level's pipe, ends its input and waits for the reader's report.
  void feed(const PipePair& pair, const ReadingPipe& rp, const std::string& bytes) {
    std::thread writer([&] {
      writeAll(pair.WriteFile->Fd(), bytes);
      ASSERT_TRUE(pair.WriteFile->Close());
    });
    auto report = rp.closeStatus->RecvFor(10s);
    writer.join();
    ASSERT_TRUE(report) << "reader did not end";
    EXPECT_TRUE(*report);
  }

  std::shared_ptr<CaptureAppender> capture = std::make_shared<CaptureAppender>();
  LogTelemetry telemetry;
  LogPipesCreated pipes;
  LogReading reading;
};

// A line of n bytes, "<n>:yyy...", so that the kept start shows whose line it is.
std::string lineOf(size_t n) {
  std::string s = std::to_string(n) + ":";
  s.append(n - s.size(), 'y');
  return s;
}

// What a line longer than the bound becomes: its first keep bytes and the count of the others.
std::string cutTo(const std::string& line, size_t keep, size_t cut) {
  return line.substr(0, keep) + " [" + std::to_string(cut) + " bytes of this line cut]";
}

TEST_F(PipeLinesTest, LineRules) {
  const std::string x65535(65535, 'x');
  const std::string l65536 = lineOf(65536), l65537 = lineOf(65537), l131072 = lineOf(131072),
                    l131073 = lineOf(131073), l300000 = lineOf(300000);
  // 100,000 three-byte characters: the bound falls inside one.
  std::string euros;
  for (int i = 0; i < 100000; ++i) euros += "\u20ac";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"plain lines", "hello\nworld\n", {"hello", "world"}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", {"a", "b"}},
      {"empty lines yield nothing", "\n\n\r\n", {}},
      {"last line without line feed", "one\nlast", {"one", "last"}},
      {"line one short of the bound", lineOf(65534) + "\nnext\n", {lineOf(65534), "next"}},
      {"longest whole line", x65535 + "\n", {x65535}},
      {"longest whole line before a carriage return", x65535 + "\r\nnext\n", {x65535, "next"}},
      // A longer line keeps its start, all it holds and the mark within the bound.
      {"one byte over the bound", l65536 + "\nnext\n", {cutTo(l65536, 65507, 29), "next"}},
      {"carriage return of a cut line is not counted", l65536 + "\r\nnext\n", {cutTo(l65536, 65507, 29), "next"}},
      {"two bytes over the bound", l65537 + "\nnext\n", {cutTo(l65537, 65507, 30), "next"}},
      {"twice the held bytes", l131072 + "\nnext\n", {cutTo(l131072, 65504, 65568), "next"}},
      {"one byte past twice the held bytes", l131073 + "\nnext\n", {cutTo(l131073, 65504, 65569), "next"}},
      {"far longer line", l300000 + "\nnext\n", {cutTo(l300000, 65503, 234497), "next"}},
      {"far longer line at the end of the input, cut between characters", euros, {cutTo(euros, 65502, 234498)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    capture->Clear();
    SetUp();
    feed(pipes.Info, reading.Info, c.bytes);
    std::vector<std::string> got;
    for (const auto& r : capture->Records()) {
      EXPECT_EQ(r.Severity, LogLevel::Info);
      EXPECT_TRUE(r.AppendNewLine);
      got.push_back(r.Message);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PipeLinesTest, TelemetryLinesOnTheErrorPipe) {
  std::vector<std::string> accepted;
  telemetry.enabled = [] { return true; };
  std::vector<std::string> sources;
  telemetry.from = {.FunctionZrn = "zrn:zanth:lumo:r:1:function:f:1", .System = false};
  telemetry.accept = [&](std::string_view ev, const TelemetrySource& from) -> Status {
    if (ev.find("bad") != std::string_view::npos) return Fail("JSON unmarshalling error");
    accepted.emplace_back(ev);
    sources.push_back(from.FunctionZrn + (from.System ? " system" : " user"));
    return Ok();
  };
  // The readers take the telemetry they start with.
  TearDown();
  SetUp();
  feed(pipes.Error, reading.Error,
       "x TelemetryEvent {\"ok\":1}\n"
       "TelemetryEvent {bad}\n"
       "ends with the marker TelemetryEvent {\n"
       "plain error\n");
  feed(pipes.Info, reading.Info, "TelemetryEvent {\"ok\":2}\n");
  EXPECT_EQ(accepted, std::vector<std::string>{"{\"ok\":1}"});
  // The function the pipes belong to comes with each line.
  EXPECT_EQ(sources, std::vector<std::string>{"zrn:zanth:lumo:r:1:function:f:1 user"});
  EXPECT_EQ(levelled(*capture), (std::multiset<std::string>{"ERROR error parsing Telemetry: JSON unmarshalling error",
                                                            "ERROR TelemetryEvent {bad}", "ERROR plain error",
                                                            "ERROR ends with the marker TelemetryEvent {",
                                                            "INFO TelemetryEvent {\"ok\":2}"}));

  // Disabled: the marker means nothing.
  TearDown();
  capture->Clear();
  telemetry.enabled = [] { return false; };
  SetUp();
  feed(pipes.Error, reading.Error, "TelemetryEvent {\"ok\":3}\n");
  EXPECT_EQ(levelled(*capture), (std::multiset<std::string>{"ERROR TelemetryEvent {\"ok\":3}"}));
}

// Whatever bytes a process writes, each line becomes one record of printable text: controls,
// DEL, C1, direction and invisible characters and invalid UTF-8 show as escapes (as every text
// of a record does), printable text of any script, quote marks and backslashes stay, on the
// standard output and the standard error alike. The bound of a line applies to what is shown.
TEST_F(PipeLinesTest, HostileBytesShowEscapedOnOneLine) {
  const std::string ff(65000, '\xff');
  std::string ffShown;
  for (int i = 0; i < 16376; ++i) ffShown += "\\xff";
  const std::string esc(20000, '\x1b');
  std::string escShown;
  for (int i = 0; i < 16376; ++i) escShown += "\\x1b";
  const struct {
    const char* name;
    std::string line;  // without its line feed
    std::string want;
  } cases[] = {
      {"a device's text with colours, a backspace, a carriage return, DEL, C1 and invisible characters",
       "A\x1b[31mRED\x08" "B\rC\x7f" "D\xc2\x9b" "E\xe2\x80\xae" "F\xe2\x80\xa8" "G\xe2\x80\x8bH",
       R"(A\x1b[31mRED\bB\rC\x7fD\u009bE\u202eF\u2028G\u200bH)"},
      {"a carriage return that would show a forged record",
       "innocent\r[2030-01-01T00:00:00Z][FATAL]-FORGED-fnline-cr",
       R"(innocent\r[2030-01-01T00:00:00Z][FATAL]-FORGED-fnline-cr)"},
      {"a tab and a vertical tab", "a\tb\vc", R"(a\tb\vc)"},
      {"invalid UTF-8 between valid characters", "ok\xc3(\xe2\x82 end", R"(ok\xc3(\xe2\x82 end)"},
      {"printable text of any script, quote marks and backslashes", "h\xc3\xa9llo \"w\\rld\" \xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac",
       "h\xc3\xa9llo \"w\\rld\" \xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac"},
      {"65,000 bytes 0xFF: the escapes fill the bound, the mark counts the bytes left out", ff,
       ffShown + " [48624 bytes of this line cut]"},
      {"a line within the reader's bound whose escapes are not", esc, escShown + " [3624 bytes of this line cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool toStderr : {false, true}) {
      TearDown();
      capture->Clear();
      SetUp();
      const PipePair& pair = toStderr ? pipes.Error : pipes.Info;
      feed(pair, toStderr ? reading.Error : reading.Info, c.line + "\nnext\n");
      const auto records = capture->Records();
      ASSERT_EQ(records.size(), 2u) << (toStderr ? "stderr" : "stdout");
      EXPECT_EQ(records[0].Message, c.want) << (toStderr ? "stderr" : "stdout");
      EXPECT_LE(records[0].Message.size(), kMaxLogLine);
      EXPECT_EQ(fg::testing::UnfitText(records[0].Message, kMaxLogLine), "");
      EXPECT_EQ(records[1].Message, "next");
    }
  }
}

// A system component's line is a record its own logging layer encoded: the tab between its
// message and its fields stays, anything else raw is escaped as in a function's line.
TEST_F(PipeLinesTest, ASystemComponentsLineKeepsTheTabBeforeItsFields) {
  telemetry.from = {.FunctionZrn = "zrn:zanth:lumo:r:1:function:sys:1", .System = true};
  TearDown();
  SetUp();
  feed(pipes.Info, reading.Info, "Started.\t{\"name\": \"a\\tb\"}\nraw\x1b[2J\n");
  EXPECT_EQ(levelled(*capture),
            (std::multiset<std::string>{"INFO Started.\t{\"name\": \"a\\tb\"}", "INFO raw\\x1b[2J"}));
}

// A line the telemetry agent refuses: the error that quotes it is one record, the line escaped
// and cut in it, and the line itself follows as an ordinary record.
TEST_F(PipeLinesTest, ATelemetryErrorQuotesTheLineEscapedOnOneRecord) {
  telemetry.enabled = [] { return true; };
  telemetry.accept = [](std::string_view ev, const TelemetrySource&) -> Status {
    auto parsed = telemetry::ParseTelemetryEvent(ev);
    if (!parsed) return Fail(parsed.error());
    return Ok();
  };
  TearDown();
  SetUp();
  const std::string longEvent = "TelemetryEvent {\"x\":\"" + std::string(60000, '\x1b') + "\x1b";
  feed(pipes.Error, reading.Error, "TelemetryEvent {\x1b[31m}\n" + longEvent + "\n");
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Message,
            R"(error parsing Telemetry: JSON unmarshalling error with {\x1b[31m}:\njson: unexpected character '\x1b' at offset 1\n)");
  EXPECT_EQ(records[1].Message, R"(TelemetryEvent {\x1b[31m})");
  // The long one: its start and its end, escaped, within a few KiB.
  EXPECT_TRUE(records[2].Message.starts_with(R"(error parsing Telemetry: JSON unmarshalling error with {"x":"\x1b\x1b)"))
      << records[2].Message.substr(0, 200);
  EXPECT_NE(records[2].Message.find(" bytes of the event cut] "), std::string::npos);
  EXPECT_LE(records[2].Message.size(), 4u * 1024 + 256);
  for (const auto& r : records) {
    EXPECT_EQ(r.Severity, LogLevel::Error);
    EXPECT_EQ(fg::testing::UnfitText(r.Message, kMaxLogLine), "");
  }
}

TEST_F(PipeLinesTest, StopLoggingDeliversWhatThePipeHoldsWhileSomeoneStillHoldsTheWriteEnd) {
  // A child of the function kept the write end: no end of input will come, yet the lines that
  // are already in the pipe are not lost.
  writeAll(pipes.Warn.WriteFile->Fd(), "kept 1\nkept 2\npartial");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopLogging(reading, 12345));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(levelled(*capture), (std::multiset<std::string>{"WARN kept 1", "WARN kept 2", "WARN partial"}));
  for (const PipePair* p : pipes.Pairs()) EXPECT_TRUE(p->ReadFile->Closed());
  // Only the write ends are left; closing the pipes again reports nothing.
  EXPECT_TRUE(pipes.Close().Empty());
  for (const PipePair* p : pipes.Pairs()) EXPECT_TRUE(p->WriteFile->Closed());
  EXPECT_TRUE(pipes.Close().Empty());
}

TEST_F(PipeLinesTest, StopLoggingOfAProcessThatNeverStarted) {
  for (int pid : {-1, 0}) {
    TearDown();
    SetUp();
    EXPECT_TRUE(StopLogging(reading, pid)) << pid;
    EXPECT_TRUE(pipes.Close().Empty());
  }
}

TEST_F(PipeLinesTest, ReadersEndWhenTheFailureHookClosesThePipes) {
  // Making the worker failed after the pipes were made: the hook closes every end, and every
  // reader ends with a report that nobody waits for.
  EXPECT_TRUE(pipes.Close().Empty());
  for (const ReadingPipe* p : {&reading.Trace, &reading.Debug, &reading.Info, &reading.Warn, &reading.Error,
                               &reading.Fatal}) {
    auto report = p->closeStatus->RecvFor(10s);
    ASSERT_TRUE(report);
    ASSERT_FALSE(*report);
    EXPECT_EQ(report->error().Message(), "Failed to scan logs: read from pipe: file is closed, pipe status: <nil>");
  }
}

// An appender whose Flush hangs until released, as one waiting on a log service that does not
// answer; it counts the flushes asked for without waiting.
class HangingFlushAppender final : public CaptureAppender {
 public:
  void Flush() override {
    std::unique_lock lk(mu_);
    ++flushes_;
    cv_.wait_for(lk, 10s, [&] { return released_; });
  }
  void RequestFlush() override {
    std::lock_guard lk(mu_);
    ++requested_;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitRequested(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return requested_ >= n; });
  }
  int Flushes() const {
    std::lock_guard lk(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int flushes_ = 0;
  int requested_ = 0;
  bool released_ = false;
};

// The pipes of every process are read by one thread: the end of one process's output only asks
// its appender for a flush, so a flush that waits on the cloud holds up no other process's lines
// (they reach their appender at once, well within 200 ms, not after the flush).
TEST(LogPipes, TheEndOfOneProcessesOutputHoldsUpNoOtherProcessesLines) {
  auto hanging = std::make_shared<HangingFlushAppender>();
  auto other = std::make_shared<CaptureAppender>();
  auto first = CreateLogPipes(::getuid(), ::getgid());
  auto second = CreateLogPipes(::getuid(), ::getgid());
  ASSERT_TRUE(first && second);
  auto firstReading = StartLogging(*first, hanging);
  auto secondReading = StartLogging(*second, other);

  writeAll(first->Info.WriteFile->Fd(), "last words\n");
  ASSERT_TRUE(CloseDaemonWriteCopy(firstReading));  // the first process is gone: its six pipes end
  ASSERT_TRUE(hanging->WaitRequested(6));
  writeAll(second->Info.WriteFile->Fd(), "still heard\n");
  EXPECT_TRUE(other->WaitFor("still heard", 5s)) << "the second process's line waited for the first's flush";
  EXPECT_EQ(hanging->Flushes(), 0);
  EXPECT_TRUE(hanging->Contains("last words"));

  hanging->Release();
  EXPECT_TRUE(StopLogging(firstReading, -1));
  EXPECT_TRUE(StopLogging(secondReading, -1));
  EXPECT_TRUE(first->Close().Empty());
  EXPECT_TRUE(second->Close().Empty());
}

TEST(Nearlog, OneAppenderPerLogGroupAndFailuresAreNotCached) {
  int made = 0;
  bool fail = true;
  Nearlog cache([&](const group::model::GroupConfig&, const std::string& name,
                    const std::string& type) -> Result<std::shared_ptr<logging::LogAppender>> {
    ++made;
    if (fail) return Fail("Error occured while generating TLS config: no key");
    EXPECT_EQ(type, "Lumo");
    (void)name;
    return std::shared_ptr<logging::LogAppender>(std::make_shared<CaptureAppender>());
  });
  group::model::GroupConfig group;
  auto first = cache.GetLogAppender(group, "G", "Lumo");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Error occured while generating TLS config: no key");
  fail = false;
  auto a = cache.GetLogAppender(group, "G", "Lumo");
  auto b = cache.GetLogAppender(group, "G", "Lumo");
  auto c = cache.GetLogAppender(group, "H", "Lumo");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(made, 3);
}

}  // namespace
}  // namespace fg::worker
