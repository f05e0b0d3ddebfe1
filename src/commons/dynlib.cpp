/*
 * Wraps dlopen and dlsym so that failures come back as errors carrying the dlerror text.
 */
#include "commons/dynlib.h"

#include <dlfcn.h>

namespace fg::commons {

Result<void*> OpenLibrary(const char* library) {
  // RTLD_NOW resolves undefined symbols here, so a missing one fails the load, not a later call.
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    return Failf("cannot load {}: {}", library, err ? err : "unknown error");
  }
  return lib;
}

Result<void*> LibrarySymbol(void* lib, const char* library, const char* name) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);
  // A symbol whose address is null also counts as lacking.
  if (sym == nullptr) {
    const char* err = ::dlerror();
    return Failf("{} lacks {}: {}", library, name, err ? err : "no such symbol");
  }
  return sym;
}

}  // namespace fg::commons
