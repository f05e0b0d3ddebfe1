// A function that leaves a chain of folders far deeper than any path can name, in its own folder
// (a plain process) or its container's /tmp, and ends: the daemon removes the worker's folder,
// starts the function again and keeps its pid, with its descriptors near their count all along.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"

namespace fg::e2e {
namespace {

constexpr int kLevels = 16000;

size_t deepDescriptorsOf(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Samples a process's descriptors until stopped, keeping the most seen.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), deepDescriptorsOf(pid));
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~DescriptorWatch() { Stop(); }
  size_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class DeepTreeE2E : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Isolation, DeepTreeE2E, ::testing::Values(kNoContainer, kContainer),
                         [](const auto& info) { return info.param == kContainer ? "Container" : "PlainProcess"; });

TEST_P(DeepTreeE2E, AFunctionsDeepChainIsRemovedAndTheDaemonKeepsItsPid) {
  if (GetParam() == kContainer) {
    if (const auto why = ContainerSkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
  Installation inst;
  inst.InstallSysparts(kSysparts);
  inst.Group({{.name = "deep", .program = kProbe, .args = {"deep", inst.results, std::to_string(kLevels)},
               .pinned = true, .isolation = GetParam()}},
             {}, GetParam());
  Daemon daemon;
  ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  const pid_t pid = daemon.Pid();
  ASSERT_TRUE(inst.WaitForProbe("deep", 60s)) << "the function did not start";
  const size_t before = deepDescriptorsOf(pid);
  DescriptorWatch watch(pid);

  // The chain is made, the function ends, its folder goes and it is started again.
  const std::string made = fmt::format("deep made {0} of {0} levels in ", kLevels);
  auto log = [&] { return ReadFile(inst.UserLog("deep")); };
  ASSERT_TRUE(WaitFor([&] { return log().find(made) != std::string::npos; }, 300s)) << log();
  const std::string text = log();
  const size_t at = text.find(made) + made.size();
  const std::string where = text.substr(at, text.find('\n', at) - at);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string now = log();
        return occurrences(now.substr(now.find(made)), "deep started as") >= 1 || !ProcessRuns(pid);
      },
      300s))
      << log();
  EXPECT_TRUE(ProcessRuns(pid)) << "the daemon died\n" << daemon.Stderr();
  if (GetParam() == kNoContainer) {
    // The plain process's folder is a host path.
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(where); }, 120s)) << where;
  }
  const size_t peak = watch.Stop();
  EXPECT_LE(peak, before + 64) << "from " << before;

  daemon.Terminate();
  EXPECT_EQ(daemon.WaitForExit(120s), 0) << daemon.Stderr();
}

}  // namespace
}  // namespace fg::e2e
