/*
 * Builds the portal client and supplies the bodies of its operations. Both factories hand the same
 * service description and REST-JSON handlers to client::NewServiceClient and differ only in where
 * the configuration comes from: a provider, or values the caller already resolved. The operations
 * themselves are expanded at the end from operations.def, steered by macros.
 */
#include "cloudsdk/onesign/client.h"

#include "cloudsdk/onesign/errors.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/restjson.h"

namespace fg::cloudsdk::onesign {

namespace {

constexpr client::ServiceInfo kService{.ServiceName = kServiceName,
                                       .ServiceID = kServiceID,
                                       .APIVersion = kAPIVersion,
                                       .DefaultSigningName = kSigningName,
                                       .DefaultSigningNameWhenDerived = true};

// The list operations page by the NextToken field of their input and output, MaxResults
// bounding a page.
constexpr client::OperationRules kOperationRules{.unmarshalHandler = protocol::restjson::kUnmarshalHandler,
                                                 .inputToken = "nextToken",
                                                 .limitToken = "maxResults"};

// The braces fill the result by position: build, unmarshal, unmarshal metadata, unmarshal error.
// The exception table is passed by address, so it has to outlive the clients that use it.
client::ProtocolHandlers protocolHandlers() {
  return {protocol::restjson::BuildHandler(), protocol::restjson::UnmarshalHandler(),
          protocol::restjson::UnmarshalMetaHandler(),
          protocol::UnmarshalErrorHandler(
              std::make_shared<protocol::restjson::UnmarshalTypedError>(&ExceptionConstructors()))
              .NamedHandler()};
}

}  // namespace

// The caller proves itself by the access token: every line of the table is UNSIGNED, so the
// client's signer passes each call over.
std::unique_ptr<Onesign> Onesign::NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion,
                                            std::string signingName) {
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<Onesign>(new Onesign(client::NewServiceClient(
      kService, protocolHandlers(), std::move(cfg), handlers, std::move(partitionID), std::move(endpoint),
      std::move(signingRegion), std::move(signingName), {})));
}

// Looks the configuration up under kEndpointsID, which differs from the service name, and merges
// cfgs into it.
std::unique_ptr<Onesign> Onesign::New(client::ConfigProvider& provider, std::vector<config::Config> cfgs) {
  return std::unique_ptr<Onesign>(
      new Onesign(client::NewServiceClient(kService, protocolHandlers(), provider, kEndpointsID, cfgs, {})));
}

}  // namespace fg::cloudsdk::onesign

// Parameters of the include below, so they must be defined before it. It stands outside the
// namespace block, which is why the namespace is passed by name.
#define FG_SDK_NAMESPACE fg::cloudsdk::onesign
#define FG_SDK_OPERATIONS "cloudsdk/onesign/operations.def"
#define FG_SDK_CLIENT Onesign
#include "cloudsdk/client/operation_defs.inc"
