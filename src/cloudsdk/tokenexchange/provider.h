#pragma once
// The token exchange as a source of the cloud SDK's credentials. Each successful retrieval lets
// the SDK's credential cache keep the credentials until the earlier of their expiration and five
// minutes from then, so the exchange is asked again at least every five minutes.
//
// No lock of its own: the SDK's credential cache (cloudsdk/credentials Credentials) serialises the
// retrieval (writer of the cache expiry) and IsExpired (its reader). Other users must do the same.
// Failures are returned as they came from the client; a failed retrieval keeps the previous
// cache expiry. Every Value returned, also with an error, names the provider "CredswapProvider".
#include <memory>
#include <stop_token>

#include "commons/clock.h"
#include "commons/error.h"
#include "cloudclients/tokenexchange/client.h"
#include "cloudsdk/credentials/credentials.h"

namespace fg::cloudsdk::tokenexchange {

inline constexpr std::string_view kProviderName = "CredswapProvider";
inline constexpr std::chrono::minutes kCacheLifetime{5};

class credbrokerProvider final : public cloudsdk::credentials::ProviderWithContext,
                                 public cloudsdk::credentials::Expirer {
 public:
  // clock: calendar time (WallNow) for the cache expiry; null is the real clock.
  explicit credbrokerProvider(std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client,
                              commons::Clock* clock = nullptr);

  Result<cloudsdk::credentials::Value> Retrieve() override { return RetrieveWithContext({}); }
  Result<cloudsdk::credentials::Value> RetrieveWithContext(std::stop_token ctx) override;
  bool IsExpired() override;
  // When the cache of the last successful retrieval ends; zero before the first.
  commons::WallTime ExpiresAt() override { return cacheExpiry_; }

 private:
  std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client_;
  commons::Clock* clock_;
  commons::WallTime cacheExpiry_{};  // zero until the first successful retrieval
};

std::shared_ptr<credbrokerProvider> NewCredbrokerProvider(std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client,
                                                          commons::Clock* clock = nullptr);

}  // namespace fg::cloudsdk::tokenexchange
