#pragma once
// The token service client `Tokenvend`: its 8 operations (operations.def), each in a request form
// (XRequest: the prepared request, not sent, and the output it will fill), a plain form (X) and a
// form with a context and request options (XWithContext): 24 methods, all listed by the interface
// TokenvendAPI so that a caller can be handed a substitute.
//
// Every call is a POST to "/" in the query protocol (API version "2011-06-15") with an XML reply.
// AssumeRoleWithSAML and AssumeRoleWithWebIdentity go out unsigned whatever the client's
// credentials: they authenticate by the assertion or token they carry. The input is checked
// against its marks before anything is sent; a service error is a request failure with the
// service's code and message (there are no typed errors), and "IDPCommunicationError" is retried
// like a transient failure. Calls run wholly on the caller's thread; one client serves
// concurrent callers.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/request/request.h"
#include "cloudsdk/tokenservice/shapes.h"
#include "commons/error.h"

namespace fg::cloudsdk::tokenservice {

inline constexpr std::string_view kServiceName = "tokens";
inline constexpr std::string_view kEndpointsID = "tokens";  // the name given to the configuration provider
inline constexpr std::string_view kServiceID = "Tokenvend";
inline constexpr std::string_view kAPIVersion = "2011-06-15";

// The code retried on every request of this client.
inline constexpr std::string_view kIDPCommunicationError = "IDPCommunicationError";

// What a plain or context form gives: the output (also on failure: empty, or what the reply
// filled before the failure) and the call's error, none on success.
template <class O>
struct Outcome {
  std::shared_ptr<O> Output;
  std::optional<Error> Err;
};

// What a request form gives: the request, not yet sent (send it with Request->Send()), the output
// its reply fills and the input it reads, which must outlive the request.
template <class O>
struct Prepared {
  std::unique_ptr<request::Request> Request;
  std::shared_ptr<O> Output;
  std::shared_ptr<const void> Input;
};

#define FG_TOKENSERVICE_OP(Name, Signing)                                                          \
  virtual Prepared<Name##Output> Name##Request(std::shared_ptr<Name##Input> in) = 0;               \
  virtual Outcome<Name##Output> Name(const Name##Input& in) = 0;                                   \
  virtual Outcome<Name##Output> Name##WithContext(std::stop_token ctx, const Name##Input& in,      \
                                                  std::vector<request::Option> opts = {}) = 0;

class TokenvendAPI {
 public:
  virtual ~TokenvendAPI() = default;
#include "cloudsdk/tokenservice/operations.def"
};

#undef FG_TOKENSERVICE_OP

#define FG_TOKENSERVICE_OP(Name, Signing)                                                 \
  Prepared<Name##Output> Name##Request(std::shared_ptr<Name##Input> in) override;         \
  Outcome<Name##Output> Name(const Name##Input& in) override;                             \
  Outcome<Name##Output> Name##WithContext(std::stop_token ctx, const Name##Input& in,     \
                                          std::vector<request::Option> opts = {}) override;

class Tokenvend final : public TokenvendAPI {
 public:
  // A client from the provider's configuration for "tokens" merged with cfgs. sign is the
  // version-4 signer's handler ("v4.SignRequestHandler"), appended to the Sign list; a handler
  // without function leaves the requests unsigned.
  static std::unique_ptr<Tokenvend> New(client::ConfigProvider& provider, request::NamedHandler sign,
                                        std::vector<config::Config> cfgs = {});
  // A client over a configuration and handler lists as New's provider gives them.
  static std::unique_ptr<Tokenvend> NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                              std::string endpoint, std::string signingRegion,
                                              std::string signingName, request::NamedHandler sign);

  client::Client& Client() { return *client_; }
  const client::Client& Client() const { return *client_; }

#include "cloudsdk/tokenservice/operations.def"

 private:
  explicit Tokenvend(std::unique_ptr<client::Client> c) : client_(std::move(c)) {}
  std::unique_ptr<client::Client> client_;
};

#undef FG_TOKENSERVICE_OP

// The number of methods TokenvendAPI lists (24), counted from the operation table.
int TokenvendAPIMethodCount();

}  // namespace fg::cloudsdk::tokenservice
