#include "support/in_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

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

std::string InChild(const std::function<std::string()>& body) {
  ChildEnd end = RunInChild(
      [&](int fd) {
        std::string report = body();
        if (write(fd, report.data(), report.size()) < 0) _exit(3);
      },
      {}, 30);
  const int status = end.status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) end.out += fmt::format("\nchild ended with status {:#x}", status);
  return end.out;
}

}  // namespace fg::testing
