// Clones itself first thing, then reports what the running image looks like, one "key=value"
// line each, and waits for its standard input to close so the caller can look at /proc/<pid>.
// With "reexec" as first argument it re-executes /proc/self/exe once (without that argument),
// the way a function init starts from the running copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clonebinary/clonebinary.h"
#include "process/fork_lock.h"

extern char** environ;

namespace {
std::string selfExe() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}
}  // namespace

int main(int argc, char** argv, char** envp) {
  std::printf("start pid=%d exe=%s\n", getpid(), selfExe().c_str());
  fg::clonebinary::ensureSelfCloned(argc, argv, envp);

  std::printf("cloned pid=%d exe=%s\n", getpid(), selfExe().c_str());
  for (int i = 0; i < argc; ++i) std::printf("arg%d=%s\n", i, argv[i]);
  const char* v = std::getenv("FG_PROBE_VALUE");
  std::printf("env=%s\n", v ? v : "<unset>");

  int w = open("/proc/self/exe", O_WRONLY | O_CLOEXEC);
  std::printf("openwrite=%s\n", w < 0 ? strerror(errno) : "ok");
  if (w >= 0) {
    ssize_t n = write(w, "x", 1);
    std::printf("write=%s\n", n < 0 ? strerror(errno) : "ok");
    close(w);
  }
  std::printf("truncate=%s\n", truncate("/proc/self/exe", 0) != 0 ? strerror(errno) : "ok");
  struct stat st {};
  stat("/proc/self/exe", &st);
  std::printf("mode=%o\n", st.st_mode & 07777);

  if (argc > 1 && std::strcmp(argv[1], "reexec") == 0) {
    std::vector<std::string> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::fflush(stdout);
    auto s = fg::process::SafeExec("/proc/self/exe", args, env);
    std::printf("reexec failed: %s\n", s.error().Message().c_str());
    return 1;
  }

  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
