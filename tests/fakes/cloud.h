#pragma once
// The stand-in cloud put together for tests of the core's cloud clients: in one temporary
// directory the test CA, the HTTPS server's certificate (the cloud's host names, 127.0.0.1 and
// localhost), the core's device certificate and a stranger's (signed by the same CA, unknown to
// the cloud), the HTTPS server with the token exchange knowing the core's certificate, and the
// key server's "crypto" configuration naming the core's files (CryptoConfigJson), so tests
// build the core's TLS configuration exactly as the daemon does. The broker is started on
// demand (StartBroker), as most tests need none.
#include <memory>
#include <string>

#include "fakes/broker.h"
#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "fakes/token_exchange.h"
#include "support/temp_dir.h"

namespace fg::fakes {

struct CloudOptions {
  KeyAlg caAlg = KeyAlg::Ec;
  KeyAlg coreAlg = KeyAlg::Ec;
  std::string coreCn = "fg-core-1";
};

class StandInCloud {
 public:
  explicit StandInCloud(CloudOptions options = {});

  const TestCa& Ca() const { return ca_; }
  const CertFiles& Core() const { return core_; }
  const CertFiles& Stranger() const { return stranger_; }
  const std::string& Dir() const { return dir_.path(); }
  FakeHttpsServer& Https() { return *https_; }
  FakeTokenExchange& TokenExchange() { return *exchange_; }
  // "127.0.0.1:<port>" of the HTTPS server.
  std::string HttpEndpoint() const;
  // The credentials the token exchange hands the core, expiring at the given RFC 3339 time.
  FakeCredentials CoreCredentials(const std::string& expiration) const;
  void SetCoreCredentials(FakeCredentials credentials);

  // A config.json document whose "crypto" section names the CA and the core's key and
  // certificate (or another pair) as file:// locations.
  std::string CryptoConfigJson() const;
  std::string CryptoConfigJson(const CertFiles& device) const;

  MosquittoBroker& StartBroker(const std::string& acl = kAllowAllAcl);

 private:
  testing::TempDir dir_{"fg-cloud"};
  TestCa ca_;
  CertFiles https_cert_, broker_cert_, core_, stranger_;
  std::unique_ptr<FakeHttpsServer> https_;
  std::unique_ptr<FakeTokenExchange> exchange_;
  std::unique_ptr<MosquittoBroker> broker_;
};

}  // namespace fg::fakes
