/*
 * Builds a service's client and its operations' requests from table lines, and sends those
 * requests. Handler order is settled in two stages: the client's lists are filled once when it is
 * made, then a single request's lists and configuration are adjusted for its operation. The
 * caller's options come last, just before the send, so they act on a request that already carries
 * the operation's and the service's settings.
 */
#include "cloudsdk/client/service_client.h"

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/signer/signer.h"

namespace fg::cloudsdk::client {

std::unique_ptr<request::Request> NewOperationRequest(const Client& c, const OperationRules& rules,
                                                      const OperationLine& op, request::ShapeRef in,
                                                      request::ShapeRef out) {
  auto o = std::make_shared<request::Operation>();
  o->Name = std::string(op.name);
  o->HTTPMethod = std::string(op.method);
  o->HTTPPath = std::string(op.path);
  // An empty output token leaves the operation without a paginator. With inputToken "Marker" and
  // outputToken "NextMarker", a page's NextMarker feeds the next request's Marker.
  if (!op.outputToken.empty()) {
    o->Paginator = request::Paginator{
        {std::string(rules.inputToken)}, {std::string(op.outputToken)}, std::string(rules.limitToken), ""};
  }
  auto r = c.NewRequest(std::move(o), in, out);
  if (op.unsignedCall) r->Config.Credentials = credentials::UnsignedCredentials();
  // The swap goes by handler name, so rules.unmarshalHandler must equal the name
  // protocol.Unmarshal was appended under.
  if (op.dropped) r->Handlers.Unmarshal.Swap(rules.unmarshalHandler, protocol::UnmarshalDiscardBodyHandler());
  if (rules.customize) rules.customize(*r);
  return r;
}

std::optional<Error> SendOperationRequest(request::Request& r, const std::stop_token* ctx,
                                          const std::vector<request::Option>& opts) {
  // A null ctx leaves the request's context as it was; a given one is set before the options run,
  // so they see it.
  if (ctx != nullptr) r.SetContext(*ctx);
  r.ApplyOptions(opts);
  auto st = r.Send();
  if (!st) return st.error();
  return std::nullopt;
}

std::unique_ptr<Client> NewServiceClient(const ServiceInfo& service, const ProtocolHandlers& protocol,
                                         config::Config cfg, const request::Handlers& handlers,
                                         std::string partitionID, std::string endpoint, std::string signingRegion,
                                         std::string signingName, request::NamedHandler sign) {
  request::ClientInfo info;
  info.ServiceName = std::string(service.ServiceName);
  info.ServiceID = std::string(service.ServiceID);
  info.APIVersion = std::string(service.APIVersion);
  info.PartitionID = std::move(partitionID);
  info.Endpoint = std::move(endpoint);
  info.SigningName = signingName.empty() ? std::string(service.DefaultSigningName) : std::move(signingName);
  info.SigningRegion = std::move(signingRegion);
  info.JSONVersion = std::string(service.JSONVersion);
  info.TargetPrefix = std::string(service.TargetPrefix);
  auto c = New(std::move(cfg), std::move(info), handlers);
  // The choice rests on sign.Fn, not on its name: a handler with a name but no function still gets
  // the default signer.
  c->Handlers.Sign.PushBackNamed(sign.Fn ? std::move(sign) : signer::SignRequestHandler());
  c->Handlers.Build.PushBackNamed(protocol.Build);
  c->Handlers.Unmarshal.PushBackNamed(protocol.Unmarshal);
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol.UnmarshalMeta);
  c->Handlers.UnmarshalError.PushBackNamed(protocol.UnmarshalError);
  return c;
}

std::unique_ptr<Client> NewServiceClient(const ServiceInfo& service, const ProtocolHandlers& protocol,
                                         ConfigProvider& provider, std::string_view endpointsID,
                                         const std::vector<config::Config>& cfgs, request::NamedHandler sign) {
  client::Config cc = provider.ClientConfig(endpointsID, cfgs);
  // The configuration is copied out of the provider's result; without one, a default Config is
  // used.
  config::Config cfg = cc.Config ? *cc.Config : config::Config{};
  // Clearing the name makes the overload above fall back to DefaultSigningName. A name that was
  // not derived is kept, whatever the flag says.
  if (cc.SigningNameDerived && service.DefaultSigningNameWhenDerived) cc.SigningName.clear();
  return NewServiceClient(service, protocol, std::move(cfg), cc.Handlers, std::move(cc.PartitionID),
                          std::move(cc.Endpoint), std::move(cc.SigningRegion), std::move(cc.SigningName),
                          std::move(sign));
}

}  // namespace fg::cloudsdk::client
