// Hostile local callers against the real daemon. An unprivileged process (nobody) holds thousands
// of silent connections on the IPC socket, reconnecting each one the daemon drops, while the
// daemon runs in a pids cgroup capped at 1,500 tasks and with 1,024 descriptors; meanwhile a
// function with a token sends broken, huge and cut frames and is killed mid-write. The daemon
// stays up, keeps its threads and memory bounded, and still serves functions over both the HTTP
// API and the socket.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "ipcwire/stream.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "support/http_exchange.h"
#include "support/ports.h"
#include "commons/uuid.h"

namespace fg::e2e {
namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;

constexpr const char* kPidsRoot = "/sys/fs/cgroup/pids";

// A cgroup of the v1 pids hierarchy, removed with whatever still runs in it.
class PidsCgroup {
 public:
  static std::string Unavailable() {
    if (::geteuid() != 0) return "a pids cgroup needs root";
    if (!std::filesystem::exists(std::string(kPidsRoot) + "/cgroup.procs")) return "no cgroup v1 pids hierarchy";
    return "";
  }

  explicit PidsCgroup(int max) : path_(std::string(kPidsRoot) + "/fg-e2e-hostile-" + std::to_string(::getpid())) {
    std::filesystem::create_directory(path_);
    WriteFile(path_ + "/pids.max", std::to_string(max));
  }
  ~PidsCgroup() {
    for (int i = 0; i < 1000; ++i) {
      std::istringstream procs(ReadFile(path_ + "/cgroup.procs"));
      bool any = false;
      for (pid_t pid; procs >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any && ::rmdir(path_.c_str()) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool Holds(pid_t pid) const { return write(path_, pid); }
  static bool Release(pid_t pid) { return write(kPidsRoot, pid); }
  std::string Max() const { return ReadFile(path_ + "/pids.max"); }

 private:
  static bool write(const std::string& dir, pid_t pid) {
    std::ofstream out(dir + "/cgroup.procs");
    out << pid << std::flush;
    return out.good();
  }
  std::string path_;
};

// A field of /proc/<pid>/status as a number ("Threads", "VmRSS" in KiB); -1 when absent.
long statusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

int dialUnix(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  return fg::testing::DialUnix(path, timeout).Release();
}

// The 16 token bytes behind a function's "Basic <base64 of the token's text>".
ipcwire::StartConnRequest startFrame(const std::string& authorization) {
  ipcwire::StartConnRequest s;
  auto text = commons::Base64Decode(authorization.substr(authorization.find(' ') + 1));
  if (!text) return s;
  if (auto bytes = commons::UUIDToBytes(*text)) std::copy(bytes->begin(), bytes->end(), s.Token.begin());
  return s;
}

// A socket connection after its start frame; the start reply's code in *code (0: none came).
int openIpc(const std::string& path, const std::string& authorization, int* code = nullptr) {
  if (code) *code = 0;
  const int fd = dialUnix(path);
  if (fd < 0) return -1;
  if (!ipcwire::WriteStartRequest(fd, startFrame(authorization))) {
    ::close(fd);
    return -1;
  }
  auto reply = ipcwire::ReadStartResponse(fd);
  if (reply && code) *code = reply->ResponseCode;
  if (!reply || reply->ResponseCode != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the flooding process shares with the test.
struct FloodCounters {
  std::atomic<uint64_t> connects{0};  // connections made, in all
  std::atomic<uint64_t> open{0};      // held at this moment
  std::atomic<uint64_t> dropped{0};   // closed by the daemon
};

// A forked child that becomes nobody and holds `count` silent connections to the socket,
// opening a new one for each the daemon closes, until it is killed.
class Flood {
 public:
  Flood(const std::string& socket, int count) : fds_(static_cast<size_t>(count), pollfd{-1, POLLIN, 0}) {
    void* mem = ::mmap(nullptr, sizeof(FloodCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    counters_ = new (mem) FloodCounters();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    pid_ = ::fork();
    if (pid_ == 0) run(a);  // never returns
  }
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const FloodCounters& Counters() const { return *counters_; }

 private:
  // Only system calls from here on: the fork copied a process that may have threads.
  [[noreturn]] void run(const sockaddr_un& addr) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlim_t want = static_cast<rlim_t>(fds_.size() + 64);
    rlimit lim{want, want};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    timeval tv{0, 200'000};
    for (;;) {
      for (auto& p : fds_) {
        if (p.fd >= 0) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          break;
        }
        p.fd = fd;
        counters_->connects.fetch_add(1);
        counters_->open.fetch_add(1);
      }
      if (::poll(fds_.data(), fds_.size(), 20) <= 0) continue;
      for (auto& p : fds_) {
        if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          ::close(p.fd);
          p.fd = -1;
          p.revents = 0;
          counters_->open.fetch_sub(1);
          counters_->dropped.fetch_add(1);
        }
      }
    }
  }

  std::vector<pollfd> fds_;
  FloodCounters* counters_ = nullptr;
  pid_t pid_ = -1;
};

class HostileCallersE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr() << "\n--- runtime.log (tail):\n";
      const std::string log = ReadFile(inst.RuntimeLog());
      std::cout << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
      // The refusals and errors among everything else.
      std::istringstream lines(log);
      std::cout << "--- refusals and errors:\n";
      int shown = 0;
      for (std::string line; std::getline(lines, line) && shown < 100;) {
        if (line.find("Refused") != std::string::npos || line.find("[ERROR]") != std::string::npos) {
          std::cout << line << "\n";
          ++shown;
        }
      }
    }
  }

  std::string socketFile() const { return inst.write + "/socket/ferngate_ipc.sock"; }

  // An invocation of the echo function over the HTTP API, answered.
  void expectEchoOverHttp(const std::string& authorization, const std::string& payload) {
    FunctionClient client(inst.port, authorization, FunctionZrn("caller"));
    auto posted = client.Invoke(FunctionZrn("echo"), "RequestResponse", payload);
    ASSERT_EQ(posted.status, 200) << posted.error << posted.body;
    auto result = client.GetResult(FunctionZrn("echo"), posted.Header("x-zth-invocationid").value_or(""), 60s);
    EXPECT_EQ(result.status, 200) << result.error;
    EXPECT_EQ(result.body, "echo:" + payload);
  }

  // The same over the IPC socket, with the caller's token. slotFreed: the caller has just closed
  // connections of its own, which the daemon may not yet have seen go (it answers 503 till then).
  void expectEchoOverSocket(const std::string& authorization, const std::string& payload, bool slotFreed = false) {
    int code = 0;
    int fd = openIpc(socketFile(), authorization, &code);
    if (slotFreed) {
      WaitFor([&] { return code != 503 || (fd = openIpc(socketFile(), authorization, &code)) >= 0; }, 10s);
    }
    ASSERT_GE(fd, 0) << "start reply " << code;
    IpcMsg post;
    post.FunctionName = FunctionZrn("echo");
    post.InvocationType = "RequestResponse";
    post.Payload = payload;
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 1, post).has_value());
    auto posted = ipcwire::ReadResponse(fd);
    ASSERT_TRUE(posted.has_value()) << posted.error().Message();
    ASSERT_EQ(posted->Header.ResponseCode, 200);
    auto postedMsg = ipcwire::UnmarshalIpcMsg(posted->Body);
    ASSERT_TRUE(postedMsg.has_value());

    IpcMsg get;
    get.FunctionName = FunctionZrn("echo");
    get.InvocationId = postedMsg->InvocationId;
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkResult, 2, get).has_value());
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto result = ipcwire::ReadResponse(fd);
    ::close(fd);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->Header.ResponseCode, 200);
    auto msg = ipcwire::UnmarshalIpcMsg(result->Body);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->GetPayload(), "echo:" + payload);
  }

  // Declared first, so it goes last: after the daemon and the installation's processes.
  std::unique_ptr<PidsCgroup> cgroup;
  Installation inst;
  Daemon daemon;
};

TEST_F(HostileCallersE2E, SilentConnectionFloodAndBrokenFramesLeaveTheDaemonServing) {
  if (auto why = PidsCgroup::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  inst.Group({
      {.name = "caller", .program = kProbe, .args = {"idle", inst.results, "--init"}, .pinned = true,
       .initTimeoutMs = 10000},
      {.name = "echo", .program = kProbe, .args = {"echo", inst.results}, .pinned = false},
  });

  // The daemon starts inside the cgroup, so its functions are counted there too.
  cgroup = std::make_unique<PidsCgroup>(1500);
  ASSERT_TRUE(cgroup->Holds(::getpid()));
  const bool launched = daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff);
  ASSERT_TRUE(PidsCgroup::Release(::getpid()));
  ASSERT_TRUE(launched);
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  // A daemon under the common default descriptor limit, which the flood alone would exceed.
  rlimit nofile{1024, 1024};
  ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, &nofile, nullptr), 0);

  auto caller = inst.WaitForProbe("caller");
  ASSERT_TRUE(caller) << "the pinned function did not start";
  expectEchoOverSocket(caller->authorization, "before");
  const std::string firstLogLine = ReadFile(inst.RuntimeLog()).substr(0, ReadFile(inst.RuntimeLog()).find('\n'));
  ASSERT_FALSE(firstLogLine.empty());
  const long threadsBefore = statusField(daemon.Pid(), "Threads");
  const long rssBefore = statusField(daemon.Pid(), "VmRSS");
  ASSERT_GT(threadsBefore, 0);

  Flood flood(socketFile(), 3000);
  ASSERT_TRUE(WaitFor([&] { return flood.Counters().connects.load() >= 3000; }, 60s))
      << "the flood made " << flood.Counters().connects.load() << " connections";
  ASSERT_TRUE(WaitFor([&] { return flood.Counters().open.load() >= 2000; }, 30s));

  // Under the flood: the daemon runs, serves both APIs and starts the on-demand function.
  EXPECT_FALSE(daemon.Exited()) << daemon.Stderr();
  expectEchoOverHttp(caller->authorization, "through the flood");
  expectEchoOverSocket(caller->authorization, "beside the flood");
  EXPECT_LT(statusField(daemon.Pid(), "Threads"), threadsBefore + 64);

  // A function with a token, misbehaving.
  std::mt19937 random(7);
  for (int i = 0; i < 50; ++i) {
    const int fd = dialUnix(socketFile());
    if (fd < 0) continue;
    std::string noise(20 + i, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    (void)commons::WriteAll(fd, noise);
    ::close(fd);
  }
  auto header = [](uint64_t size) {
    return ipcwire::RequestHeader{RequestMethodType::PostWorkItem, 1, size}.Marshal().value();
  };
  // A cut frame, and writers killed in the middle of a large one.
  if (const int fd = openIpc(socketFile(), caller->authorization); fd >= 0) {
    (void)commons::WriteAll(fd, header(1000) + "only this");
    ::close(fd);
  }
  for (int i = 0; i < 3; ++i) {
    int midway[2];
    ASSERT_EQ(::pipe2(midway, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      const int fd = openIpc(socketFile(), caller->authorization);
      if (fd >= 0 && commons::WriteAll(fd, header(64 << 20))) {
        const std::string chunk(1 << 20, 'w');
        for (int mib = 0;; ++mib) {
          if (!commons::WriteAll(fd, chunk)) break;
          if (mib == 4) (void)!::write(midway[1], "m", 1);
        }
      }
      ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    ::close(midway[1]);
    char m = 0;
    EXPECT_EQ(::read(midway[0], &m, 1), 1) << "the writer did not get into its frame";
    ::close(midway[0]);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  // Headers that announce the largest body, followed by nothing: each connection the token may
  // hold (a few) stays open, waiting; the rest are refused.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const int fd = openIpc(socketFile(), caller->authorization);
    if (fd < 0) continue;
    ASSERT_TRUE(commons::WriteAll(fd, header(ipcwire::kMaxMessageSize)).has_value());
    held.push_back(fd);
  }
  EXPECT_FALSE(held.empty());
  EXPECT_LT(held.size(), 8u);

  EXPECT_FALSE(daemon.Exited()) << daemon.Stderr();
  EXPECT_LT(statusField(daemon.Pid(), "Threads"), threadsBefore + 64);
  // Announced bodies cost memory only as their bytes come.
  EXPECT_LT(statusField(daemon.Pid(), "VmRSS"), rssBefore + 128 * 1024);
  expectEchoOverHttp(caller->authorization, "after the noise");
  for (int fd : held) ::close(fd);
  expectEchoOverSocket(caller->authorization, "after the noise", true);

  flood.Stop();
  std::cout << "flood: " << flood.Counters().connects.load() << " connections, " << flood.Counters().dropped.load()
            << " dropped by the daemon; daemon threads " << statusField(daemon.Pid(), "Threads") << " (before "
            << threadsBefore << ")" << std::endl;
  EXPECT_GE(flood.Counters().dropped.load(), 1000u);
  // The refusals were counted and their lines held back: the log's history is still there.
  // The daemon's log writer may still hold the last lines for a moment.
  std::string log;
  WaitFor(
      [&] {
        log = ReadFile(inst.RuntimeLog());
        return log.find("Refused socket connection.") != std::string::npos &&
               log.find("\"suppressed\"") != std::string::npos;
      },
      10s);
  EXPECT_NE(log.find("Refused socket connection."), std::string::npos);
  EXPECT_NE(log.find("\"suppressed\""), std::string::npos);
  EXPECT_TRUE(log.starts_with(firstLogLine)) << "the log's first lines were rotated away";

  daemon.Terminate();
  auto status = daemon.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.Stderr();
}

// Names a caller sends are held to their bound where they are read. A function name of 120 MiB
// over the socket is answered in a few hundred bytes, and meanwhile the daemon holds no more than
// the socket's budget and one copy of it. Invocations refused for their names over HTTP, which a
// caller repeats at will, are said a few times, so the log keeps its earlier records.
TEST_F(HostileCallersE2E, NamesBeyondTheirBoundAreRefusedShortAndQuietly) {
  inst.Group({
      {.name = "caller", .program = kProbe, .args = {"idle", inst.results, "--init"}, .pinned = true,
       .initTimeoutMs = 10000},
      {.name = "echo", .program = kProbe, .args = {"echo", inst.results}, .pinned = false},
  });
  ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  auto caller = inst.WaitForProbe("caller");
  ASSERT_TRUE(caller) << "the pinned function did not start";
  std::string firstLogLine;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(inst.RuntimeLog());
        firstLogLine = log.substr(0, log.find('\n'));
        return !firstLogLine.empty();
      },
      10s));
  const long rssBefore = statusField(daemon.Pid(), "VmRSS");
  ASSERT_GT(rssBefore, 0);

  const int fd = openIpc(socketFile(), caller->authorization);
  ASSERT_GE(fd, 0);
  {
    IpcMsg post;
    post.FunctionName = "\x1b[2J" + std::string(size_t{120} << 20, 'n');
    post.InvocationType = "RequestResponse";
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 1, post).has_value());
  }
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto answer = ipcwire::ReadResponse(fd);
  ::close(fd);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->Header.ResponseCode, 400);
  EXPECT_LT(answer->Body.size(), 4096u);
  auto refusal = ipcwire::UnmarshalIpcMsg(answer->Body);
  ASSERT_TRUE(refusal.has_value());
  const std::string text(refusal->GetPayload().substr(0, 4096));
  EXPECT_NE(text.find("a function name of 125829124 bytes is larger than the bound of 1024 bytes: \\x1b[2Jnnn"),
            std::string::npos)
      << text;
  // In kB: the body the socket took (within its 256 MiB) and the one copy decoding makes.
  const long peak = statusField(daemon.Pid(), "VmHWM");
  EXPECT_LT(peak - rssBefore, (256L + 120 + 32) * 1024) << "peak " << peak << " kB, before " << rssBefore << " kB";

  // Refused invocations with 3,000-byte names, for up to 20 s.
  FunctionClient client(inst.port, caller->authorization, FunctionZrn("caller"));
  const std::string name(3000, 'f');
  std::map<int, int> statuses;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 2500 && std::chrono::steady_clock::now() < until; ++i) {
    ++statuses[client.Invoke(name, "Event", "x").status];
  }
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_GT(statuses[400], 0);
  // A served invocation after them: its lines come after theirs.
  expectEchoOverHttp(caller->authorization, "after the refusals");
  std::string log;
  EXPECT_TRUE(WaitFor(
      [&] {
        log = ReadFile(inst.RuntimeLog());
        return log.find("\"" + FunctionZrn("echo") + "\"") != std::string::npos;
      },
      10s));
  EXPECT_TRUE(log.starts_with(firstLogLine)) << "the log's first lines were rotated away";
  std::istringstream lines(log);
  int naming = 0;
  for (std::string line; std::getline(lines, line);) naming += line.find(std::string(200, 'f')) != std::string::npos;
  EXPECT_LE(naming, 20);

  daemon.Terminate();
  auto status = daemon.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.Stderr();
}

// An initialization result is small by nature. One function sends results of 8 and 64 MiB over
// the socket and announces ones of 1 MiB over HTTP, with its own token: each is refused short
// (413) without the daemon reading it into memory or parsing it, while another function's small
// invocations go on being answered; the daemon's peak grows by a few MiB, not by the bodies.
TEST_F(HostileCallersE2E, LargeInitializationResultsAreRefusedUnreadWhileOtherCallersAreServed) {
  inst.Group({
      {.name = "caller", .program = kProbe, .args = {"idle", inst.results, "--init"}, .pinned = true,
       .initTimeoutMs = 10000},
      {.name = "starter", .program = kProbe, .args = {"idle", inst.results, "--init"}, .pinned = true,
       .initTimeoutMs = 10000},
      {.name = "echo", .program = kProbe, .args = {"echo", inst.results}, .pinned = false},
  });
  ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  auto caller = inst.WaitForProbe("caller");
  auto starter = inst.WaitForProbe("starter");
  ASSERT_TRUE(caller && starter) << "a pinned function did not start";
  expectEchoOverHttp(caller->authorization, "before");
  const long rssBefore = statusField(daemon.Pid(), "VmRSS");
  ASSERT_GT(rssBefore, 0);

  std::atomic<bool> done{false};
  std::vector<std::string> refusals;  // what each large result was answered, in order
  std::jthread sender([&] {
    const int fd = openIpc(socketFile(), starter->authorization);
    if (fd >= 0) {
      timeval tv{120, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (const size_t mib : {8, 64}) {
        IpcMsg put;
        put.FunctionName = FunctionZrn("starter");
        std::string body = R"({"Success":false,"x":[)";
        body.reserve((mib << 20) + 64);
        while (body.size() < (mib << 20)) body += "0,";
        body += "0]}";
        put.Payload = std::move(body);
        std::string said = fmt::format("{} MiB over the socket: ", mib);
        if (!ipcwire::WriteRequest(fd, RequestMethodType::PutInitializationResult, 1, put)) {
          refusals.push_back(said + "not sent");
          continue;
        }
        auto answer = ipcwire::ReadResponse(fd);
        if (!answer) {
          refusals.push_back(said + answer.error().Message());
          continue;
        }
        auto msg = ipcwire::UnmarshalIpcMsg(answer->Body);
        refusals.push_back(said + std::to_string(answer->Header.ResponseCode) + " " +
                           std::string(msg ? msg->GetPayload().substr(0, 200) : "<unreadable>"));
      }
      ::close(fd);
    }
    // Over HTTP the header is enough: the body is never asked for.
    for (int i = 0; i < 20; ++i) {
      const std::string request = fmt::format(
          "PUT {}{}/initialized HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n"
          R"({{"Success":false,"x":[0,0,0)",
          kFunctionsPath, FunctionZrn("starter"), starter->authorization, 1 << 20);
      auto reply = fg::testing::HttpExchange(inst.port, request, 30s);
      refusals.push_back(fmt::format("1 MiB over HTTP: {} {}", reply.status, reply.body.substr(0, 200)));
    }
    done = true;
  });
  int served = 0;
  while (!done) {
    expectEchoOverHttp(caller->authorization, "beside " + std::to_string(served));
    ++served;
    if (HasFatalFailure()) break;
  }
  sender.join();
  EXPECT_GT(served, 1);
  ASSERT_EQ(refusals.size(), 22u);
  for (const auto& r : refusals) {
    if (r.find("over the socket") != std::string::npos) {
      EXPECT_NE(r.find(": 413 Invalid request error: an initialization result of "), std::string::npos) << r;
    } else {
      EXPECT_NE(r.find(": 413 request body too large"), std::string::npos) << r;
    }
  }
  expectEchoOverSocket(caller->authorization, "after");
  // In kB. An instrumented daemon's allocator keeps freed blocks aside, so there the peak says
  // nothing of what was held.
  const long peak = statusField(daemon.Pid(), "VmHWM");
  std::cout << "daemon: " << rssBefore << " kB before, peak " << peak << " kB" << std::endl;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - rssBefore, 16 * 1024) << "peak " << peak << " kB, before " << rssBefore << " kB";
#endif
  EXPECT_FALSE(daemon.Exited()) << daemon.Stderr();
}

}  // namespace
}  // namespace fg::e2e
