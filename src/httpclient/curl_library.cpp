#include <dlfcn.h>

#include <fmt/format.h>

#include "httpclient/curl_internal.h"

namespace fg::httpclient {
namespace {

template <typename Fn>
Status bind(void* lib, const char* library, const char* name, Fn& fn) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    const char* err = ::dlerror();
    return Failf("{} lacks {}: {}", library, name, err ? err : "no such symbol");
  }
  fn = reinterpret_cast<Fn>(sym);
  return Ok();
}

}  // namespace

Result<CurlApi> LoadCurl(const char* library) {
  // Local: the names stay out of the process's global scope. Never closed: the handles, shares
  // and URL objects the clients keep live as long as the process.
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    return Failf("cannot load {}: {}", library, err ? err : "unknown error");
  }
  CurlApi api{};
  for (Status st : {
           bind(lib, library, "curl_global_init", api.global_init),
           bind(lib, library, "curl_free", api.free),
           bind(lib, library, "curl_url", api.url),
           bind(lib, library, "curl_url_cleanup", api.url_cleanup),
           bind(lib, library, "curl_url_set", api.url_set),
           bind(lib, library, "curl_url_get", api.url_get),
           bind(lib, library, "curl_url_strerror", api.url_strerror),
           bind(lib, library, "curl_share_init", api.share_init),
           bind(lib, library, "curl_share_setopt", api.share_setopt),
           bind(lib, library, "curl_share_cleanup", api.share_cleanup),
           bind(lib, library, "curl_easy_init", api.easy_init),
           bind(lib, library, "curl_easy_setopt", api.easy_setopt),
           bind(lib, library, "curl_easy_perform", api.easy_perform),
           bind(lib, library, "curl_easy_getinfo", api.easy_getinfo),
           bind(lib, library, "curl_easy_strerror", api.easy_strerror),
           bind(lib, library, "curl_easy_cleanup", api.easy_cleanup),
           bind(lib, library, "curl_slist_append", api.slist_append),
           bind(lib, library, "curl_slist_free_all", api.slist_free_all),
       }) {
    if (!st) return Fail(st.error());
  }
  return api;
}

Result<const CurlApi*> Curl() {
  static const Result<CurlApi> loaded = []() -> Result<CurlApi> {
    auto api = LoadCurl(kCurlLibrary);
    if (!api) return api;
    if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return Failf("cannot initialise {}: {}", kCurlLibrary, api->easy_strerror(rc));
    return api;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace fg::httpclient
