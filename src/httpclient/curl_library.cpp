/*
 * Binds libcurl's functions at run time and hands the process one shared table of them. LoadCurl
 * opens a library and fills a table by symbol name; Curl does this once for kCurlLibrary,
 * initialises curl globally and keeps the outcome in a static. Callers get a pointer into that
 * static.
 */
#include <fmt/format.h>

#include "commons/dynlib.h"
#include "httpclient/curl_internal.h"

namespace fg::httpclient {

Result<CurlApi> LoadCurl(const char* library) {
  // Local: the names stay out of the process's global scope. Never closed: the handles, shares
  // and URL objects the clients keep live as long as the process.
  auto opened = commons::OpenLibrary(library);
  if (!opened) return Fail(opened.error());
  void* lib = *opened;
  auto bind = [&](const char* name, auto& fn) { return commons::BindSymbol(lib, library, name, fn); };
  CurlApi api{};
  // The braced list runs every bind, in order, before the loop looks at a result. The first
  // failure in list order is returned, so no half-filled table gets out.
  for (Status st : {
           bind("curl_global_init", api.global_init),
           bind("curl_free", api.free),
           bind("curl_url", api.url),
           bind("curl_url_cleanup", api.url_cleanup),
           bind("curl_url_set", api.url_set),
           bind("curl_url_get", api.url_get),
           bind("curl_url_strerror", api.url_strerror),
           bind("curl_share_init", api.share_init),
           bind("curl_share_setopt", api.share_setopt),
           bind("curl_share_cleanup", api.share_cleanup),
           bind("curl_easy_init", api.easy_init),
           bind("curl_easy_setopt", api.easy_setopt),
           bind("curl_easy_perform", api.easy_perform),
           bind("curl_easy_getinfo", api.easy_getinfo),
           bind("curl_easy_strerror", api.easy_strerror),
           bind("curl_easy_cleanup", api.easy_cleanup),
           bind("curl_slist_append", api.slist_append),
           bind("curl_slist_free_all", api.slist_free_all),
       }) {
    if (!st) return Fail(st.error());
  }
  return api;
}

Result<const CurlApi*> Curl() {
  // A function-local static is initialised once even when threads race; the others wait. A failure
  // is stored too, so it is never retried.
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
