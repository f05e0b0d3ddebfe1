// A small stand-in for the daemon, started by the launcher under test. It reads what to do from
// the file "standin.conf" in the core package directory it is given (the launcher may hand it an
// environment of proxy variables only, so the environment cannot carry its orders). One
// "key=value" per line:
//   stderr=TEXT        write TEXT and a newline to standard error first
//   record=PATH        write what it was given (arguments, environment, process group, the
//                      targets of descriptors 0-2, blocked and ignored signals) to PATH
//   record_delay_ms=N  wait before writing the record, as a daemon slow to start on a busy machine
//   die=N              end with status N without signalling
//   signal=usr1|usr2|none   what to send to -ferngatedPid (default usr1)
//   signal_delay_ms=N  wait before signalling
//   cause=TEXT         sent with the signal as the daemon sends why its start failed: TEXT in a
//                      sealed memory file, the signal queued with its descriptor number
//   term=exit|ignore|N exit on the first SIGTERM (default), never, or on the Nth
//   version=TEXT       what "--version" prints (followed by " core-dir=<the --core-dir value>")
// Each SIGTERM received appends a line to PATH.terms when record is set. It ends by itself after
// 120 s so a failed test never leaves it behind for long.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string flagValue(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    for (const std::string& form : {"-" + name, "--" + name}) {
      if (a == form && i + 1 < argc) return argv[i + 1];
      if (a.rfind(form + "=", 0) == 0) return a.substr(form.size() + 1);
    }
  }
  return {};
}

std::map<std::string, std::string> readConf(const std::string& coreDir) {
  std::map<std::string, std::string> conf;
  std::ifstream in(coreDir + "/standin.conf");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

std::string link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

void writeRecord(const std::string& path, int argc, char** argv, const std::string& initialMask) {
  std::ostringstream r;
  r << "pid=" << getpid() << "\n";
  r << "ppid=" << getppid() << "\n";
  r << "pgid=" << getpgid(0) << "\n";
  for (int i = 0; i < argc; ++i) r << "arg=" << argv[i] << "\n";
  for (char** e = environ; *e; ++e) r << "env=" << *e << "\n";
  for (int fd = 0; fd <= 2; ++fd) r << "fd" << fd << "=" << link("/proc/self/fd/" + std::to_string(fd)) << "\n";
  r << "sigblk=" << initialMask << "\n";
  // Written whole under another name first, so a reader never sees half a record.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << r.str();
  }
  rename(tmp.c_str(), path.c_str());
}

long msSince(const timespec& t0) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const std::string coreDir = flagValue(argc, argv, "core-dir");
  auto conf = readConf(coreDir);

  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version" || std::string(argv[i]) == "-version") {
      printf("%s core-dir=%s\n", conf.count("version") ? conf["version"].c_str() : "stand-in", coreDir.c_str());
      return 0;
    }
  }

  // The mask as the launcher handed it over, before this program blocks anything itself.
  const std::string initialMask = statusField("SigBlk");
  // SIGTERM is taken synchronously; block it before anything else can deliver it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  if (conf.count("stderr")) {
    std::string line = conf["stderr"] + "\n";
    (void)!write(2, line.data(), line.size());
  }
  const std::string record = conf.count("record") ? conf["record"] : "";
  if (conf.count("record_delay_ms")) sleepMs(atol(conf["record_delay_ms"].c_str()));
  if (!record.empty()) writeRecord(record, argc, argv, initialMask);
  if (conf.count("die")) return atoi(conf["die"].c_str());

  if (conf.count("signal_delay_ms")) sleepMs(atol(conf["signal_delay_ms"].c_str()));
  const std::string sig = conf.count("signal") ? conf["signal"] : "usr1";
  const pid_t launcher = static_cast<pid_t>(atol(flagValue(argc, argv, "ferngatedPid").c_str()));
  const int signo = sig == "usr2" ? SIGUSR2 : SIGUSR1;
  if (launcher >= 1 && sig != "none" && conf.count("cause")) {
    const int fd = memfd_create("cause", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    (void)!write(fd, conf["cause"].data(), conf["cause"].size());
    fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    union sigval value {};
    value.sival_int = fd;
    sigqueue(launcher, signo, value);
  } else if (launcher >= 1 && sig != "none") {
    kill(launcher, signo);
  }

  const std::string termMode = conf.count("term") ? conf["term"] : "exit";
  const int exitAt = termMode == "exit" ? 1 : termMode == "ignore" ? -1 : atoi(termMode.c_str());
  int terms = 0;
  for (;;) {
    long left = 120000 - msSince(t0);
    if (left <= 0) return 3;
    timespec ts{left / 1000, (left % 1000) * 1000000};
    if (sigtimedwait(&term, nullptr, &ts) != SIGTERM) continue;
    ++terms;
    if (!record.empty()) {
      std::ofstream out(record + ".terms", std::ios::app);
      out << msSince(t0) << "\n";
    }
    if (exitAt > 0 && terms >= exitAt) return 0;
  }
}
