#pragma once
// The Linux resolver mirror: a copy of the host's resolv.conf at the same place below the DNS
// lower directory, kept in step by one FileSync. When the host's file is a link to nothing yet
// (a resolver service that has not started), containers see an empty file until the target
// appears; one waiting task looks for it every second and then switches the mirror over.
#include <memory>
#include <string>

#include "commons/clock.h"
#include "commons/error.h"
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

// The mirror with what tests and diagnostics read of it.
class DnsResolvModule : public IPlatDnsResolution {
 public:
  // Replaces the current sync with a new, stopped one. While the host's file is a dangling link
  // the new sync copies the empty stand-in, and one waiting task (never more: an earlier one is
  // ended first) switches to the host's file once it resolves.
  Status InitializeDnsResolv() override = 0;
  // Also ends the waiting task, so a set-up torn down leaves nothing running.
  void StopDnsResolv() override = 0;

  // The mirror file ("" before the first initialisation).
  virtual std::string MirrorFile() const = 0;
  // The stand-in source: the write directory joined with "resolvtmp.conf".
  virtual std::string TmpResolvFile() const = 0;
  // True while a waiting task looks for the host's file.
  virtual bool Waiting() const = 0;
  // The source of the current sync ("" when there is none).
  virtual std::string CurrentSource() const = 0;
  virtual bool SyncRunning() const = 0;
};

// The Linux mirror over paths; the clock paces the waiting task. Destroying it ends the waiting
// task and the running sync.
std::unique_ptr<DnsResolvModule> NewDnsResolvModule(DnsResolvPaths paths, commons::Clock& clock = commons::RealClock());

}  // namespace fg::dns
