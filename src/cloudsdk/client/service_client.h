#pragma once
// What every generated service client is made of: the words of its operation table, the
// declarations of an operation's methods, the making of the client and of an operation's
// request. The method bodies are expanded by operation_defs.inc; see shape_table.h for how the
// tables fit together.
//
// operations.def, one line an operation in the service's order:
// FG_SDK_OP(Name, "METHOD", "/path", Reply, Signing, Paged, "outputToken"): Reply is DECODED or
// DROPPED (the reply body is read and thrown away); Signing is SIGNED (with the client's
// credentials) or UNSIGNED (the call carries its own proof); Paged is NOT_PAGED, or PAGED for an
// operation whose pages follow the token field named last (the service's OperationRules name the
// input's token and the limit of a page; "" when not paged).
//
// Each operation has a request form (XRequest: the prepared request, not sent, and the output
// it will fill), a plain form (X) and a form with a context and request options
// (XWithContext); a paged one also XPages and XPagesWithContext. The plain and context forms run
// wholly on the caller's thread, retries included; a context's stop request ends the call.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/client/outcome.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/protocol/shape.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/request/request.h"
#include "commons/error.h"

namespace fg::cloudsdk::client {

// One line of an operation table.
struct OperationLine {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  bool dropped = false;          // the reply body is read and thrown away
  bool unsignedCall = false;     // sent without signature
  std::string_view outputToken;  // a paged operation's output token field; empty otherwise
};

// What a service does alike for every operation's request.
struct OperationRules {
  // The protocol's unmarshal handler, swapped for the one that drops the body on DROPPED lines.
  std::string_view unmarshalHandler;
  // A paged operation's input token field and the field that bounds a page.
  std::string_view inputToken;
  std::string_view limitToken;
  // Run on every new request of the service, before the caller's options; none when null.
  void (*customize)(request::Request& r) = nullptr;
};

// A new request of the operation over the client's copies: the input and output records are
// in and out.
std::unique_ptr<request::Request> NewOperationRequest(const Client& c, const OperationRules& rules,
                                                      const OperationLine& op, request::ShapeRef in,
                                                      request::ShapeRef out);

// The request form: the request over in (a fresh empty input when null) and a fresh output.
template <class I, class O>
Prepared<O> PrepareOperation(const Client& c, const OperationRules& rules, const OperationLine& op,
                             std::shared_ptr<I> in) {
  if (!in) in = std::make_shared<I>();
  auto out = std::make_shared<O>();
  auto r = NewOperationRequest(c, rules, op, protocol::Ref(in.get()), protocol::Ref(out.get()));
  return Prepared<O>{std::move(r), std::move(out), std::move(in)};
}

// Sends the request with the context (when given) attached and the options applied: the call's
// error, none on success.
std::optional<Error> SendOperationRequest(request::Request& r, const std::stop_token* ctx,
                                          const std::vector<request::Option>& opts);

// The plain and context forms: the request over the caller's record, sent.
template <class I, class O>
Outcome<O> CallOperation(const Client& c, const OperationRules& rules, const OperationLine& op, const I& in,
                         const std::stop_token* ctx, const std::vector<request::Option>& opts) {
  Prepared<O> p = PrepareOperation<I, O>(c, rules, op, Borrow(in));
  std::optional<Error> err = SendOperationRequest(*p.Request, ctx, opts);
  return Outcome<O>{std::move(p.Output), std::move(err)};
}

// What every generated client holds: the SDK client (configuration, identity, handler lists,
// retryer) that every request of its operations copies.
class ServiceClient {
 public:
  client::Client& Client() { return *client_; }
  const client::Client& Client() const { return *client_; }

 protected:
  explicit ServiceClient(std::unique_ptr<client::Client> c) : client_(std::move(c)) {}
  ~ServiceClient() = default;

  std::unique_ptr<client::Client> client_;
};

// What a service client is called and how its requests are coded.
struct ServiceInfo {
  std::string_view ServiceName;
  std::string_view ServiceID;
  std::string_view APIVersion;
  std::string_view JSONVersion;         // JSON protocols
  std::string_view TargetPrefix;        // JSON-RPC
  std::string_view DefaultSigningName;  // when the configuration provider names none
  // The default also replaces a signing name the provider only derived from the endpoint id.
  bool DefaultSigningNameWhenDerived = false;
};

// The protocol's handlers, appended to the client's lists.
struct ProtocolHandlers {
  request::NamedHandler Build;
  request::NamedHandler Unmarshal;
  request::NamedHandler UnmarshalMeta;
  request::NamedHandler UnmarshalError;
};

// A service's SDK client over a configuration and handler lists as a configuration provider
// gives them: the version-4 signer ("v4.SignRequestHandler", or sign when it has a function) is
// appended to the Sign list, then the protocol's handlers to theirs. Every client carries a
// signer: a call that must go unsigned says so by its credentials (UNSIGNED lines), which the
// signer passes over.
std::unique_ptr<Client> NewServiceClient(const ServiceInfo& service, const ProtocolHandlers& protocol,
                                         config::Config cfg, const request::Handlers& handlers,
                                         std::string partitionID, std::string endpoint, std::string signingRegion,
                                         std::string signingName, request::NamedHandler sign);

// The same from the provider's configuration for endpointsID merged with cfgs.
std::unique_ptr<Client> NewServiceClient(const ServiceInfo& service, const ProtocolHandlers& protocol,
                                         ConfigProvider& provider, std::string_view endpointsID,
                                         const std::vector<config::Config>& cfgs, request::NamedHandler sign);

}  // namespace fg::cloudsdk::client

// An operation line's methods, declared in a service's interface (FG_SDK_API_OP: pure virtual)
// and its client (FG_SDK_CLIENT_OP: overrides):
//   #define FG_SDK_OP FG_SDK_API_OP
//   #include "cloudsdk/<service>/operations.def"
//   #undef FG_SDK_OP
#define FG_SDK_API_OP(Name, Method, Path, Reply, Signing, Paged, Token) \
  FG_SDK_OP_METHODS(Name, virtual, = 0) FG_SDK_PAGES_METHODS_##Paged(Name, virtual, = 0)
#define FG_SDK_CLIENT_OP(Name, Method, Path, Reply, Signing, Paged, Token) \
  FG_SDK_OP_METHODS(Name, , override) FG_SDK_PAGES_METHODS_##Paged(Name, , override)
#define FG_SDK_OP_METHODS(Name, Virtual, Tail)                                                              \
  Virtual ::fg::cloudsdk::client::Prepared<Name##Output> Name##Request(std::shared_ptr<Name##Input> in) Tail; \
  Virtual ::fg::cloudsdk::client::Outcome<Name##Output> Name(const Name##Input& in) Tail;                   \
  Virtual ::fg::cloudsdk::client::Outcome<Name##Output> Name##WithContext(                                  \
      std::stop_token ctx, const Name##Input& in, std::vector<::fg::cloudsdk::request::Option> opts = {}) Tail;
#define FG_SDK_PAGES_METHODS_NOT_PAGED(Name, Virtual, Tail)
#define FG_SDK_PAGES_METHODS_PAGED(Name, Virtual, Tail)                                                         \
  Virtual ::fg::Status Name##Pages(const Name##Input& in, ::fg::cloudsdk::client::PageFn<Name##Output> fn) Tail; \
  Virtual ::fg::Status Name##PagesWithContext(std::stop_token ctx, const Name##Input& in,                      \
                                              ::fg::cloudsdk::client::PageFn<Name##Output> fn,                 \
                                              std::vector<::fg::cloudsdk::request::Option> opts = {}) Tail;
