#pragma once
// The log service client: its 42 operations (operations.def) in the forms every generated
// client has (cloudsdk/client/service_client.h), the seven paginated ones with their page walks
// too: 140 methods, all listed by the interface SkylogsAPI so that a caller can be handed a
// substitute.
//
// Every call is a POST to "/" in the JSON-RPC protocol (target prefix "Logs_20140328", JSON
// version "1.1"). The input is checked against its marks when the request is sent; an error reply
// whose code is in the service's table (errors.def) is that typed error (ErrorShape in errors.h).
#include <memory>
#include <string_view>
#include <vector>

#include "cloudsdk/client/service_client.h"
#include "cloudsdk/logs/shapes.h"

namespace fg::cloudsdk::logs {

inline constexpr std::string_view kServiceName = "logs";
inline constexpr std::string_view kEndpointsID = "logs";  // the name given to the configuration provider
inline constexpr std::string_view kServiceID = "Skylog Logs";
inline constexpr std::string_view kAPIVersion = "2014-03-28";
inline constexpr std::string_view kJSONVersion = "1.1";
inline constexpr std::string_view kTargetPrefix = "Logs_20140328";

using client::Outcome;
using client::PageFn;
using client::Prepared;

class SkylogsAPI {
 public:
  virtual ~SkylogsAPI() = default;
#define FG_SDK_OP FG_SDK_API_OP
#include "cloudsdk/logs/operations.def"
#undef FG_SDK_OP
};

// The client: one SDK client (configuration, identity, handler lists, retryer) that every
// request of its operations copies. Ready when made; several threads may call it at once as
// long as nobody changes its handler lists meanwhile.
class Skylogs final : public SkylogsAPI, public client::ServiceClient {
 public:
  // A client from the provider's configuration for "logs" merged with cfgs. sign is the
  // version-4 signer's handler ("v4.SignRequestHandler"), appended to the Sign list; a handler
  // without function leaves the requests unsigned.
  static std::unique_ptr<Skylogs> New(client::ConfigProvider& provider, request::NamedHandler sign,
                                      std::vector<config::Config> cfgs = {});
  // A client over a configuration and handler lists as New's provider gives them.
  static std::unique_ptr<Skylogs> NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion,
                                            std::string signingName, request::NamedHandler sign);

#define FG_SDK_OP FG_SDK_CLIENT_OP
#include "cloudsdk/logs/operations.def"
#undef FG_SDK_OP

 private:
  explicit Skylogs(std::unique_ptr<client::Client> c) : ServiceClient(std::move(c)) {}
};

// A log client from a configuration provider (in practice the session, cloudsdk/session): the
// provider's configuration for "logs" with cfgs merged in, its handler lists, the endpoint it
// resolves, and the version-4 signer. Never fails: a bad endpoint or region surfaces on the
// first request.
std::shared_ptr<Skylogs> New(client::ConfigProvider& provider, std::vector<config::Config> cfgs = {});

// The number of methods SkylogsAPI lists (140), counted from the operation table.
int SkylogsAPIMethodCount();

}  // namespace fg::cloudsdk::logs
