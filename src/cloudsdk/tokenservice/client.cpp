#include "cloudsdk/tokenservice/client.h"

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/protocol/query.h"

namespace fg::cloudsdk::tokenservice {

namespace {

// One line of the operation table.
struct OpInfo {
  std::string_view name;
  bool unsigned_;  // sent without signature: the call carries its own proof
};

#define FG_TOKENSERVICE_SIGNING_SIGNED false
#define FG_TOKENSERVICE_SIGNING_UNSIGNED true
constexpr OpInfo kOps[] = {
#define FG_TOKENSERVICE_OP(Name, Signing) {#Name, FG_TOKENSERVICE_SIGNING_##Signing},
#include "cloudsdk/tokenservice/operations.def"
#undef FG_TOKENSERVICE_OP
};

enum class Op {
#define FG_TOKENSERVICE_OP(Name, Signing) Name,
#include "cloudsdk/tokenservice/operations.def"
#undef FG_TOKENSERVICE_OP
};

const OpInfo& info(Op op) { return kOps[static_cast<size_t>(op)]; }

std::shared_ptr<request::Operation> makeOperation(const OpInfo& op) {
  auto o = std::make_shared<request::Operation>();
  o->Name = std::string(op.name);
  o->HTTPMethod = "POST";
  o->HTTPPath = "/";
  return o;
}

template <class I, class O>
Prepared<O> prepare(const client::Client& c, Op op, std::shared_ptr<I> in) {
  if (!in) in = std::make_shared<I>();
  auto out = std::make_shared<O>();
  const OpInfo& line = info(op);
  auto r = c.NewRequest(makeOperation(line), protocol::Ref(in.get()), protocol::Ref(out.get()));
  if (line.unsigned_) r->Config.Credentials = credentials::UnsignedCredentials();
  return Prepared<O>{std::move(r), std::move(out), std::move(in)};
}

template <class I, class O>
Outcome<O> call(const client::Client& c, Op op, const I& in, const std::stop_token* ctx,
                const std::vector<request::Option>& opts) {
  // The input is only read during the call: the request refers to the caller's record.
  std::shared_ptr<I> borrowed(std::shared_ptr<I>(), const_cast<I*>(&in));
  Prepared<O> p = prepare<I, O>(c, op, borrowed);
  if (ctx != nullptr) p.Request->SetContext(*ctx);
  p.Request->ApplyOptions(opts);
  auto st = p.Request->Send();
  Outcome<O> out{std::move(p.Output), std::nullopt};
  if (!st) out.Err = st.error();
  return out;
}

// Every request of this client retries the identity provider's transient failure.
void customizeRequest(request::Request& r) { r.RetryErrorCodes.push_back(std::string(kIDPCommunicationError)); }

}  // namespace

std::unique_ptr<Tokenvend> Tokenvend::NewClient(config::Config cfg, request::Handlers handlers,
                                                std::string partitionID, std::string endpoint,
                                                std::string signingRegion, std::string signingName,
                                                request::NamedHandler sign) {
  request::ClientInfo info;
  info.ServiceName = std::string(kServiceName);
  info.ServiceID = std::string(kServiceID);
  info.APIVersion = std::string(kAPIVersion);
  info.PartitionID = std::move(partitionID);
  info.Endpoint = std::move(endpoint);
  info.SigningName = std::move(signingName);
  info.SigningRegion = std::move(signingRegion);
  auto c = client::New(std::move(cfg), std::move(info), handlers);
  if (sign.Fn) c->Handlers.Sign.PushBackNamed(std::move(sign));
  c->Handlers.Build.PushBackNamed(protocol::query::BuildHandler());
  c->Handlers.Unmarshal.PushBackNamed(protocol::query::UnmarshalHandler());
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol::query::UnmarshalMetaHandler());
  c->Handlers.UnmarshalError.PushBackNamed(protocol::query::UnmarshalErrorHandler());
  return std::unique_ptr<Tokenvend>(new Tokenvend(std::move(c)));
}

std::unique_ptr<Tokenvend> Tokenvend::New(client::ConfigProvider& provider, request::NamedHandler sign,
                                          std::vector<config::Config> cfgs) {
  client::Config cc = provider.ClientConfig(kEndpointsID, cfgs);
  config::Config cfg = cc.Config ? *cc.Config : config::Config{};
  return NewClient(std::move(cfg), std::move(cc.Handlers), std::move(cc.PartitionID), std::move(cc.Endpoint),
                   std::move(cc.SigningRegion), std::move(cc.SigningName), std::move(sign));
}

#define FG_TOKENSERVICE_OP(Name, Signing)                                                                  \
  Prepared<Name##Output> Tokenvend::Name##Request(std::shared_ptr<Name##Input> in) {                       \
    auto p = prepare<Name##Input, Name##Output>(*client_, Op::Name, std::move(in));                        \
    customizeRequest(*p.Request);                                                                          \
    return p;                                                                                              \
  }                                                                                                        \
  Outcome<Name##Output> Tokenvend::Name(const Name##Input& in) {                                           \
    return call<Name##Input, Name##Output>(*client_, Op::Name, in, nullptr, {customizeRequest});           \
  }                                                                                                        \
  Outcome<Name##Output> Tokenvend::Name##WithContext(std::stop_token ctx, const Name##Input& in,           \
                                                     std::vector<request::Option> opts) {                  \
    opts.insert(opts.begin(), customizeRequest);                                                           \
    return call<Name##Input, Name##Output>(*client_, Op::Name, in, &ctx, opts);                            \
  }
#include "cloudsdk/tokenservice/operations.def"
#undef FG_TOKENSERVICE_OP

int TokenvendAPIMethodCount() {
  int n = 0;
#define FG_TOKENSERVICE_OP(Name, Signing) n += 3;
#include "cloudsdk/tokenservice/operations.def"
#undef FG_TOKENSERVICE_OP
  return n;
}

}  // namespace fg::cloudsdk::tokenservice
