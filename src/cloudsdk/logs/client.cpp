/*
 * Builds the log service's client and generates its operations from the operation table. Both
 * factories pass the same service description and protocol handlers to client::NewServiceClient;
 * one starts from a finished configuration, the other from a provider. The free function New adds
 * the version-4 signer to the provider route. The operation bodies come from the include below,
 * driven by macros.
 */
#include "cloudsdk/logs/client.h"

#include "cloudsdk/logs/errors.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/signer/signer.h"

namespace fg::cloudsdk::logs {

namespace {

constexpr client::ServiceInfo kService{.ServiceName = kServiceName,
                                       .ServiceID = kServiceID,
                                       .APIVersion = kAPIVersion,
                                       .JSONVersion = kJSONVersion,
                                       .TargetPrefix = kTargetPrefix};

// A page asks with "nextToken" and at most "limit" entries; its output's token is named on its
// line of the table. A token names the field whose name is the token with its first letter in
// upper case.
constexpr client::OperationRules kOperationRules{.unmarshalHandler = protocol::jsonrpc::kUnmarshalHandler,
                                                 .inputToken = "nextToken",
                                                 .limitToken = "limit"};

// Built afresh for each client. The error handler gets the address of the exception table, not a
// copy, so the table must outlive it.
client::ProtocolHandlers protocolHandlers() {
  return {protocol::jsonrpc::BuildHandler(), protocol::jsonrpc::UnmarshalHandler(),
          protocol::jsonrpc::UnmarshalMetaHandler(),
          protocol::UnmarshalErrorHandler(
              std::make_shared<protocol::jsonrpc::UnmarshalTypedError>(&ExceptionConstructors()))
              .NamedHandler()};
}

}  // namespace

std::unique_ptr<Skylogs> Skylogs::NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion, std::string signingName,
                                            request::NamedHandler sign) {
  // Plain new, because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<Skylogs>(new Skylogs(client::NewServiceClient(
      kService, protocolHandlers(), std::move(cfg), handlers, std::move(partitionID), std::move(endpoint),
      std::move(signingRegion), std::move(signingName), std::move(sign))));
}

std::unique_ptr<Skylogs> Skylogs::New(client::ConfigProvider& provider, request::NamedHandler sign,
                                      std::vector<config::Config> cfgs) {
  return std::unique_ptr<Skylogs>(
      new Skylogs(client::NewServiceClient(kService, protocolHandlers(), provider, kEndpointsID, cfgs, std::move(sign))));
}

std::shared_ptr<Skylogs> New(client::ConfigProvider& provider, std::vector<config::Config> cfgs) {
  // The unique_ptr converts to a shared_ptr on return, so callers can share the client.
  return Skylogs::New(provider, signer::SignRequestHandler(), std::move(cfgs));
}

}  // namespace fg::cloudsdk::logs

// These macros are the include's parameters and must be defined before it. The namespace is closed
// first, since FG_SDK_NAMESPACE gives its full name from global scope.
#define FG_SDK_NAMESPACE fg::cloudsdk::logs
#define FG_SDK_OPERATIONS "cloudsdk/logs/operations.def"
#define FG_SDK_CLIENT Skylogs
#include "cloudsdk/client/operation_defs.inc"

namespace fg::cloudsdk::logs {

int SkylogsAPIMethodCount() { return kAPIMethodCount; }

}  // namespace fg::cloudsdk::logs
