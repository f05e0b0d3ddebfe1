#include "support/in_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process/environment.h"
#include "support/child_program.h"

namespace fg::testing {

ChildEnd RunInChild(const std::function<void(int)>& body, const std::function<void(pid_t)>& started,
                    unsigned limitSeconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(limitSeconds);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  if (started) started(pid);
  ChildEnd end;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) end.out.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  waitpid(pid, &end.status, 0);
  end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return end;
}

std::string InChild(const std::function<std::string()>& body, unsigned limitSeconds) {
  ChildEnd end = RunInChild(
      [&](int fd) {
        std::string report = body();
        if (write(fd, report.data(), report.size()) < 0) _exit(3);
      },
      {}, limitSeconds);
  const int status = end.status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) end.out += fmt::format("\nchild ended with status {:#x}", status);
  return end.out;
}

namespace {
constexpr const char* kAloneEnv = "FG_TEST_RUN_ALONE";
}  // namespace

std::string RunAlone(const std::string& testName, unsigned limitSeconds) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "read /proc/self/exe: " + ec.message();
  ChildOptions options;
  // This run's environment, but for what would keep the one case from running: a shard of the
  // whole run's may hold no case of the run alone.
  std::vector<std::string> environment;
  for (auto& entry : process::EnvironmentOf()) {
    const auto name = process::EnvName(entry);
    if (name && (*name == "GTEST_TOTAL_SHARDS" || *name == "GTEST_SHARD_INDEX" || *name == kAloneEnv)) continue;
    environment.push_back(std::move(entry));
  }
  environment.push_back(process::EnvEntry(kAloneEnv, testName));
  options.environment = std::move(environment);
  // A group of its own: what the run started goes with it, at its limit too.
  options.ownProcessGroup = true;
  // Plain text (whatever the environment asks for), so that its summary line reads as below.
  const RunResult r = RunProgram({self.string(), "--gtest_filter=" + testName, "--gtest_color=no"}, options,
                                 std::chrono::seconds(limitSeconds));
  // A filter that matched nothing passes too: only the case's own pass counts.
  if (r.status == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos) return {};
  return fmt::format("the run of {} alone ended with status {}{}:\n{}", testName, r.status,
                     r.timedOut ? " (killed after its limit)" : "", r.out);
}

bool RunningAlone() { return std::getenv(kAloneEnv) != nullptr; }

namespace {

// The calling process enters a mount namespace of its own whose mounts reach no other.
std::string enterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return fmt::format("unshare: {}", std::strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("private mounts: {}", std::strerror(errno));
  return {};
}

}  // namespace

std::string EnterHostsNamespace(const std::string& hostsFile) {
  if (std::string entered = enterPrivateMounts(); !entered.empty()) return entered;
  if (mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return fmt::format("bind {} over /etc/hosts: {}", hostsFile, std::strerror(errno));
  return {};
}

std::string InChildWithHosts(const std::string& hostsFile, const std::function<std::string()>& body,
                             unsigned limitSeconds) {
  std::fflush(nullptr);  // what is buffered is the parent's to write, not the child's too
  return InChild(
      [&]() -> std::string {
        std::string entered = EnterHostsNamespace(hostsFile);
        return entered.empty() ? body() : entered;
      },
      limitSeconds);
}

std::string InChildWithSmallDisk(const std::string& dir, unsigned sizeKiB, const std::function<std::string()>& body,
                                 unsigned limitSeconds) {
  std::fflush(nullptr);  // what is buffered is the parent's to write, not the child's too
  return InChild(
      [&]() -> std::string {
        if (std::string entered = enterPrivateMounts(); !entered.empty()) return entered;
        const std::string size = fmt::format("size={}k", sizeKiB);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
          return fmt::format("mount a tmpfs on {}: {}", dir, std::strerror(errno));
        return body();
      },
      limitSeconds);
}

std::string FillDisk(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  return path;
}

}  // namespace fg::testing
