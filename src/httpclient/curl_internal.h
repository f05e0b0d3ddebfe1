#pragma once
// Package-private: libcurl, bound at run time. Nothing links libcurl: the first request loads
// "libcurl.so.4" and looks up the handful of functions the client calls, so a program that
// merely carries (or creates) HTTP clients pays nothing for curl at start. <curl/curl.h> is here
// for types and constants only; calling a curl_* function directly would bring the link back.
#include <curl/curl.h>

#include "commons/error.h"

namespace fg::httpclient {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The functions of libcurl the client uses, by their names without the "curl_" prefix.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The process's libcurl, loaded and globally initialised by the first call; every later call
// returns the same table, or the same error when it could not be loaded.
Result<const CurlApi*> Curl();

// Loads the named library and binds the table from it (no global initialisation): what Curl
// does once, apart for the tests of its failures.
Result<CurlApi> LoadCurl(const char* library);

}  // namespace fg::httpclient
