#include "cloudsdk/onesign/client.h"

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/onesign/errors.h"
#include "cloudsdk/pagination/pagination.h"
#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/restjson.h"

namespace fg::cloudsdk::onesign {

namespace {

// One line of the operation table.
struct OpInfo {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  bool dropped;  // the reply body is read and thrown away
  bool paged;
};

#define FG_ONESIGN_REPLY_DROPPED true
#define FG_ONESIGN_REPLY_DECODED false
#define FG_ONESIGN_PAGING_PAGED true
#define FG_ONESIGN_PAGING_NOT_PAGED false
constexpr OpInfo kOps[] = {
#define FG_ONESIGN_OP(Name, Method, Path, Reply, Paged) \
  {#Name, Method, Path, FG_ONESIGN_REPLY_##Reply, FG_ONESIGN_PAGING_##Paged},
#include "cloudsdk/onesign/operations.def"
#undef FG_ONESIGN_OP
};

enum class Op {
#define FG_ONESIGN_OP(Name, Method, Path, Reply, Paged) Name,
#include "cloudsdk/onesign/operations.def"
#undef FG_ONESIGN_OP
};

const OpInfo& info(Op op) { return kOps[static_cast<size_t>(op)]; }

std::shared_ptr<request::Operation> makeOperation(const OpInfo& op) {
  auto o = std::make_shared<request::Operation>();
  o->Name = std::string(op.name);
  o->HTTPMethod = std::string(op.method);
  o->HTTPPath = std::string(op.path);
  if (op.paged) o->Paginator = request::Paginator{{"nextToken"}, {"nextToken"}, "maxResults", ""};
  return o;
}

template <class I, class O>
Prepared<O> prepare(const client::Client& c, Op op, std::shared_ptr<I> in) {
  if (!in) in = std::make_shared<I>();
  auto out = std::make_shared<O>();
  const OpInfo& line = info(op);
  auto r = c.NewRequest(makeOperation(line), protocol::Ref(in.get()), protocol::Ref(out.get()));
  // The caller proves itself by the access token: no request is signed.
  r->Config.Credentials = credentials::UnsignedCredentials();
  if (line.dropped) {
    r->Handlers.Unmarshal.Swap(protocol::restjson::kUnmarshalHandler, protocol::UnmarshalDiscardBodyHandler());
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

std::unique_ptr<Onesign> Onesign::NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion,
                                            std::string signingName) {
  request::ClientInfo info;
  info.ServiceName = std::string(kServiceName);
  info.ServiceID = std::string(kServiceID);
  info.APIVersion = std::string(kAPIVersion);
  info.PartitionID = std::move(partitionID);
  info.Endpoint = std::move(endpoint);
  info.SigningName = signingName.empty() ? std::string(kSigningName) : std::move(signingName);
  info.SigningRegion = std::move(signingRegion);
  auto c = client::New(std::move(cfg), std::move(info), handlers);
  c->Handlers.Build.PushBackNamed(protocol::restjson::BuildHandler());
  c->Handlers.Unmarshal.PushBackNamed(protocol::restjson::UnmarshalHandler());
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol::restjson::UnmarshalMetaHandler());
  c->Handlers.UnmarshalError.PushBackNamed(
      protocol::UnmarshalErrorHandler(std::make_shared<protocol::restjson::UnmarshalTypedError>(&ExceptionConstructors()))
          .NamedHandler());
  return std::unique_ptr<Onesign>(new Onesign(std::move(c)));
}

std::unique_ptr<Onesign> Onesign::New(client::ConfigProvider& provider, std::vector<config::Config> cfgs) {
  client::Config cc = provider.ClientConfig(kEndpointsID, cfgs);
  config::Config cfg = cc.Config ? *cc.Config : config::Config{};
  return NewClient(std::move(cfg), std::move(cc.Handlers), std::move(cc.PartitionID), std::move(cc.Endpoint),
                   std::move(cc.SigningRegion), std::move(cc.SigningName));
}

#define FG_ONESIGN_PAGES_NOT_PAGED(Name)
#define FG_ONESIGN_PAGES_PAGED(Name)                                                                          \
  Status Onesign::Name##Pages(const Name##Input& in, PageFn<Name##Output> fn) {                               \
    return pages<Name##Input, Name##Output>(*client_, Op::Name, in, std::move(fn), nullptr, {});              \
  }                                                                                                           \
  Status Onesign::Name##PagesWithContext(std::stop_token ctx, const Name##Input& in, PageFn<Name##Output> fn,  \
                                         std::vector<request::Option> opts) {                                 \
    return pages<Name##Input, Name##Output>(*client_, Op::Name, in, std::move(fn), &ctx, opts);               \
  }
#define FG_ONESIGN_OP(Name, Method, Path, Reply, Paged)                                        \
  Prepared<Name##Output> Onesign::Name##Request(std::shared_ptr<Name##Input> in) {             \
    return prepare<Name##Input, Name##Output>(*client_, Op::Name, std::move(in));              \
  }                                                                                            \
  Outcome<Name##Output> Onesign::Name(const Name##Input& in) {                                 \
    return call<Name##Input, Name##Output>(*client_, Op::Name, in, nullptr, {});               \
  }                                                                                            \
  Outcome<Name##Output> Onesign::Name##WithContext(std::stop_token ctx, const Name##Input& in, \
                                                   std::vector<request::Option> opts) {        \
    return call<Name##Input, Name##Output>(*client_, Op::Name, in, &ctx, opts);                \
  }                                                                                            \
  FG_ONESIGN_PAGES_##Paged(Name)
#include "cloudsdk/onesign/operations.def"
#undef FG_ONESIGN_OP
#undef FG_ONESIGN_PAGES_PAGED
#undef FG_ONESIGN_PAGES_NOT_PAGED

}  // namespace fg::cloudsdk::onesign
