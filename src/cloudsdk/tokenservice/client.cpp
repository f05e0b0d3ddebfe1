#include "cloudsdk/tokenservice/client.h"

#include "cloudsdk/protocol/query.h"

namespace fg::cloudsdk::tokenservice {

namespace {

constexpr client::ServiceInfo kService{.ServiceName = kServiceName, .ServiceID = kServiceID, .APIVersion = kAPIVersion};

// Every request of this client retries the identity provider's transient failure.
void customizeRequest(request::Request& r) { r.RetryErrorCodes.emplace_back(kIDPCommunicationError); }

constexpr client::OperationRules kOperationRules{.unmarshalHandler = protocol::query::kUnmarshalHandler,
                                                 .customize = &customizeRequest};

client::ProtocolHandlers protocolHandlers() {
  return {protocol::query::BuildHandler(), protocol::query::UnmarshalHandler(), protocol::query::UnmarshalMetaHandler(),
          protocol::query::UnmarshalErrorHandler()};
}

}  // namespace

std::unique_ptr<Tokenvend> Tokenvend::NewClient(config::Config cfg, request::Handlers handlers,
                                                std::string partitionID, std::string endpoint,
                                                std::string signingRegion, std::string signingName,
                                                request::NamedHandler sign) {
  return std::unique_ptr<Tokenvend>(new Tokenvend(client::NewServiceClient(
      kService, protocolHandlers(), std::move(cfg), handlers, std::move(partitionID), std::move(endpoint),
      std::move(signingRegion), std::move(signingName), std::move(sign))));
}

std::unique_ptr<Tokenvend> Tokenvend::New(client::ConfigProvider& provider, request::NamedHandler sign,
                                          std::vector<config::Config> cfgs) {
  return std::unique_ptr<Tokenvend>(
      new Tokenvend(client::NewServiceClient(kService, protocolHandlers(), provider, kEndpointsID, cfgs, std::move(sign))));
}

}  // namespace fg::cloudsdk::tokenservice

#define FG_SDK_NAMESPACE fg::cloudsdk::tokenservice
#define FG_SDK_OPERATIONS "cloudsdk/tokenservice/operations.def"
#define FG_SDK_CLIENT Tokenvend
#include "cloudsdk/client/operation_defs.inc"

namespace fg::cloudsdk::tokenservice {

int TokenvendAPIMethodCount() { return kAPIMethodCount; }

}  // namespace fg::cloudsdk::tokenservice
