/*
 * Loads the configuration first, because the directory library needs the write directory that the
 * load yields, then moves the records and the library into a fresh context. A failed load returns
 * its error before any library is made.
 */
#include "daemon/context.h"

#include <utility>

#include "dir/dir_library.h"

namespace fg::daemon {

Result<CoreContext> LoadCoreContext(const std::string& corePackageDir, int32_t portFlag,
                                    config::KeyServerConfigurator& keyServer) {
  auto loaded = config::Load(corePackageDir, portFlag, keyServer);
  if (!loaded) return Fail(loaded.error());

  auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(corePackageDir));
  // Done while the library is still mutable: the context holds it as a pointer to const.
  lib->SetWriteDir(loaded->writeDirectory);

  CoreContext ctx;
  ctx.coreThing = std::move(loaded->coreThing);
  ctx.system = std::move(loaded->system);
  ctx.runtime = std::move(loaded->runtime);
  ctx.dirs = std::move(lib);
  return ctx;
}

}  // namespace fg::daemon
