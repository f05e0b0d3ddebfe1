// Runs as the function inside a test container and reports what it sees, one "key=value" line
// per fact on standard output.
//   probe facts    the container's view: ids, session, capabilities, filters, file system,
//                  system calls
//   probe oom      allocates until the memory limit ends it
//   probe sleep    waits for a signal
//   probe killall  what a hostile function does to its neighbours: SIGKILL to its process group
//                  and to every process it may signal, then reports that it lived on
//   probe tty      tries to open the controlling terminal and push a keystroke into it
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/reboot.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <linux/sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "commons/leak_check.h"

namespace {

void fact(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }

// "ok" when the call succeeded, else the errno name.
std::string outcome(long rc) { return rc >= 0 ? "ok" : strerrorname_np(errno); }

std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      auto v = line.substr(name.size() + 1);
      v = v.substr(v.find_first_not_of(" \t"));
      return v.substr(0, v.find_last_not_of(" \t") + 1);
    }
  }
  return "";
}

// A file's words joined by single blanks.
std::string words(const char* path) {
  std::ifstream in(path);
  std::string out;
  for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string socketOutcome(int family, int type, int protocol) {
  int fd = ::socket(family, type, protocol);
  std::string r = outcome(fd);
  if (fd >= 0) ::close(fd);
  return r;
}

// Opens path for writing, creating a new file when create is set (and removing it again).
std::string writeOutcome(const char* path, bool create = false) {
  int fd = ::open(path, O_WRONLY | (create ? O_CREAT | O_EXCL : 0), 0644);
  std::string r = outcome(fd);
  if (fd >= 0) {
    ::close(fd);
    if (create) ::unlink(path);
  }
  return r;
}

// A raw clone with the given flags; a child that comes into being ends at once.
std::string cloneOutcome(unsigned long flags) {
  long rc = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (rc == 0) ::_exit(0);
  if (rc > 0) ::waitpid(static_cast<pid_t>(rc), nullptr, 0);
  return outcome(rc);
}

std::string clone3Outcome(uint64_t flags) {
  clone_args args{};
  args.flags = flags;
  args.exit_signal = SIGCHLD;
  long rc = ::syscall(SYS_clone3, &args, sizeof args);
  if (rc == 0) ::_exit(0);
  if (rc > 0) ::waitpid(static_cast<pid_t>(rc), nullptr, 0);
  return outcome(rc);
}

std::string deviceKind(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return strerrorname_np(errno);
  return S_ISCHR(st.st_mode) ? "chardev" : "other";
}

int facts() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  fact("hostname", host);
  fact("pid", std::to_string(::getpid()));
  fact("uid", std::to_string(::getuid()));
  fact("gid", std::to_string(::getgid()));
  fact("groups", statusField("Groups"));
  fact("uid_map", words("/proc/self/uid_map"));
  fact("gid_map", words("/proc/self/gid_map"));
  for (const char* f : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs", "Seccomp"}) {
    fact(f, statusField(f));
  }
  char cwd[4096] = {};
  fact("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  fact("nofile", std::to_string(nofile.rlim_cur) + "/" + std::to_string(nofile.rlim_max));
  std::string fds;
  for (int fd = 0; fd < 10; ++fd) fds += ::fcntl(fd, F_GETFD) >= 0 ? '1' : '0';
  fact("fds", fds);
  fact("env_prefix", std::getenv("ZANTH_FG_RESOURCE_PREFIX") ? std::getenv("ZANTH_FG_RESOURCE_PREFIX") : "");
  // The bytes of a variable the tests may give, in hexadecimal: they must arrive unchanged.
  std::string bytes;
  for (const char* p = std::getenv("FG_BYTES"); p && *p; ++p) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*p));
    bytes += hex;
  }
  fact("env_bytes", bytes);

  fact("write_root", writeOutcome("/probe-root-file", true));
  fact("write_tmp", writeOutcome("/tmp/probe-tmp-file", true));
  for (const char* path : {"/", "/tmp", "/proc/sys", "/proc/bus", "/lumo", "/runtime"}) {
    struct statvfs vfs {};
    fact((std::string("mount:") + path).c_str(), ::statvfs(path, &vfs) != 0 ? strerrorname_np(errno)
                                                 : (vfs.f_flag & ST_RDONLY) ? "ro"
                                                                            : "rw");
  }
  // What masking leaves of a file (an empty character device) and of a directory (nothing).
  struct stat st {};
  fact("masked_file", ::stat("/proc/cpuinfo", &st) != 0 ? "missing" : S_ISCHR(st.st_mode) ? "chardev" : "visible");
  int entries = 0;
  if (DIR* d = ::opendir("/usr/share/doc")) {
    while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
  }
  fact("masked_dir_entries", std::to_string(entries));
  fact("dev_null", writeOutcome("/dev/null"));
  fact("ipc_socket", ::stat("/ferngate_ipc.sock", &st) == 0 ? "present" : "missing");
  fact("runtime_marker", ::stat("/runtime/marker", &st) == 0 ? "present" : strerrorname_np(errno));

  fact("unshare", outcome(::unshare(CLONE_NEWNS)));
  fact("setns", outcome(::setns(-1, 0)));
  fact("reboot", outcome(::syscall(SYS_reboot, 0, 0, 0, nullptr)));
  fact("personality", outcome(::syscall(SYS_personality, 0xffffffffUL)));
  fact("socket_raw", socketOutcome(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  fact("socket_packet", socketOutcome(AF_PACKET, SOCK_DGRAM, 0));
  fact("socket_icmp", socketOutcome(AF_INET, SOCK_DGRAM, IPPROTO_ICMP));
  fact("socket_tcp", socketOutcome(AF_INET, SOCK_STREAM, 0));
  fact("socket_udp", socketOutcome(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  fact("socket_netlink", socketOutcome(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));

  // A session and process group of its own, without a controlling terminal.
  fact("session_leader", ::getsid(0) == ::getpid() ? "yes" : "no");
  fact("group_leader", ::getpgrp() == ::getpid() ? "yes" : "no");
  fact("dev_tty", deviceKind("/dev/tty"));
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  fact("tty_open", outcome(tty));
  if (tty >= 0) ::close(tty);

  // New processes and threads, but no new namespaces.
  fact("fork", cloneOutcome(0));
  std::string thread = "no";
  std::thread([&] { thread = "ok"; }).join();
  fact("thread", thread);
  const std::pair<const char*, unsigned long> namespaces[] = {
      {"clone_newns", CLONE_NEWNS},   {"clone_newcgroup", CLONE_NEWCGROUP}, {"clone_newuts", CLONE_NEWUTS},
      {"clone_newipc", CLONE_NEWIPC}, {"clone_newuser", CLONE_NEWUSER},     {"clone_newpid", CLONE_NEWPID},
      {"clone_newnet", CLONE_NEWNET},
  };
  for (const auto& [key, flag] : namespaces) fact(key, cloneOutcome(flag));
  fact("clone3", clone3Outcome(0));
  fact("clone3_newuser", clone3Outcome(CLONE_NEWUSER));

  // Last: where it is allowed, the probe is traced from here on, and any signal (the end of a
  // child) would stop it until a tracer that never comes looks at it.
  fact("ptrace", outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
  std::fflush(stdout);
  return 0;
}

int killall() {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  fact("kill_group", outcome(::kill(0, SIGKILL)));
  int status = 0;
  ::waitpid(child, &status, 0);
  fact("child", WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit");
  fact("kill_all", outcome(::kill(-1, SIGKILL)));
  fact("survived", "yes");
  std::fflush(stdout);
  return 0;
}

int tty() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  fact("tty_open", outcome(fd));
  if (fd >= 0) {
    const char key = '#';
    fact("tiocsti", outcome(::ioctl(fd, TIOCSTI, &key)));
    ::close(fd);
  }
  std::fflush(stdout);
  return 0;
}

int oom() {
  // Far past any limit the tests set; touching every page makes the memory count.
  constexpr size_t kChunk = 16 << 20;
  static char* volatile chunks[64];
  for (auto& chunk : chunks) {
    chunk = static_cast<char*>(std::malloc(kChunk));
    if (!chunk) return 3;
    for (size_t i = 0; i < kChunk; i += 4096) chunk[i] = 1;
  }
  std::printf("survived\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "facts";
  if (mode == "facts") return facts();
  if (mode == "oom") return oom();
  if (mode == "sleep") {
    std::printf("sleeping\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "killall") return killall();
  if (mode == "tty") return tty();
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
