#pragma once
// The external-process credential source: runs an operator's command line through "sh -c" and
// reads one JSON document from its standard output ({"Version":1,"AccessKeyId":..,
// "SecretAccessKey":..,"SessionToken":..,"Expiration":..}). The command's standard input and
// error are the daemon's own, so that it can prompt on a terminal.
//
// Each retrieval starts the command through the process spawner under a supervisor of its own
// (a child of this process, collected by the reaper, that is the subreaper of the command's
// whole tree) and waits for it with each wait bounded by Timeout: when it runs out, or the
// output grows beyond MaxBufSize bytes, the retrieval fails at once. Whatever way it ends, the
// supervisor then kills every process the command started, those that detached or started a
// session of their own included, and ends. The retrieval runs on the calling thread and starts
// no thread (but the reaper of its own that a provider without one makes).
//
// No lock: the credential cache (cloudsdk/credentials) runs one retrieval at a time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/credentials/credentials.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::process {
class Reaper;
}

namespace fg::cloudsdk::processcreds {

inline constexpr std::string_view kProviderName = "ProcessProvider";
inline constexpr std::size_t kDefaultBufSize = 8192;
inline constexpr std::chrono::minutes kDefaultTimeout{1};

inline constexpr std::string_view kErrCodeExecution = "ProcessProviderExecutionError";
inline constexpr std::string_view kErrCodeParse = "ProcessProviderParseError";
inline constexpr std::string_view kErrCodeVersion = "ProcessProviderVersionError";
inline constexpr std::string_view kErrCodeRequired = "ProcessProviderRequiredError";

class ProcessProvider final : public credentials::Provider, public credentials::Expirer {
 public:
  explicit ProcessProvider(std::string command);

  // How long before the output's expiration the credentials count as expired.
  commons::Duration ExpiryWindow{0};
  // The most output taken; a command that writes more fails the retrieval.
  std::size_t MaxBufSize = kDefaultBufSize;
  // Bound of each wait for the command.
  commons::Duration Timeout = kDefaultTimeout;
  // The reaper that collects the command's exit: the process's own, where it has one. None: one
  // of the provider's own, made at the first retrieval (only for a process without a reaper).
  std::shared_ptr<process::Reaper> Reaper;
  credentials::Expiry Expiry;

  Result<credentials::Value> Retrieve() override;
  bool IsExpired() override;
  commons::WallTime ExpiresAt() override { return Expiry.ExpiresAt(); }

 private:
  std::vector<std::string> originalCommand_;
  bool staticCreds_ = false;
};

using Option = std::function<void(ProcessProvider&)>;

// The provider over the command line, with MaxBufSize 8192, Timeout 1 minute and ExpiryWindow 0
// before the options run.
std::shared_ptr<ProcessProvider> NewProcessProvider(std::string command, std::vector<Option> options = {});
// A credential cache over it.
std::shared_ptr<credentials::Credentials> NewCredentials(std::string command, std::vector<Option> options = {});

}  // namespace fg::cloudsdk::processcreds
