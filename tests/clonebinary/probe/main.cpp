// Clones itself first thing, then reports what the running image looks like, one "key=value"
// line each, and waits for its standard input to close so the caller can look at /proc/<pid>.
// With "reexec" as first argument it re-executes /proc/self/exe once (without that argument),
// the way a function init starts from the running copy; with "handover", the same through
// ReExec, the way the daemon restarts. With FG_PROBE_SPLIT set it splits a part of its own bytes
// off its copy, and reports what became of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <array>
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
// A part of whole pages, no byte of it zero.
constexpr size_t kPartSize = 64 * 1024;
constexpr unsigned char partByte(size_t i) { return static_cast<unsigned char>(i * 7 % 251 + 1); }
constexpr std::array<unsigned char, kPartSize> partBytes() {
  std::array<unsigned char, kPartSize> a{};
  for (size_t i = 0; i < kPartSize; ++i) a[i] = partByte(i);
  return a;
}
alignas(4096) constexpr std::array<unsigned char, kPartSize> kPart = partBytes();

// What the running copy holds where the part was: read through the mapping, never folded.
std::string partInImage() {
  const volatile unsigned char* p = kPart.data();
  bool zeros = true, same = true;
  for (size_t i = 0; i < kPartSize; i += 997) {
    zeros = zeros && p[i] == 0;
    same = same && p[i] == partByte(i);
  }
  return same ? "bytes" : zeros ? "zeros" : "mixed";
}

std::string partFile(int fd) {
  if (fd < 0) return "none";
  std::string got(kPartSize + 1, '\0');
  const ssize_t n = pread(fd, got.data(), got.size(), 0);
  if (n != static_cast<ssize_t>(kPartSize)) return "other";
  for (size_t i = 0; i < kPartSize; ++i) {
    if (static_cast<unsigned char>(got[i]) != partByte(i)) return "other";
  }
  return "bytes";
}
}  // namespace

int main(int argc, char** argv, char** envp) {
  std::printf("start pid=%d exe=%s\n", getpid(), selfExe().c_str());
  const fg::clonebinary::SplitPart part{std::span<const unsigned char>(kPart.data(), kPart.size()), "fg_probe_part"};
  fg::clonebinary::ensureSelfCloned(argc, argv, envp, std::getenv("FG_PROBE_SPLIT") ? &part : nullptr);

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

  const bool handover = argc > 1 && std::strcmp(argv[1], "handover") == 0;
  if (handover || (argc > 1 && std::strcmp(argv[1], "reexec") == 0)) {
    std::vector<std::string> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::fflush(stdout);
    auto s = handover ? fg::clonebinary::ReExec("/proc/self/exe", args, env)
                      : fg::process::SafeExec("/proc/self/exe", args, env);
    std::printf("reexec failed: %s\n", s.error().Message().c_str());
    return 1;
  }

  if (std::getenv("FG_PROBE_SPLIT")) {
    const int fd = fg::clonebinary::SplitPartFile();
    std::printf("partfd=%d\n", fd);
    std::printf("partfile=%s\n", partFile(fd).c_str());
    // The bytes the copy holds in memory, against its size; before anything reads the part
    // through the mapping (which fills what it reads).
    std::printf("copyunheld=%lld\n", static_cast<long long>(st.st_size) - static_cast<long long>(st.st_blocks) * 512);
    std::printf("partimage=%s\n", partInImage().c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
