#pragma once
// The daemon's cloud half: every package that needs TLS or HTTP clients (OpenSSL, libcurl) lives
// in a shared object of its own, so the program the function inits are executed from maps none
// of those libraries. The module's bytes are part of the daemon's program file (built with it,
// from the same sources); the daemon proper, never an init, loads them from a sealed memory file
// before it loads its configuration, so the running code can no more be replaced than the
// program itself.
//
// The module resolves the packages it does not carry (commons, logging, configuration, ...)
// against the daemon's own exported symbols: one logger registry, one set of appenders and
// configuration records for the whole process. A symbol the daemon does not provide fails the
// build of the daemon (the module's imports are required of its link) and, failing that, the
// load (every symbol is bound when it is loaded).
//
// Adding a call: a pure virtual member here, and its override in the module
// (src/daemon/cloud/module.cpp) forwarding to the package.
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "commons/error.h"

namespace fg::httpclient {
class HttpClient;
class TlsConfig;
}  // namespace fg::httpclient

namespace fg::daemon {

class CloudModule {
 public:
  // httpclient::GenerateHttpClient: tls may be null (the system's authorities, no client
  // certificate); timeout 0 means no limit.
  virtual std::shared_ptr<const httpclient::HttpClient> GenerateHttpClient(
      std::shared_ptr<const httpclient::TlsConfig> tls, std::chrono::nanoseconds timeout) const = 0;

 protected:
  // Lives as long as the process; never deleted through this interface.
  ~CloudModule() = default;
};

// The one symbol the module exports: extern "C" CloudModule* fg_cloud_module().
inline constexpr const char* kCloudModuleEntry = "fg_cloud_module";
using CloudModuleEntry = CloudModule* (*)();

// The name of the memory file the module is loaded from, as /proc/<pid>/maps shows it
// ("/memfd:fg_cloud_module (deleted)").
inline constexpr const char* kCloudModuleName = "fg_cloud_module";

// Loads a module from its bytes: a sealed memory file named name, opened with every symbol bound
// at once (a missing one is the error), its entry called. The module stays loaded for the life
// of the process.
Result<CloudModule*> OpenCloudModule(std::span<const unsigned char> image, const std::string& name);

// The daemon's own module, from the bytes built into its program. Only the daemon program links
// those bytes: call it from there.
Result<CloudModule*> LoadCloudModule();

}  // namespace fg::daemon
