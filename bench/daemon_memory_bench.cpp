// The daemon's memory and threads, each measured with no other daemon of the run alive (Pss
// shares the libraries' pages among the processes that map them):
//   - the daemon while it runs the demo group with its functions as plain processes (VmRSS, Pss
//     from smaps_rollup, and the memory its in-memory copy holds; and the same with each memory
//     file it holds counted once);
//   - the whole core idle on the demo group: the daemon, the system components and the
//     functions, their Pss with each memory file counted once and whole, and their threads;
//   - the daemon's threads with 0 and 50 functions running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "commons/fd.h"
#include "daemon_harness.h"

namespace {

using namespace fg::daemonbench;

// The daemon runs from its sealed in-memory copy: the memory that copy holds. Its pages never
// written (the cloud module's, left out of the copy) take none, so its blocks count, not its size.
long executableKiB(pid_t pid) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_blocks * 512 / 1024);
}

// The memory files the daemon holds (its program's copy and the cloud module's file): the KiB of
// their resident pages, each file once, and the part of its Pss that its mappings of them make
// up (pages the files' own count already holds).
struct MemoryFiles {
  long residentKiB = 0;
  long mappedPssKiB = 0;
  long opensslPssKiB = 0;  // libcrypto and libssl, which the start loads for the cloud's TLS
};
MemoryFiles memoryFilesOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  MemoryFiles m;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second) m.residentKiB += st.st_blocks / 2;
  };
  add(proc + "/exe");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("/memfd:")) add(e.path().string());
  }
  std::istringstream in(ReadFile(proc + "/smaps"));
  bool memfd = false, openssl = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      memfd = line.find(" /memfd:") != std::string::npos;
      openssl = line.find("/libcrypto.so") != std::string::npos || line.find("/libssl.so") != std::string::npos;
    } else if (openssl && line.starts_with("Pss:")) {
      m.opensslPssKiB += std::stol(line.substr(4));
    } else if (memfd && line.starts_with("Pss:")) {
      m.mappedPssKiB += std::stol(line.substr(4));
    } else if (memfd && line.starts_with("Anonymous:")) {
      // Pages written since (relocations): the process's own, not the file's.
      m.mappedPssKiB -= std::stol(line.substr(10));
    }
  }
  return m;
}

void BM_DaemonIdleRssDemoGroup(benchmark::State& state) {
  Installation inst;
  Daemon d;
  if (auto failed = StartDemoGroup(inst, d, kSystemFunctionsOff); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  long rss = 0, pss = 0;
  for (auto _ : state) {
    rss = StatusKiB(d.Pid(), "status", "VmRSS:");
    pss = StatusKiB(d.Pid(), "smaps_rollup", "Pss:");
  }
  const long copy = executableKiB(d.Pid());
  const MemoryFiles files = memoryFilesOf(d.Pid());
  state.counters["VmRSS_KiB"] = static_cast<double>(rss);
  state.counters["Pss_KiB"] = static_cast<double>(pss);
  state.counters["memfd_KiB"] = static_cast<double>(copy);
  state.counters["Pss_plus_memfd_KiB"] = static_cast<double>(pss + copy);
  // Pss + copy counts the copy's pages the daemon maps twice and the module file's pages it does
  // not map never: this counts every memory file once and whole.
  state.counters["memfd_mapped_Pss_KiB"] = static_cast<double>(files.mappedPssKiB);
  state.counters["memfds_KiB"] = static_cast<double>(files.residentKiB);
  state.counters["memory_KiB"] = static_cast<double>(pss - files.mappedPssKiB + files.residentKiB);
  state.counters["openssl_Pss_KiB"] = static_cast<double>(files.opensslPssKiB);
  state.counters["threads"] = static_cast<double>(SettledThreadsOf(d.Pid()));
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_DaemonIdleRssDemoGroup)->Iterations(1);

// ---- the whole core idle ------------------------------------------------------------------------

// The memory files (memfd) one process maps or holds open, by device and inode, with the KiB of
// their resident pages: shared by several processes, each is counted once.
using MemoryFileSet = std::map<std::pair<dev_t, ino_t>, long>;

// One process of the core: its Pss, the part of it that its mappings of memory files make up
// (their file pages, which the files' own count holds), and its threads.
struct ProcessShare {
  long pssKiB = 0;
  long memfdMappedPssKiB = 0;
  long threads = 0;
};

ProcessShare processShare(pid_t pid, MemoryFileSet& files) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessShare share;
  share.pssKiB = std::max(0L, StatusKiB(pid, "smaps_rollup", "Pss:"));
  share.threads = ThreadsOf(pid);
  auto add = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) files.emplace(std::pair{st.st_dev, st.st_ino}, static_cast<long>(st.st_blocks / 2));
  };
  std::error_code ec;
  if (std::filesystem::read_symlink(proc + "/exe", ec).string().starts_with("/memfd:")) add(proc + "/exe");
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("/memfd:")) add(e.path().string());
  }
  std::istringstream in(ReadFile(proc + "/smaps"));
  bool memfd = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      memfd = line.find(" /memfd:") != std::string::npos;
      if (memfd) add(proc + "/map_files/" + first);
    } else if (memfd && line.starts_with("Pss:")) {
      share.memfdMappedPssKiB += std::stol(line.substr(4));
    } else if (memfd && line.starts_with("Anonymous:")) {
      share.memfdMappedPssKiB -= std::stol(line.substr(10));  // written since: the process's own
    }
  }
  return share;
}

// The daemon and every live process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> tree = DescendantsOf(root);
  tree.insert(tree.begin(), root);
  return tree;
}

// Every page the processes have resident, each once by its page frame (/proc/<pid>/pagemap, which
// gives root the frame numbers), the memory files' own pages left out (their count holds them):
// the processes' memory as if nothing outside them shared their libraries' pages, which Pss
// splits with every other process on the machine that maps them.
long distinctPagesKiB(const std::vector<pid_t>& pids) {
  std::set<uint64_t> frames;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (pid_t pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const fg::commons::UniqueFd pagemap(::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pagemap.Valid()) continue;
    std::istringstream in(ReadFile(proc + "/smaps"));
    uint64_t start = 0, end = 0;
    bool memfd = false;
    for (std::string line; std::getline(in, line);) {
      const auto first = line.substr(0, line.find(' '));
      if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
        start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
        end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
        memfd = line.find(" /memfd:") != std::string::npos;
        continue;
      }
      // Rss follows the range: a range with nothing resident is not read.
      if (!line.starts_with("Rss:") || std::stol(line.substr(4)) == 0) continue;
      std::vector<uint64_t> entries((end - start) / static_cast<uint64_t>(page));
      const ssize_t got = ::pread(pagemap.Get(), entries.data(), entries.size() * sizeof(uint64_t),
                                  static_cast<off_t>(start / static_cast<uint64_t>(page) * sizeof(uint64_t)));
      for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(uint64_t)); ++i) {
        const uint64_t e = entries[static_cast<size_t>(i)];
        const bool present = e >> 63 & 1, filePage = e >> 61 & 1;
        if (!present || (memfd && filePage)) continue;
        frames.insert(e & ((uint64_t{1} << 55) - 1));
      }
    }
  }
  return static_cast<long>(frames.size()) * page / 1024;
}

long treeThreads(pid_t root) {
  long n = 0;
  for (pid_t pid : processTree(root)) n += ThreadsOf(pid);
  return n;
}

// The system functions the daemon runs as Sysparts components, by the ZRNs they run under.
const std::vector<std::string> kComponentZrns = {
    "zrn:zanth:lumo:::function:FGConnManager",          "zrn:zanth:lumo:::function:FGCloudSpooler:1",
    "zrn:zanth:lumo:::function:FGShadowService",        "zrn:zanth:lumo:::function:FGShadowSyncManager",
    "zrn:zanth:lumo:::function:FGCredbroker",           "zrn:zanth:lumo:::function:FGDeviceCertificateManager",
    "zrn:zanth:lumo:::function:FGSecretManager:1"};

bool isComponent(pid_t pid) {
  for (const auto& var : EnvironmentOf(pid))
    if (var.starts_with("MY_FUNCTION_ZRN=zrn:zanth:lumo:::function:FG")) return true;
  return false;
}

// The demo group on the whole core, every system component on, once it is idle: the Pss of the
// daemon and of every process below it (the components, the functions and what they run), each
// memory file counted once and whole, split into the daemon's, the components' and the rest; and
// the threads of them all (the median of samples over two seconds, the demo's publisher starting
// a short-lived process or two each second).
void BM_WholeCoreIdleDemoGroup(benchmark::State& state) {
  Installation inst;
  Daemon d;
  if (auto failed = StartDemoGroup(inst, d, {}); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  int components = 0;
  for (const auto& zrn : kComponentZrns)
    components += WaitFor([&] { return inst.FunctionProcess(zrn) != 0; }, 30s) ? 1 : 0;
  // Settled: the tree's thread count has held still for a second.
  long last = treeThreads(d.Pid());
  for (int still = 0, rounds = 0; still < 5 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(200ms);
    const long now = treeThreads(d.Pid());
    still = now == last ? still + 1 : 0;
    last = now;
  }
  std::vector<long> threads;
  for (int i = 0; i < 10; ++i) {
    threads.push_back(treeThreads(d.Pid()));
    std::this_thread::sleep_for(200ms);
  }
  std::sort(threads.begin(), threads.end());
  std::fprintf(stderr, "daemon threads (%ld): %s\n", ThreadsOf(d.Pid()), ThreadListOf(d.Pid()).c_str());
  long daemonKiB = 0, componentsKiB = 0, othersKiB = 0, daemonThreads = 0, componentThreads = 0, processes = 0;
  MemoryFileSet files;
  for (auto _ : state) {
    files.clear();
    daemonKiB = componentsKiB = othersKiB = daemonThreads = componentThreads = processes = 0;
    for (pid_t pid : processTree(d.Pid())) {
      const ProcessShare share = processShare(pid, files);
      const long own = share.pssKiB - share.memfdMappedPssKiB;
      ++processes;
      if (pid == d.Pid()) {
        daemonKiB += own;
        daemonThreads += share.threads;
      } else if (isComponent(pid)) {
        componentsKiB += own;
        componentThreads += share.threads;
      } else {
        othersKiB += own;
      }
    }
  }
  long filesKiB = 0;
  for (const auto& [id, kib] : files) filesKiB += kib;
  state.counters["distinct_pages_KiB"] = static_cast<double>(distinctPagesKiB(processTree(d.Pid())) + filesKiB);
  state.counters["whole_KiB"] = static_cast<double>(daemonKiB + componentsKiB + othersKiB + filesKiB);
  state.counters["daemon_KiB"] = static_cast<double>(daemonKiB);
  state.counters["components_KiB"] = static_cast<double>(componentsKiB);
  state.counters["others_KiB"] = static_cast<double>(othersKiB);
  state.counters["memory_files_KiB"] = static_cast<double>(filesKiB);
  state.counters["memory_files"] = static_cast<double>(files.size());
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["components"] = components;
  state.counters["threads"] = static_cast<double>(threads[threads.size() / 2]);
  state.counters["daemon_threads"] = static_cast<double>(daemonThreads);
  state.counters["component_threads"] = static_cast<double>(componentThreads);
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_WholeCoreIdleDemoGroup)->Iterations(1);

// ---- threads per running function ------------------------------------------------------------

// The daemon's threads with N idle-waiting functions running (each in its long poll for work),
// once the count has settled.
void BM_DaemonThreads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Installation inst;
  std::vector<FunctionDef> functions;
  for (int i = 0; i < n; ++i)
    functions.push_back({.name = "fn" + std::to_string(i), .program = kProbe, .args = {"echo", inst.results}});
  inst.Group(functions);
  Daemon d;
  if (!d.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || d.WaitForStart(60s) != Daemon::Start::Ready) {
    state.SkipWithError(("daemon did not start: " + d.Stderr()).c_str());
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (!inst.WaitForProbe("fn" + std::to_string(i))) {
      state.SkipWithError("the functions did not start");
      return;
    }
  }
  long threads = 0;
  for (auto _ : state) threads = SettledThreadsOf(d.Pid());
  state.counters["functions"] = n;
  state.counters["threads"] = static_cast<double>(threads);
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_DaemonThreads)->Arg(0)->Arg(50)->Iterations(1);

}  // namespace
