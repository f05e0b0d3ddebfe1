#pragma once
// The stand-in log service as the log benchmarks reach it: by the region's name, through a
// private mount namespace whose /etc/hosts names the stand-in's hosts; with the core's TLS
// configuration made by the key server, as the daemon makes it; and, for the peer figure, a raw
// libcurl handle POSTing to it on one kept-alive connection.
#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/loader.h"
#include "keyserver/tls.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace fg::bench {

// Entered before the stand-in's threads start (a namespace is entered by one thread); its hosts
// file is empty until the stand-in names its hosts in it (Name).
struct HostsNamespace {
  testing::TempDir dir;
  explicit HostsNamespace(const std::string& name) : dir(name) {
    testing::WriteFile(dir / "hosts", "");
    if (auto failed = testing::EnterHostsNamespace(dir / "hosts"); !failed.empty()) throw std::runtime_error(failed);
  }
  void Name(const fakes::StandInCloud& cloud) { testing::WriteFile(dir / "hosts", cloud.HostsFile()); }
};

// An HTTP client with the core's certificate and key, as the key server loads them from the
// stand-in's files. Throws on failure: a benchmark without it measures nothing.
inline std::shared_ptr<const httpclient::HttpClient> CoreHttpClient(const fakes::StandInCloud& cloud,
                                                                    std::chrono::nanoseconds timeout) {
  auto loader = keyserver::NewSecurityObjectLoader();
  auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
  if (!doc || !loader->SetConfiguration(cloud.Dir(), *doc)) throw std::runtime_error("key server");
  auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
  if (!tls) throw std::runtime_error(tls.error().Message());
  return httpclient::GenerateHttpClient(*tls, timeout);
}

// One easy handle POSTing to the stand-in log service's "/" with the core's certificate, the
// replies dropped: one connection, kept alive.
class RawLogsPost {
 public:
  RawLogsPost(const fakes::StandInCloud& cloud, const std::vector<std::string>& headers)
      : curl_(curl_easy_init()) {
    const std::string url = "https://" + cloud.LogsHost() + "/";
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, cloud.Ca().CaFile().c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLCERT, cloud.Core().cert.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLKEY, cloud.Core().key.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &discard);
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  ~RawLogsPost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  RawLogsPost(const RawLogsPost&) = delete;
  RawLogsPost& operator=(const RawLogsPost&) = delete;

  // The reply's status; 0 when the exchange failed.
  long Post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  static std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

}  // namespace fg::bench
