#include <dlfcn.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "clonebinary/clonebinary.h"
#include "commons/fd.h"
#include "daemon/cloud_module.h"

namespace fg::daemon {

Result<CloudModule*> OpenCloudModule(std::span<const unsigned char> image, const std::string& name) {
  auto fail = [&](const std::string& why) { return Fail(Error::Format("load the cloud module: {}", why)); };
  auto created = clonebinary::memfdCreate(name);
  if (!created) return fail(created.error().Message());
  // The descriptor may go once the module is mapped: the mapping keeps the file.
  commons::UniqueFd fd(*created);
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (auto st = commons::WriteAll(fd.Get(), bytes, {}, commons::FdKind::NotSocket); !st)
    return fail(st.error().Message());
  if (auto st = clonebinary::memfdSeal(fd.Get()); !st) return fail(st.error().Message());
  return OpenCloudModuleFile(fd.Get());
}

Result<CloudModule*> OpenCloudModuleFile(int fd) {
  auto fail = [&](const std::string& why) { return Fail(Error::Format("load the cloud module: {}", why)); };
  // RTLD_NOW: a symbol the daemon lacks is an error here, at start, not a crash at its first
  // call. RTLD_LOCAL: nothing else binds to the module's names.
  void* handle = ::dlopen(clonebinary::fileToProcFdPath(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return fail(err ? err : "unknown error");
  }
  ::dlerror();
  void* entry = ::dlsym(handle, kCloudModuleEntry);
  if (entry == nullptr) {
    const char* err = ::dlerror();
    std::string why = err ? err : fmt::format("no {}", kCloudModuleEntry);
    // Unloaded, or a later load from the same descriptor path would be handed this one again.
    ::dlclose(handle);
    return fail(why);
  }
  CloudModule* module = reinterpret_cast<CloudModuleEntry>(entry)();
  if (module == nullptr) return fail(fmt::format("{} returned nothing", kCloudModuleEntry));
  return module;
}

}  // namespace fg::daemon
