#pragma once
// The token service client `Tokenvend`: its 8 operations (operations.def) in the forms every
// generated client has (cloudsdk/client/service_client.h): 24 methods, all listed by the
// interface TokenvendAPI so that a caller can be handed a substitute.
//
// Every call is a POST to "/" in the query protocol (API version "2011-06-15") with an XML reply.
// AssumeRoleWithSAML and AssumeRoleWithWebIdentity go out unsigned whatever the client's
// credentials: they authenticate by the assertion or token they carry. The input is checked
// against its marks before anything is sent; a service error is a request failure with the
// service's code and message (there are no typed errors), and "IDPCommunicationError" is retried
// like a transient failure. Calls run wholly on the caller's thread; one client serves
// concurrent callers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/service_client.h"
#include "cloudsdk/tokenservice/shapes.h"

namespace fg::cloudsdk::tokenservice {

inline constexpr std::string_view kServiceName = "tokenvend";
// The name given to the configuration provider: the endpoint model's service id, whose legacy
// regions resolve to the one global endpoint unless the regional mode is chosen.
inline constexpr std::string_view kEndpointsID = "tokenvend";
inline constexpr std::string_view kServiceID = "Tokenvend";
inline constexpr std::string_view kAPIVersion = "2011-06-15";

// The code retried on every request of this client.
inline constexpr std::string_view kIDPCommunicationError = "IDPCommunicationError";

using client::Outcome;
using client::Prepared;

class TokenvendAPI {
 public:
  virtual ~TokenvendAPI() = default;
#define FG_SDK_OP FG_SDK_API_OP
#include "cloudsdk/tokenservice/operations.def"
#undef FG_SDK_OP
};

class Tokenvend final : public TokenvendAPI, public client::ServiceClient {
 public:
  // A client from the provider's configuration for "tokenvend" merged with cfgs. sign is the
  // version-4 signer's handler ("v4.SignRequestHandler"), appended to the Sign list; a handler
  // without function leaves the requests unsigned.
  static std::unique_ptr<Tokenvend> New(client::ConfigProvider& provider, request::NamedHandler sign,
                                        std::vector<config::Config> cfgs = {});
  // A client over a configuration and handler lists as New's provider gives them.
  static std::unique_ptr<Tokenvend> NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                              std::string endpoint, std::string signingRegion,
                                              std::string signingName, request::NamedHandler sign);

#define FG_SDK_OP FG_SDK_CLIENT_OP
#include "cloudsdk/tokenservice/operations.def"
#undef FG_SDK_OP

 private:
  explicit Tokenvend(std::unique_ptr<client::Client> c) : ServiceClient(std::move(c)) {}
};

// The number of methods TokenvendAPI lists (24), counted from the operation table.
int TokenvendAPIMethodCount();

}  // namespace fg::cloudsdk::tokenservice
