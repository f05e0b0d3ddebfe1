#pragma once
// The container-endpoint credential source: GETs temporary credentials as JSON from an HTTP
// endpoint that a container host offers (the daemon's own for its functions), presenting an
// authorization token when it has one. A reply without an expiration gives credentials that
// never expire by themselves (only the cache's Expire fetches them again); one with an
// expiration lets them expire that long before it less the expiry window.
//
// No redirect is followed, whatever the endpoint: the endpoint was checked (a loopback host, or
// the container host's own address), the place a redirect names was not. An error reply's
// "message", and the body kept when an error reply cannot be decoded, are held up to
// errors::kMaxPeerText bytes, with a mark where they were cut.
//
// No lock: the credential cache (cloudsdk/credentials) runs one retrieval at a time and reads
// IsExpired from other threads only while none runs. The HTTP work runs on the calling thread.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/request/handlers.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::containercreds {

inline constexpr std::string_view kProviderName = "CredentialsEndpointProvider";
inline constexpr std::string_view kServiceName = "CredentialsEndpoint";
// The code of every failed retrieval ("failed to load credentials", the request's error as
// cause) and of a refused endpoint (cloudsdk/defaults).
inline constexpr std::string_view kErrCodeEndpoint = "CredentialsEndpointError";
// The limit of one attempt (connecting, the TLS handshake, the whole reply) when the
// configuration's HTTP client has none.
inline constexpr std::chrono::seconds kAttemptTimeout{1};

class Provider final : public credentials::ProviderWithContext, public credentials::Expirer {
 public:
  std::unique_ptr<client::Client> Client;
  // How long before the reply's expiration the credentials count as expired.
  commons::Duration ExpiryWindow{0};
  // Sent as "Authorization" exactly as given, when not empty.
  std::string AuthorizationToken;
  // The address the endpoint's host name was checked to resolve to (cloudsdk/defaults): the
  // connection goes there and nowhere else, while the name stays the request's host and the one
  // an https endpoint's certificate must match. Empty: the endpoint's host as it resolves.
  std::string PinnedAddress;
  // The recorded expiry (its clock may be replaced by an option).
  credentials::Expiry Expiry;

  Result<credentials::Value> RetrieveWithContext(std::stop_token ctx) override;
  Result<credentials::Value> Retrieve() override { return RetrieveWithContext({}); }
  // False for good once a reply came without an expiration; else the expiry's verdict.
  bool IsExpired() override;
  commons::WallTime ExpiresAt() override { return Expiry.ExpiresAt(); }

 private:
  bool staticCreds_ = false;
};

using Option = std::function<void(Provider&)>;

// The provider over a client made from the configuration (its HTTP client, given
// kAttemptTimeout when it has no time limit, and its retry count as it is), a copy of the handler lists and the endpoint URL, which is requested as it stands
// (its own path and query). The reply and error decoders and the endpoint check are installed;
// the options run last.
std::shared_ptr<Provider> NewProviderClient(config::Config cfg, const request::Handlers& handlers,
                                            std::string endpoint, std::vector<Option> options = {});

}  // namespace fg::cloudsdk::containercreds
