#include "daemon/context.h"

#include <utility>

#include "dir/dir_library.h"

namespace fg::daemon {

CoreContext ContextFromProcess() {
  CoreContext ctx;
  ctx.coreThing = config::GetProcessedCoreThingConfig();
  ctx.system = config::GetSystemConfig();
  ctx.runtime = config::GetRuntime();
  ctx.dirs = dir::ProcessDirLibrary();
  return ctx;
}

Result<CoreContext> LoadCoreContext(const std::string& corePackageDir, int32_t portFlag) {
  config::SetCorePackageDir(corePackageDir);
  config::SetDaemonPortFlag(portFlag);
  if (auto st = config::Load(); !st) return Fail(st.error());

  auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(corePackageDir));
  lib->SetWriteDir(config::WriteDirectory());
  dir::SetProcessDirLibrary(lib);

  CoreContext ctx = ContextFromProcess();
  return ctx;
}

}  // namespace fg::daemon
