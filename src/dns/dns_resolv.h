#pragma once
// The Linux resolver mirror: a copy of the host's resolv.conf at the same place below the DNS
// lower directory, kept in step by one FileSync. When the host's file is a link to nothing yet
// (a resolver service that has not started), containers see an empty file until the target
// appears; one waiting task looks for it every second and then switches the mirror over.
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "commons/clock.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "filesync/file_sync.h"
#include "dns/dns.h"

namespace fg::dns {

struct DnsResolvPaths {
  // The DNS lower directory: the root of the mirror.
  std::string LowerDir;
  // The write directory, home of the empty stand-in source ("resolvtmp.conf").
  std::string WriteDir;
  // The host's resolver file.
  std::string ResolvConf = "/etc/resolv.conf";
};

class linuxOsDnsResolvModule final : public IPlatDnsResolution {
 public:
  // The clock paces the waiting task.
  explicit linuxOsDnsResolvModule(DnsResolvPaths paths, commons::Clock& clock = commons::RealClock());
  // Ends the waiting task and the running sync.
  ~linuxOsDnsResolvModule() override;
  linuxOsDnsResolvModule(const linuxOsDnsResolvModule&) = delete;
  linuxOsDnsResolvModule& operator=(const linuxOsDnsResolvModule&) = delete;

  // Replaces the current sync with a new, stopped one. While the host's file is a dangling link
  // the new sync copies the empty stand-in, and one waiting task (never more: an earlier one is
  // ended first) switches to the host's file once it resolves.
  Status InitializeDnsResolv() override;
  Status StartDnsResolv() override;
  // Also ends the waiting task, so a set-up torn down leaves nothing running.
  void StopDnsResolv() override;

  // The mirror file ("" before the first initialisation).
  std::string MirrorFile() const;
  // The stand-in source: the write directory joined with "resolvtmp.conf".
  std::string TmpResolvFile() const;
  // True while a waiting task looks for the host's file.
  bool Waiting() const { return waiting_.load(); }
  // The source of the current sync ("" when there is none).
  std::string CurrentSource() const;
  bool SyncRunning() const;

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

}  // namespace fg::dns
