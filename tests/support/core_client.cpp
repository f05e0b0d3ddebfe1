/*
 * Builds a client in layers, loader, then TLS configuration, then HTTP client, each function
 * calling the one before it; failures are recorded as non-fatal expectations, so the functions
 * still return.
 */
#include "support/core_client.h"

#include <gtest/gtest.h>

#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"

namespace fg::testing {

std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> CoreLoader(const fakes::StandInCloud& cloud) {
  auto loader = keyserver::NewSecurityObjectLoader();
  auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
  EXPECT_TRUE(doc) << doc.error().Message();
  // Without a parsed document the loader is returned unconfigured, not null.
  if (doc) {
    auto set = loader->SetConfiguration(cloud.Dir(), *doc);
    EXPECT_TRUE(set) << set.error().Message();
  }
  return loader;
}

std::shared_ptr<const httpclient::TlsConfig> CoreHttpTls(const fakes::StandInCloud& cloud) {
  auto tls = keyserver::GenerateIvrelHttpTLSConfig(*CoreLoader(cloud));
  EXPECT_TRUE(tls) << tls.error().Message();
  // A null here goes straight on to GenerateHttpClient when CoreHttpClient is the caller.
  return tls ? *tls : nullptr;
}

std::shared_ptr<const httpclient::HttpClient> CoreHttpClient(const fakes::StandInCloud& cloud,
                                                             std::chrono::nanoseconds timeout) {
  return httpclient::GenerateHttpClient(CoreHttpTls(cloud), timeout);
}

}  // namespace fg::testing
