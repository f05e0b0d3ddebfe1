#include "clonebinary/clonebinary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace fg::clonebinary;

namespace {

constexpr const char* kProbe = FG_CLONE_PROBE;

// The probe's report: every "key=value" line in order, and the raw lines.
struct Report {
  std::vector<std::string> lines;
  std::vector<std::string> starts;  // "pid=... exe=..." of each start line
  std::vector<std::string> clones;  // same for each "cloned" line
  std::map<std::string, std::string> values;
};

Report parse(const std::string& out) {
  Report r;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    r.lines.push_back(line);
    if (line.rfind("start ", 0) == 0) r.starts.push_back(line.substr(6));
    else if (line.rfind("cloned ", 0) == 0) r.clones.push_back(line.substr(7));
    else if (auto eq = line.find('='); eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// A running probe: its stdin (closed to let it end) and stdout.
class Probe {
 public:
  // onFd200: a descriptor the probe finds open on the part's descriptor, if any.
  Probe(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
        int onFd200 = -1) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    if (onFd200 >= 0) posix_spawn_file_actions_adddup2(&fa, onFd200, kSplitPartFd);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn: " + std::string(strerror(rc)));
    }
  }
  ~Probe() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

  // Reads until the line "ready" (or the end of output) arrives; bounded by a generous deadline.
  std::string ReadUntilReady() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (output_.find("ready\n") != std::string::npos) return output_;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return output_;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return output_;
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes stdin and waits for the exit status.
  int Finish() {
    close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

std::string readLink(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(path.c_str(), buf, PATH_MAX);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string pidField(pid_t pid, const std::string& exe) { return fmt::format("pid={} exe={}", pid, exe); }

// A memory-file copy of the probe with the given name and seals, made without the package.
int probeCopy(const std::string& name, int seals) {
  int fd = static_cast<int>(syscall(SYS_memfd_create, name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return -1;
  std::ifstream in(kProbe, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  fchmod(fd, 0777);
  if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

std::vector<std::string> probeEnv() { return {"FG_PROBE_VALUE=a b=c ü", "PATH=/usr/bin:/bin"}; }

using fg::testing::TempDir;

}  // namespace

TEST(SelfClone, StartedFromDiskReexecutesOnceIntoSealedCopy) {
  const std::vector<std::string> args{kProbe, "two words", "", "--flag=ü"};
  Probe p(kProbe, args, probeEnv());
  Report r = parse(p.ReadUntilReady());
  ASSERT_EQ(r.lines.back(), "ready") << ::testing::PrintToString(r.lines);

  // Looked at from outside while it runs.
  EXPECT_EQ(readLink(fmt::format("/proc/{}/exe", p.Pid())), ExpectedLinkText());
  EXPECT_EQ(ExpectedLinkText(), "/memfd:fgc_cloned:/proc/self/exe (deleted)");

  // One start from disk, one from the copy, same pid throughout.
  ASSERT_EQ(r.starts.size(), 2u);
  EXPECT_EQ(r.starts[0], pidField(p.Pid(), fs::canonical(kProbe).string()));
  EXPECT_EQ(r.starts[1], pidField(p.Pid(), ExpectedLinkText()));
  ASSERT_EQ(r.clones.size(), 1u);
  EXPECT_EQ(r.clones[0], pidField(p.Pid(), ExpectedLinkText()));

  // Arguments (program name included) and environment survive.
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(r.values["arg" + std::to_string(i)], args[i]);
  EXPECT_EQ(r.values.count("arg4"), 0u);
  EXPECT_EQ(r.values["env"], "a b=c ü");

  // The running program cannot be changed.
  EXPECT_TRUE(r.values["openwrite"] != "ok" || r.values["write"] != "ok") << r.values["openwrite"];
  EXPECT_NE(r.values["truncate"], "ok");
  EXPECT_EQ(r.values["mode"], "777");

  EXPECT_EQ(p.Finish(), 0);
}

TEST(SelfClone, ReexecutionFromTheCopyDoesNotCloneAgain) {
  Probe p(kProbe, {kProbe, "reexec", "tail"}, probeEnv());
  Report r = parse(p.ReadUntilReady());
  ASSERT_EQ(r.lines.back(), "ready") << ::testing::PrintToString(r.lines);
  // Disk start, the clone's start, the re-executed start; no fourth.
  ASSERT_EQ(r.starts.size(), 3u) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(r.starts[2], pidField(p.Pid(), ExpectedLinkText()));
  ASSERT_EQ(r.clones.size(), 2u);
  EXPECT_EQ(r.clones[1], pidField(p.Pid(), ExpectedLinkText()));
  EXPECT_EQ(r.values["arg1"], "tail");
  EXPECT_EQ(r.values["env"], "a b=c ü");
  EXPECT_EQ(p.Finish(), 0);
}

TEST(SelfClone, StartedFromAMemoryFileClonesOnlyWhenItIsNotTheSealedCopy) {
  struct Case {
    const char* what;
    std::string name;
    int seals;
    size_t starts;
  } cases[] = {
      {"the sealed copy itself", CloneName(), kSealSet, 1},
      {"another name", "something-else", kSealSet, 2},
      {"write seal only", CloneName(), 8, 2},
      {"unsealed", CloneName(), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = probeCopy(c.name, c.seals);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string path = fmt::format("/proc/{}/fd/{}", getpid(), fd);
    Probe p(path, {"probe", "x"}, probeEnv());
    Report r = parse(p.ReadUntilReady());
    close(fd);
    ASSERT_EQ(r.lines.back(), "ready") << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.starts.size(), c.starts) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.clones.back(), pidField(p.Pid(), ExpectedLinkText()));
    EXPECT_EQ(r.values["arg1"], "x");
    EXPECT_EQ(p.Finish(), 0);
  }
}

TEST(CloneBinary, CopyIsExecutableAndRefusesEveryChange) {
  TempDir dir;
  std::string src = dir.path() + "/bin";
  std::ofstream(src) << "#!/bin/sh\necho hi\n";
  auto fd = cloneBinary(src);
  ASSERT_TRUE(fd) << fd.error().Message();

  struct stat st {};
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(fcntl(*fd, F_GET_SEALS), kSealSet);
  EXPECT_EQ(readLink(fileToProcFdPath(*fd)), "/memfd:" + CloneName() + " (deleted)");

  std::string content(64, '\0');
  ssize_t n = pread(*fd, content.data(), content.size(), 0);
  ASSERT_GE(n, 0);
  content.resize(static_cast<size_t>(n));
  EXPECT_EQ(content, "#!/bin/sh\necho hi\n");

  errno = 0;
  EXPECT_LT(pwrite(*fd, "x", 1, 0), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(ftruncate(*fd, 1), 0);  // shrink
  EXPECT_NE(ftruncate(*fd, 1 << 20), 0);  // grow
  EXPECT_NE(fallocate(*fd, 0, 0, 1 << 20), 0);
  EXPECT_NE(fcntl(*fd, F_ADD_SEALS, 0x10), 0);  // no further seals
  // Reopening through /proc gives no way around the seals either.
  int w = open(fileToProcFdPath(*fd).c_str(), O_WRONLY | O_CLOEXEC);
  if (w >= 0) {
    EXPECT_LT(write(w, "x", 1), 0);
    close(w);
  }
  close(*fd);
}

TEST(CloneBinary, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = dir.path() + "/missing";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "open clone-from binary: open " + missing + ": No such file or directory"},
      {dir.path(), "clone-from binary (" + dir.path() + ") is not a regular file!"},
      {fifo, "clone-from binary (" + fifo + ") is not a regular file!"},
      {"/dev/null", "clone-from binary (/dev/null) is not a regular file!"},
  };
  for (const auto& c : cases) {
    auto fd = cloneBinary(c.path);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().Message(), c.message);
  }
}

TEST(MemfdCreate, FallsBackWhenTheKernelRefusesTheExecFlag) {
  std::vector<unsigned> seen;
  SetMemfdCreateHook([&](const char* name, unsigned flags) {
    seen.push_back(flags);
    if (flags & 0x10U) {
      errno = EINVAL;
      return -1;
    }
    return static_cast<int>(syscall(SYS_memfd_create, name, flags));
  });
  auto fd = memfdCreate("probe");
  SetMemfdCreateHook(nullptr);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(seen, (std::vector<unsigned>{0x13U, 0x3U}));
  EXPECT_TRUE(memfdSeal(*fd));
  EXPECT_EQ(fcntl(*fd, F_GET_SEALS), kSealSet);
  close(*fd);
}

// The kernel refuses the write seal (EBUSY) while something still holds the file's pages for
// writing; a writable shared mapping does so on purpose. The seal waits for it to go, and gives
// up with the error when it stays.
TEST(MemfdSeal, WaitsForPagesHeldForWritingAndGivesUpIfTheyStay) {
  for (const bool released : {true, false}) {
    auto fd = memfdCreate("probe");
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_EQ(ftruncate(*fd, 4096), 0);
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::thread unmap;
    if (released) unmap = std::thread([map] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      munmap(map, 4096);
    });
    auto sealed = memfdSeal(*fd);
    if (released) {
      unmap.join();
      EXPECT_TRUE(sealed) << sealed.error().Message();
      EXPECT_EQ(fcntl(*fd, F_GET_SEALS), kSealSet);
    } else {
      munmap(map, 4096);
      ASSERT_FALSE(sealed);
      EXPECT_NE(sealed.error().Message().find("memfd sealing"), std::string::npos) << sealed.error().Message();
    }
    close(*fd);
  }
}

TEST(MemfdCreate, OtherFailuresAreReportedWithTheName) {
  int calls = 0;
  SetMemfdCreateHook([&](const char*, unsigned) {
    ++calls;
    errno = EMFILE;
    return -1;
  });
  auto direct = memfdCreate("n");
  auto viaClone = cloneBinary("/proc/self/exe");
  SetMemfdCreateHook(nullptr);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "memfd_create n: Too many open files");
  EXPECT_EQ(direct.error().Errno(), EMFILE);
  ASSERT_FALSE(viaClone);
  EXPECT_EQ(viaClone.error().Message(),
            "create clone-to binary: memfd_create fgc_cloned:/proc/self/exe: Too many open files");
  EXPECT_EQ(calls, 2);  // no fallback for anything but EINVAL
}

// The kernel copies the program when it can; where it refuses (here: a copy opened for
// appending, which sendfile never writes to) the copy goes through a buffer and is just as whole.
TEST(CloneBinary, CopiesThroughABufferWhenTheKernelRefusesToCopy) {
  TempDir dir;
  const std::string copy = dir.path() + "/copy";
  SetMemfdCreateHook([&](const char*, unsigned) { return open(copy.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600); });
  auto fd = cloneBinary("/proc/self/exe");
  SetMemfdCreateHook(nullptr);
  // A file on disk takes no seals: the copy is made, then the sealing fails.
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Message().starts_with("seal binary copy: ")) << fd.error().Message();
  std::ifstream a("/proc/self/exe", std::ios::binary), b(copy, std::ios::binary);
  const std::string self((std::istreambuf_iterator<char>(a)), {}), copied((std::istreambuf_iterator<char>(b)), {});
  EXPECT_GT(self.size(), 64u * 1024);
  EXPECT_TRUE(self == copied) << self.size() << " bytes vs " << copied.size();
}

TEST(IsSelfCloned, FalseForAProgramRunFromDisk) {
  auto r = isSelfCloned();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
}

TEST(FileToProcFdPath, NamesTheDescriptorAndMakesItBlocking) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(fileToProcFdPath(p[0]), fmt::format("/proc/self/fd/{}", p[0]));
  EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
  close(p[0]);
  close(p[1]);
}

// The flags of a descriptor of a process, as its fdinfo shows them (octal).
unsigned fdFlags(pid_t pid, int fd) {
  std::ifstream in(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 0;
}

// The probe splits 64 KiB of its own bytes off its copy: the part's file holds them and the copy
// does not, in memory or to read; an init-like re-execution gets no part and a restart-like one
// (ReExec) gets the same file again.
TEST(SplitPart, TheCopyLeavesThePartToAFileHandedOverOnlyToTheProcessItWasMadeFor) {
  struct Case {
    const char* what;
    std::string first;
    std::string partfd;
    std::string partfile;
  } cases[] = {
      {"started from disk", "x", std::to_string(kSplitPartFd), "bytes"},
      {"re-executed as an init", "reexec", "-1", "none"},
      {"re-executed as a restart", "handover", std::to_string(kSplitPartFd), "bytes"},
  };
  auto env = probeEnv();
  env.push_back("FG_PROBE_SPLIT=1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Probe p(kProbe, {kProbe, c.first}, env);
    Report r = parse(p.ReadUntilReady());
    ASSERT_EQ(r.lines.back(), "ready") << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.values["partfd"], c.partfd);
    EXPECT_EQ(r.values["partfile"], c.partfile);
    EXPECT_EQ(r.values["partimage"], "zeros");
    // All 16 pages, less what rounds the copy's last page up.
    EXPECT_GT(std::stol(r.values["copyunheld"]), 60 * 1024);
    EXPECT_EQ(readLink(fmt::format("/proc/{}/exe", p.Pid())), ExpectedLinkText());
    if (c.partfd != "-1") {
      EXPECT_EQ(readLink(fmt::format("/proc/{}/fd/{}", p.Pid(), kSplitPartFd)), "/memfd:fg_probe_part (deleted)");
      // Nothing the process starts inherits it.
      EXPECT_NE(fdFlags(p.Pid(), kSplitPartFd) & O_CLOEXEC, 0u);
      EXPECT_EQ(fcntl(kSplitPartFd, F_GETFD), -1);
    }
    EXPECT_EQ(p.Finish(), 0);
  }
}

// Something already on the part's descriptor is left alone, and the copy stays whole.
TEST(SplitPart, AnOccupiedDescriptorKeepsThePartInTheCopy) {
  TempDir dir;
  const std::string file = dir.path() + "/occupant";
  std::ofstream(file) << "occupant";
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto env = probeEnv();
  env.push_back("FG_PROBE_SPLIT=1");
  Probe p(kProbe, {kProbe, "x"}, env, fd);
  close(fd);
  Report r = parse(p.ReadUntilReady());
  ASSERT_EQ(r.lines.back(), "ready") << ::testing::PrintToString(r.lines);
  EXPECT_EQ(r.values["partfd"], "-1");
  EXPECT_EQ(r.values["partimage"], "bytes");
  EXPECT_LT(std::stol(r.values["copyunheld"]), 4 * 1024);
  EXPECT_EQ(readLink(fmt::format("/proc/{}/fd/{}", p.Pid(), kSplitPartFd)), file);
  EXPECT_EQ(fdFlags(p.Pid(), kSplitPartFd) & O_CLOEXEC, 0u);
  EXPECT_EQ(p.Finish(), 0);
}
