#include "dns/dns_resolv.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/core.h>

#include "commons/fd.h"
#include "commons/path.h"
#include "commons/task_group.h"
#include "filesync/file_sync.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "fileaccess/file_access.h"

namespace fg::dns {

namespace lg = fg::logging;
namespace fu = fg::fileaccess;

namespace {

lg::Logger& logger() {
  static lg::Logger& l = lg::GetLogger("runtime");
  return l;
}

constexpr auto kCheckPeriod = std::chrono::seconds(1);


class linuxOsDnsResolvModule final : public DnsResolvModule {
 public:
  linuxOsDnsResolvModule(DnsResolvPaths paths, commons::Clock& clock);
  ~linuxOsDnsResolvModule() override;
  linuxOsDnsResolvModule(const linuxOsDnsResolvModule&) = delete;
  linuxOsDnsResolvModule& operator=(const linuxOsDnsResolvModule&) = delete;

  Status InitializeDnsResolv() override;
  Status StartDnsResolv() override;
  void StopDnsResolv() override;

  std::string MirrorFile() const override;
  std::string TmpResolvFile() const override;
  bool Waiting() const override { return waiting_.load(); }
  std::string CurrentSource() const override;
  bool SyncRunning() const override;

 private:
  void checkExistence(std::stop_token st);
  // Ends the waiting task, if any, and waits for it.
  void stopWaiter();

  const DnsResolvPaths paths_;
  commons::Clock& clock_;

  // Serialises the module's own operations, so that two set-ups never start two waiting tasks.
  // Never taken by the waiting task, so an operation may wait for that task while holding it.
  std::mutex opMu_;
  // Guards what the operations share with the waiting task: the mirror path and the current
  // sync, and the handing of stop requests to the waiting task.
  mutable std::mutex mu_;
  std::string mirrorFile_;
  std::unique_ptr<filesync::FileSync> current_;
  // The waiting task's own group, one per waiting task: stopping it is final.
  std::unique_ptr<commons::TaskGroup> waiter_;
  std::atomic<bool> waiting_{false};
};

}  // namespace

std::unique_ptr<DnsResolvModule> NewDnsResolvModule(DnsResolvPaths paths, commons::Clock& clock) {
  return std::make_unique<linuxOsDnsResolvModule>(std::move(paths), clock);
}

linuxOsDnsResolvModule::linuxOsDnsResolvModule(DnsResolvPaths paths, commons::Clock& clock)
    : paths_(std::move(paths)), clock_(clock) {}

linuxOsDnsResolvModule::~linuxOsDnsResolvModule() {
  std::lock_guard op(opMu_);
  stopWaiter();
  std::lock_guard lk(mu_);
  current_.reset();  // stops a running sync
}

std::string linuxOsDnsResolvModule::TmpResolvFile() const {
  return commons::JoinPath({paths_.WriteDir, "resolvtmp.conf"});
}

std::string linuxOsDnsResolvModule::MirrorFile() const {
  std::lock_guard lk(mu_);
  return mirrorFile_;
}

std::string linuxOsDnsResolvModule::CurrentSource() const {
  std::lock_guard lk(mu_);
  return current_ ? current_->Source() : std::string();
}

bool linuxOsDnsResolvModule::SyncRunning() const {
  std::lock_guard lk(mu_);
  return current_ && current_->Running();
}

Status linuxOsDnsResolvModule::InitializeDnsResolv() {
  std::lock_guard op(opMu_);
  // A waiting task of an earlier set-up would race the one this set-up may start.
  stopWaiter();

  const std::string& resolvConf = paths_.ResolvConf;
  struct stat st{};
  if (::lstat(resolvConf.c_str(), &st) != 0) {
    const Error cause = PathError("lstat", resolvConf);
    return Fail(Error::WithCause(fmt::format("Error while reading {}: {}", resolvConf, cause.Message()), cause));
  }

  const std::string hostDir = commons::DirName(resolvConf);
  auto resolvedDir = fu::resolvePaths(hostDir);
  if (!resolvedDir) {
    return Fail(Error::WithCause(
        fmt::format("failed to evaluate symlinks for {}: {}", hostDir, resolvedDir.error().Message()),
        resolvedDir.error()));
  }
  if (resolvedDir->empty() || resolvedDir->front() != '/') {
    return Fail(fmt::format("failed to obtain resolv.conf path relative path: Rel: can't make {} relative to /",
                            *resolvedDir));
  }
  const std::string cleanDir = commons::CleanPath(*resolvedDir);
  const std::string rel = cleanDir.size() > 1 ? cleanDir.substr(1) : std::string(".");
  const std::string mirrorFile = commons::JoinPath({paths_.LowerDir, rel, "resolv.conf"});
  {
    std::lock_guard lk(mu_);
    mirrorFile_ = mirrorFile;
  }

  // The mirror's directories carry the owner, group and mode of their host counterparts.
  std::string host = "/";
  std::string mirror = paths_.LowerDir;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string component = rel.substr(i, j - i);
    i = j + 1;
    host = commons::JoinPath({host, component});
    mirror = commons::JoinPath({mirror, component});
    auto access = fu::FileAccessOfPath(host);
    if (!access) {
      return Fail(Error::WithCause(
          fmt::format("failed to get file access for path {}: {}", host, access.error().Message()), access.error()));
    }
    if (auto s = fu::ConditionalCreateDir(mirror, *access); !s) return s;
  }

  if (auto resolved = fu::resolvePaths(resolvConf)) {
    std::lock_guard lk(mu_);
    // Replacing the sync ends an earlier one that still runs.
    current_ = filesync::NewFileSync(resolvConf, mirrorFile);
    return Ok();
  } else {
    logger().Warnf("Link to DNS resolve file does not exist.",
                       lg::NamedErrorString("errorString", resolved.error()));
  }

  const std::string tmp = TmpResolvFile();
  commons::UniqueFd created(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!created.Valid()) {
    const Error cause = PathError("open", tmp);
    return Fail(Error::WithCause(fmt::format("Cannot create tmp resolv.conf: {}", cause.Message()), cause));
  }
  created.Reset();
  logger().Debugf("Create temp DNS resolve file.", lg::String("file", tmp));

  std::lock_guard lk(mu_);
  current_ = filesync::NewFileSync(tmp, mirrorFile);
  waiting_.store(true);
  waiter_ = std::make_unique<commons::TaskGroup>(
      commons::TaskGroup::Options{.name = "waiting for the DNS resolve file", .report = lg::TaskReport(logger())});
  if (auto st = waiter_->Start({}, [this](std::stop_token st) { checkExistence(st); }); !st) {
    waiting_.store(false);
    return Fail(st.error());
  }
  return Ok();
}

Status linuxOsDnsResolvModule::StartDnsResolv() {
  std::lock_guard op(opMu_);
  std::lock_guard lk(mu_);
  if (!current_) return Ok();
  return current_->StartSync();
}

void linuxOsDnsResolvModule::StopDnsResolv() {
  std::lock_guard op(opMu_);
  stopWaiter();
  std::lock_guard lk(mu_);
  // Being replaced or stopped: a watch that fails to stop is dropped all the same.
  if (current_) (void)current_->StopSync();
}

void linuxOsDnsResolvModule::stopWaiter() {
  std::unique_ptr<commons::TaskGroup> w;
  {
    // Under the lock: the waiting task looks at its stop token under the same lock before it
    // touches the current sync, so once this returns it changes nothing any more.
    std::lock_guard lk(mu_);
    if (waiter_) waiter_->Stop();
    w = std::move(waiter_);
  }
  w.reset();  // joins
  waiting_.store(false);
}

void linuxOsDnsResolvModule::checkExistence(std::stop_token st) {
  const std::string& path = paths_.ResolvConf;
  for (;;) {
    if (!clock_.Sleep(kCheckPeriod, st)) return;
    if (fu::resolvePaths(path)) break;
  }

  std::lock_guard lk(mu_);
  if (st.stop_requested()) return;
  logger().Info("Found DNS resolve file.");
  // Being replaced: a watch that fails to stop is dropped all the same.
  if (current_) (void)current_->StopSync();
  current_ = filesync::NewFileSync(path, mirrorFile_);
  if (auto s = current_->StartSync(); !s) {
    logger().Errorf("Can not start DNS resolve sync.", lg::NamedErrorString("errorString", s.error()));
  }
  ::unlink(TmpResolvFile().c_str());
  waiting_.store(false);
}

}  // namespace fg::dns
