#pragma once
// The host's name-resolution settings as containers see them: a mirror of the resolver file
// below the DNS lower directory, laid out like the host's root, that follows every change of
// the host's file. Nothing on the host is ever changed.
#include "commons/error.h"

namespace fg::dns {

class IPlatDnsResolution {
 public:
  virtual ~IPlatDnsResolution() = default;
  // Prepares the mirror's directories and chooses what to mirror; starts no copying.
  virtual Status InitializeDnsResolv() = 0;
  // Starts keeping the mirror in step.
  virtual Status StartDnsResolv() = 0;
  // Stops keeping the mirror in step; failures are dropped.
  virtual void StopDnsResolv() = 0;
};

}  // namespace fg::dns
