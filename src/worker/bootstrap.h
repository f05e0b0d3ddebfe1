#pragma once
// Per-function steps that the worker process factories run before they create a worker's
// process. Only the stream processor has one of its own: it hands the storage root that the user
// configured for it to the function's user.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "group/system/system_lumos.h"
#include "registry/function_config.h"

namespace fg::worker {

using group::system::kStreamManagerZrn;
inline constexpr std::string_view kStreamManagerUserProvidedRootDirVar = "STREAM_MANAGER_USER_PROVIDED_ROOT_DIR";
inline constexpr std::string_view kStreamManagerStoreRootDirVar = "STREAM_MANAGER_STORE_ROOT_DIR";

class WorkerProcessBootstrapper {
 public:
  virtual ~WorkerProcessBootstrapper() = default;
  virtual Status Bootstrap() = 0;
};

// Does nothing; every function without a bootstrapper of its own gets it.
class DefaultWorkerProcessBootstrapper final : public WorkerProcessBootstrapper {
 public:
  Status Bootstrap() override { return Ok(); }
};

// Gives the configured store root of the stream processor to the function's user and group with
// mode 0700. A root that is "/", the core root, the write directory or a directory above one of
// them is refused: handing it to a function user would hand over the whole installation.
class StreamManagerWorkerProcessBootstrapper final : public WorkerProcessBootstrapper {
 public:
  explicit StreamManagerWorkerProcessBootstrapper(std::shared_ptr<const registry::FunctionConfig> functionConfig)
      : functionConfig_(std::move(functionConfig)) {}
  Status Bootstrap() override;

 private:
  std::shared_ptr<const registry::FunctionConfig> functionConfig_;
};

// The bootstrapper of the configuration's function: the table's entry for its ZRN, else the
// default one.
std::unique_ptr<WorkerProcessBootstrapper> CreateWorkerProcessBootstrapper(const registry::FunctionConfig& config);

}  // namespace fg::worker
