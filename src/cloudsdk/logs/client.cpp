#include "cloudsdk/logs/client.h"

#include "cloudsdk/logs/errors.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/signer/signer.h"

namespace fg::cloudsdk::logs {

namespace {


// One line of the operation table.
struct OpInfo {
  std::string_view name;
  bool dropped;                  // the reply body is read and thrown away
  std::string_view outputToken;  // paginated operations: the output's token field; empty otherwise
};

#define FG_LOGS_REPLY_DROPPED true
#define FG_LOGS_REPLY_DECODED false
constexpr OpInfo kOps[] = {
#define FG_LOGS_OP(Name, Reply, Paged, Token) {#Name, FG_LOGS_REPLY_##Reply, Token},
#include "cloudsdk/logs/operations.def"
#undef FG_LOGS_OP
};

// Where each operation's line is in kOps.
enum class Op {
#define FG_LOGS_OP(Name, Reply, Paged, Token) Name,
#include "cloudsdk/logs/operations.def"
#undef FG_LOGS_OP
};

const OpInfo& info(Op op) { return kOps[static_cast<size_t>(op)]; }

std::shared_ptr<request::Operation> makeOperation(const OpInfo& op) {
  auto o = std::make_shared<request::Operation>();
  o->Name = std::string(op.name);
  o->HTTPMethod = "POST";
  o->HTTPPath = "/";
  if (!op.outputToken.empty()) {
    // A token names the field whose name is the token with its first letter in upper case.
    o->Paginator = request::Paginator{{"nextToken"}, {std::string(op.outputToken)}, "limit", ""};
  }
  return o;
}

template <class I, class O>
Prepared<O> prepare(const client::Client& c, Op op, std::shared_ptr<I> in) {
  if (!in) in = std::make_shared<I>();
  auto out = std::make_shared<O>();
  const OpInfo& line = info(op);
  auto r = c.NewRequest(makeOperation(line), protocol::Ref(in.get()), protocol::Ref(out.get()));
  if (line.dropped) {
    r->Handlers.Unmarshal.Swap(protocol::jsonrpc::kUnmarshalHandler, protocol::UnmarshalDiscardBodyHandler());
  }
  return Prepared<O>{std::move(r), std::move(out), std::move(in)};
}

template <class I, class O>
Outcome<O> call(const client::Client& c, Op op, const I& in, const std::stop_token* ctx,
                const std::vector<request::Option>& opts) {
  return client::SendPrepared(prepare<I, O>(c, op, client::Borrow(in)), ctx, opts);
}

template <class I, class O>
Status pages(const client::Client& c, Op op, const I& in, PageFn<O> fn, const std::stop_token* ctx,
             const std::vector<request::Option>& opts) {
  return pagination::WalkPages<I, O>(
      in, fn, [&](std::shared_ptr<I> copy) { return prepare<I, O>(c, op, std::move(copy)); }, ctx, opts);
}

}  // namespace

std::unique_ptr<Skylogs> Skylogs::NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion, std::string signingName,
                                            request::NamedHandler sign) {
  request::ClientInfo info;
  info.ServiceName = std::string(kServiceName);
  info.ServiceID = std::string(kServiceID);
  info.APIVersion = std::string(kAPIVersion);
  info.PartitionID = std::move(partitionID);
  info.Endpoint = std::move(endpoint);
  info.SigningName = std::move(signingName);
  info.SigningRegion = std::move(signingRegion);
  info.JSONVersion = std::string(kJSONVersion);
  info.TargetPrefix = std::string(kTargetPrefix);
  auto c = client::New(std::move(cfg), std::move(info), handlers);
  if (sign.Fn) c->Handlers.Sign.PushBackNamed(std::move(sign));
  c->Handlers.Build.PushBackNamed(protocol::jsonrpc::BuildHandler());
  c->Handlers.Unmarshal.PushBackNamed(protocol::jsonrpc::UnmarshalHandler());
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol::jsonrpc::UnmarshalMetaHandler());
  c->Handlers.UnmarshalError.PushBackNamed(
      protocol::UnmarshalErrorHandler(std::make_shared<protocol::jsonrpc::UnmarshalTypedError>(&ExceptionConstructors()))
          .NamedHandler());
  return std::unique_ptr<Skylogs>(new Skylogs(std::move(c)));
}

std::unique_ptr<Skylogs> Skylogs::New(client::ConfigProvider& provider, request::NamedHandler sign,
                                      std::vector<config::Config> cfgs) {
  client::Config cc = provider.ClientConfig(kEndpointsID, cfgs);
  config::Config cfg = cc.Config ? *cc.Config : config::Config{};
  return NewClient(std::move(cfg), std::move(cc.Handlers), std::move(cc.PartitionID), std::move(cc.Endpoint),
                   std::move(cc.SigningRegion), std::move(cc.SigningName), std::move(sign));
}

std::shared_ptr<Skylogs> New(client::ConfigProvider& provider, std::vector<config::Config> cfgs) {
  return Skylogs::New(provider, signer::SignRequestHandler(), std::move(cfgs));
}

#define FG_LOGS_PAGES_NOT_PAGED(Name)
#define FG_LOGS_PAGES_PAGED(Name)                                                                            \
  Status Skylogs::Name##Pages(const Name##Input& in, PageFn<Name##Output> fn) {                              \
    return pages<Name##Input, Name##Output>(*client_, Op::Name, in, std::move(fn), nullptr, {});             \
  }                                                                                                          \
  Status Skylogs::Name##PagesWithContext(std::stop_token ctx, const Name##Input& in, PageFn<Name##Output> fn, \
                                         std::vector<request::Option> opts) {                                \
    return pages<Name##Input, Name##Output>(*client_, Op::Name, in, std::move(fn), &ctx, opts);              \
  }
#define FG_LOGS_OP(Name, Reply, Paged, Token)                                                               \
  Prepared<Name##Output> Skylogs::Name##Request(std::shared_ptr<Name##Input> in) {                          \
    return prepare<Name##Input, Name##Output>(*client_, Op::Name, std::move(in));                           \
  }                                                                                                         \
  Outcome<Name##Output> Skylogs::Name(const Name##Input& in) {                                              \
    return call<Name##Input, Name##Output>(*client_, Op::Name, in, nullptr, {});                            \
  }                                                                                                         \
  Outcome<Name##Output> Skylogs::Name##WithContext(std::stop_token ctx, const Name##Input& in,              \
                                                   std::vector<request::Option> opts) {                     \
    return call<Name##Input, Name##Output>(*client_, Op::Name, in, &ctx, opts);                             \
  }                                                                                                         \
  FG_LOGS_PAGES_##Paged(Name)
#include "cloudsdk/logs/operations.def"
#undef FG_LOGS_OP
#undef FG_LOGS_PAGES_PAGED
#undef FG_LOGS_PAGES_NOT_PAGED

int SkylogsAPIMethodCount() {
  int n = 0;
#define FG_LOGS_METHODS_NOT_PAGED 3
#define FG_LOGS_METHODS_PAGED 5
#define FG_LOGS_OP(Name, Reply, Paged, Token) n += FG_LOGS_METHODS_##Paged;
#include "cloudsdk/logs/operations.def"
#undef FG_LOGS_OP
  return n;
}

}  // namespace fg::cloudsdk::logs
