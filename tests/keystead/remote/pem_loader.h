#pragma once
// A test loader over PEM files: principals from a table, keys and certificate chains read by the
// daemon's own loader from the files they name (plain paths). Every LoadKey reads the file again
// and is counted, so tests can see that keys are never kept.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keystead/common/principal.h"

namespace fg::keystead::testing {

class PemFileLoader final : public SecurityObjectResolverLoader {
 public:
  std::map<std::string, SecurityPrincipal, std::less<>> principals;
  mutable std::atomic<int> keyLoads{0};

  std::optional<SecurityPrincipal> GetPrincipalByName(std::string_view name) const override;
  Result<CertificateChain> LoadCertificate(std::string_view uri) const override;
  Result<std::shared_ptr<const PrivateKey>> LoadKey(std::string_view uri) const override;
};

// The key of PEM text, in memory.
Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem);

// Runs a shell command and gives what it printed on standard output.
std::string Shell(const std::string& cmd);

}  // namespace fg::keystead::testing
