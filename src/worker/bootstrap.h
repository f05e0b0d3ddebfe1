#pragma once
// Per-function steps that the worker process factories run before they create a worker's
// process. Only the stream processor has one of its own: it hands the storage root that the user
// configured for it to the function's user.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "dir/dir_library.h"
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

// The bootstrapper of the configuration's function: the table's entry for its ZRN, else one that
// does nothing. Only the stream processor has one of its own: it gives the configured store root
// to the function's user and group with mode 0700, and refuses a root that is "/", the core root,
// the write directory or a directory above one of them (handing it to a function user would hand
// over the whole installation). The core root and write directory are those of dirs.
std::unique_ptr<WorkerProcessBootstrapper> CreateWorkerProcessBootstrapper(const registry::FunctionConfig& config,
                                                                           const dir::DirLibrary& dirs);

}  // namespace fg::worker
