#pragma once
// The instance-role credential source: reads the role credentials of the virtual machine
// through the instance-metadata client, the role list first (its first line names the role),
// then that role's credentials, at every retrieval. Credentials without an expiration count as
// expired at once. A role name that is empty, "." or "..", or holds "/", "\\", "?" or "#",
// as written or with its percent-escapes decoded, is refused ("SerializationError", as a role
// list that cannot be read): it would read some other path of the service, or the list again.
//
// No lock: the credential cache (cloudsdk/credentials) serialises retrievals and expiry reads.
#include <memory>
#include <stop_token>
#include <string_view>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/instancemetadata/client.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::instancerolecreds {

inline constexpr std::string_view kProviderName = "KomputeRoleProvider";
inline constexpr std::string_view kRoleListPath = "permia/security-credentials/";
// The longest line of the role list.
inline constexpr std::size_t kMaxRoleLine = 65536;

class KomputeRoleProvider final : public credentials::ProviderWithContext, public credentials::Expirer {
 public:
  KomputeRoleProvider(std::shared_ptr<instancemetadata::KomputeMetadata> client, commons::Duration expiryWindow)
      : Client(std::move(client)), ExpiryWindow(expiryWindow) {}

  std::shared_ptr<instancemetadata::KomputeMetadata> Client;
  commons::Duration ExpiryWindow{0};
  credentials::Expiry Expiry;

  Result<credentials::Value> RetrieveWithContext(std::stop_token ctx) override;
  Result<credentials::Value> Retrieve() override { return RetrieveWithContext({}); }
  bool IsExpired() override { return Expiry.IsExpired(); }
  commons::WallTime ExpiresAt() override { return Expiry.ExpiresAt(); }
};

}  // namespace fg::cloudsdk::instancerolecreds
