#pragma once
// The key server's loader for tests. Principals come from a table the test fills; keys and
// certificate chains from the files a principal names (plain paths), read by the daemon's own
// file loader. Every LoadKey reads again and is counted, so tests can see that keys are never
// kept. A test can also:
//   - put another loader behind this one: names missing from the table, and every key and
//     chain, go to it with their locations as they are;
//   - let every name missing from the table name itself (key and certificate location);
//   - fix the answer of every LoadKey, or make LoadKey of one location fail.
// In fg_testing_keys.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "keyserver/principal.h"

namespace fg::testing {

class FakeKeyLoader final : public keyserver::SecurityObjectResolverLoader {
 public:
  using Key = Result<std::shared_ptr<const keyserver::PrivateKey>>;

  FakeKeyLoader();
  explicit FakeKeyLoader(std::shared_ptr<const keyserver::SecurityObjectResolverLoader> behind);

  std::map<std::string, keyserver::SecurityPrincipal, std::less<>> principals;
  // A name missing from the table names itself.
  bool anyName = false;
  // When set, every LoadKey's answer.
  std::optional<Key> key;
  // Key locations whose LoadKey fails with the error.
  std::map<std::string, Error, std::less<>> failingKeys;
  mutable std::atomic<int> keyLoads{0};

  std::optional<keyserver::SecurityPrincipal> GetPrincipalByName(std::string_view name) const override;
  Result<keyserver::CertificateChain> LoadCertificate(std::string_view uri) const override;
  Key LoadKey(std::string_view uri) const override;

 private:
  const std::shared_ptr<const keyserver::SecurityObjectResolverLoader> behind_;
  const bool plainPaths_;
};

}  // namespace fg::testing
