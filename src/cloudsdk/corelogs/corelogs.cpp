/*
 * Builds a log service client from plain settings. The region picks the service's endpoint and
 * signing scope from the built-in model, the token exchange becomes the source of a credentials
 * cache, and both go into a client with the SDK's default handlers plus a parameter check. One
 * HTTP client serves the token exchange and the log calls alike.
 */
#include "cloudsdk/corelogs/corelogs.h"

#include <utility>

#include "cloudclients/tokenexchange/client.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/logs/client.h"
#include "cloudsdk/signer/signer.h"
#include "cloudsdk/tokenexchange/provider.h"
#include "httpclient/httpclient.h"

namespace fg::cloudsdk::corelogs {

Result<std::shared_ptr<logs::SkylogsAPI>> NewLogClient(Settings s) {
  if (s.region.empty()) return Fail("log client: no region");
  if (!s.http) return Fail("log client: no HTTP client");
  if (s.tokenExchangeEndpoint.empty()) return Fail("log client: no token exchange endpoint");

  auto resolved = endpoints::DefaultResolver().EndpointFor(logs::kEndpointsID, s.region);
  if (!resolved) return Fail(Error::Wrap("log client", resolved.error()));

  // The HTTP client is passed as a copy because the log client's configuration needs it again
  // below.
  auto exchange = cloudclients::tokenexchange::NewCredswapClient(std::move(s.tokenExchangeEndpoint), s.http);
  if (!exchange) return Fail("log client: no token exchange client");
  auto creds = credentials::NewCredentials(tokenexchange::NewCredbrokerProvider(std::move(exchange), s.clock));

  config::Config cfg = defaults::Config();
  cfg.WithHTTPClient(s.http).WithRegion(s.region).WithCredentials(std::move(creds)).WithMaxRetries(s.maxRetries);
  if (s.clock) cfg.WithClock(s.clock);
  request::Handlers handlers = defaults::Handlers();
  handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
  // An endpoint override replaces only the URL. Partition, signing region and signing name still
  // come from the model, so the region must resolve even then.
  std::shared_ptr<logs::SkylogsAPI> client =
      logs::Skylogs::NewClient(std::move(cfg), std::move(handlers), resolved->PartitionID,
                               s.endpoint.empty() ? resolved->URL : s.endpoint,
                               resolved->SigningRegion, resolved->SigningName, signer::SignRequestHandler());
  return client;
}

}  // namespace fg::cloudsdk::corelogs
