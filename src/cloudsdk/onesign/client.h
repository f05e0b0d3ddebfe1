#pragma once
// The sign-on portal client: its four operations (operations.def), each in a request form
// (XRequest: the prepared request, not sent, and the output it will fill), a plain form (X) and
// a form with a context and request options (XWithContext); the two list operations also in
// XPages and XPagesWithContext: 16 methods, all listed by the interface OnesignAPI so that a
// caller can be handed a substitute.
//
// Every call is a REST-JSON request (cloudsdk/protocol/restjson.h): the access token travels in
// the header "x-zth-onesign_bearer_token", the other fields in the query; no request has a body
// and none is signed (the caller proves itself by the token). An error reply whose code is in
// the service's table (errors.def) is that typed error (ErrorShape in errors.h). The calls run
// wholly on the caller's thread, retries included; a context's stop request ends the call. A
// paged walk sends every page from a deep copy of the caller's input, which it never changes.
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/client/outcome.h"
#include "cloudsdk/onesign/shapes.h"
#include "cloudsdk/request/request.h"
#include "commons/error.h"

namespace fg::cloudsdk::onesign {

inline constexpr std::string_view kServiceName = "portal.onesign";
inline constexpr std::string_view kEndpointsID = "portal.onesign";  // the name given to the configuration provider
inline constexpr std::string_view kServiceID = "Onesign";
inline constexpr std::string_view kAPIVersion = "2019-06-10";
inline constexpr std::string_view kSigningName = "onesign";

using client::Outcome;
using client::PageFn;
using client::Prepared;

#define FG_ONESIGN_PAGES_NOT_PAGED(Name)
#define FG_ONESIGN_PAGES_PAGED(Name)                                                                    \
  virtual Status Name##Pages(const Name##Input& in, PageFn<Name##Output> fn) = 0;                       \
  virtual Status Name##PagesWithContext(std::stop_token ctx, const Name##Input& in, PageFn<Name##Output> fn, \
                                        std::vector<request::Option> opts = {}) = 0;
#define FG_ONESIGN_OP(Name, Method, Path, Reply, Paged)                                          \
  virtual Prepared<Name##Output> Name##Request(std::shared_ptr<Name##Input> in) = 0;             \
  virtual Outcome<Name##Output> Name(const Name##Input& in) = 0;                                 \
  virtual Outcome<Name##Output> Name##WithContext(std::stop_token ctx, const Name##Input& in,    \
                                                  std::vector<request::Option> opts = {}) = 0;   \
  FG_ONESIGN_PAGES_##Paged(Name)

class OnesignAPI {
 public:
  virtual ~OnesignAPI() = default;
#include "cloudsdk/onesign/operations.def"
};

#undef FG_ONESIGN_OP
#undef FG_ONESIGN_PAGES_PAGED

#define FG_ONESIGN_PAGES_PAGED(Name)                                                                    \
  Status Name##Pages(const Name##Input& in, PageFn<Name##Output> fn) override;                          \
  Status Name##PagesWithContext(std::stop_token ctx, const Name##Input& in, PageFn<Name##Output> fn,    \
                                std::vector<request::Option> opts = {}) override;
#define FG_ONESIGN_OP(Name, Method, Path, Reply, Paged)                                  \
  Prepared<Name##Output> Name##Request(std::shared_ptr<Name##Input> in) override;        \
  Outcome<Name##Output> Name(const Name##Input& in) override;                            \
  Outcome<Name##Output> Name##WithContext(std::stop_token ctx, const Name##Input& in,    \
                                          std::vector<request::Option> opts = {}) override; \
  FG_ONESIGN_PAGES_##Paged(Name)

// The client: one SDK client that every request of its operations copies. Ready when made;
// several threads may call it at once as long as nobody changes its handler lists meanwhile.
class Onesign final : public OnesignAPI {
 public:
  // A client from the provider's configuration for kEndpointsID merged with cfgs.
  static std::unique_ptr<Onesign> New(client::ConfigProvider& provider, std::vector<config::Config> cfgs = {});
  // A client over a configuration and handler lists as New's provider gives them.
  static std::unique_ptr<Onesign> NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion,
                                            std::string signingName);

  client::Client& Client() { return *client_; }
  const client::Client& Client() const { return *client_; }

#include "cloudsdk/onesign/operations.def"

 private:
  explicit Onesign(std::unique_ptr<client::Client> c) : client_(std::move(c)) {}
  std::unique_ptr<client::Client> client_;
};

#undef FG_ONESIGN_OP
#undef FG_ONESIGN_PAGES_PAGED
#undef FG_ONESIGN_PAGES_NOT_PAGED

}  // namespace fg::cloudsdk::onesign
