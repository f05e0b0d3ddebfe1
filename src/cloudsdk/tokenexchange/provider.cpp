#include "cloudsdk/tokenexchange/provider.h"

#include <openssl/crypto.h>

#include "commons/quote.h"
#include "commons/timefmt.h"

namespace fg::cloudsdk::tokenexchange {

credbrokerProvider::credbrokerProvider(std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client,
                                       commons::Clock* clock)
    : client_(std::move(client)), clock_(clock ? clock : &commons::RealClock()) {}

Result<cloudsdk::credentials::Value> credbrokerProvider::RetrieveWithContext(std::stop_token ctx) {
  auto resp = client_->AssumeRoleWithCertificate(std::move(ctx));
  // The name travels with failures too, so the SDK can say which provider failed.
  if (!resp) return Fail(cloudsdk::credentials::WithProviderName(resp.error(), kProviderName));
  auto& c = resp->Credentials;
  auto expiration = commons::ParseRfc3339(c.Expiration);
  if (!expiration) {
    for (auto* secret : {&c.AccessKeyId, &c.SecretAccessKey, &c.SessionToken}) OPENSSL_cleanse(secret->data(), secret->size());
    return Fail(cloudsdk::credentials::WithProviderName(
        Error::Format("Unable to parse Expiration time from Credbroker Response: {}, error: {}",
                      commons::CutText(c.Expiration, commons::kMaxShownTimeText, "expiration"),
                      expiration.error().Message()),
        kProviderName));
  }
  auto expiry = clock_->WallNow() + kCacheLifetime;
  if (expiry > *expiration) expiry = std::chrono::time_point_cast<commons::WallTime::duration>(*expiration);
  cacheExpiry_ = expiry;
  return cloudsdk::credentials::Value{std::move(c.AccessKeyId), std::move(c.SecretAccessKey), std::move(c.SessionToken),
                                   std::string(kProviderName)};
}

bool credbrokerProvider::IsExpired() {
  return cacheExpiry_ == commons::WallTime{} || clock_->WallNow() > cacheExpiry_;
}

std::shared_ptr<credbrokerProvider> NewCredbrokerProvider(std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client,
                                                          commons::Clock* clock) {
  return std::make_shared<credbrokerProvider>(std::move(client), clock);
}

}  // namespace fg::cloudsdk::tokenexchange
