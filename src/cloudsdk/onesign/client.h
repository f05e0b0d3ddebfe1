#pragma once
// The sign-on portal client: its four operations (operations.def) in the forms every generated
// client has (cloudsdk/client/service_client.h), the two list operations with their page walks
// too: 16 methods, all listed by the interface OnesignAPI so that a caller can be handed a
// substitute.
//
// Every call is a REST-JSON request (cloudsdk/protocol/restjson.h): the access token travels in
// the header "x-zth-onesign_bearer_token", the other fields in the query; no request has a body
// and none is signed (the caller proves itself by the token): the client carries the version-4
// signer as every client does, and each call's credentials tell it to pass the call over. An error reply whose code is in
// the service's table (errors.def) is that typed error (ErrorShape in errors.h). A paged walk
// sends every page from a deep copy of the caller's input, which it never changes.
#include <memory>
#include <string_view>
#include <vector>

#include "cloudsdk/client/service_client.h"
#include "cloudsdk/onesign/shapes.h"

namespace fg::cloudsdk::onesign {

inline constexpr std::string_view kServiceName = "Onesign";
inline constexpr std::string_view kEndpointsID = "portal.onesign";  // the name given to the configuration provider
inline constexpr std::string_view kServiceID = "Onesign";
inline constexpr std::string_view kAPIVersion = "2019-06-10";
// The signing name when the configuration's is empty or only derived from the endpoint id.
inline constexpr std::string_view kSigningName = "zanthonesignportal";

using client::Outcome;
using client::PageFn;
using client::Prepared;

class OnesignAPI {
 public:
  virtual ~OnesignAPI() = default;
#define FG_SDK_OP FG_SDK_API_OP
#include "cloudsdk/onesign/operations.def"
#undef FG_SDK_OP
};

// The client: one SDK client that every request of its operations copies. Ready when made;
// several threads may call it at once as long as nobody changes its handler lists meanwhile.
class Onesign final : public OnesignAPI, public client::ServiceClient {
 public:
  // A client from the provider's configuration for kEndpointsID merged with cfgs; a signing
  // name the provider derived, or none, becomes kSigningName.
  static std::unique_ptr<Onesign> New(client::ConfigProvider& provider, std::vector<config::Config> cfgs = {});
  // A client over a configuration and handler lists as New's provider gives them; an empty
  // signing name becomes kSigningName.
  static std::unique_ptr<Onesign> NewClient(config::Config cfg, request::Handlers handlers, std::string partitionID,
                                            std::string endpoint, std::string signingRegion,
                                            std::string signingName);

#define FG_SDK_OP FG_SDK_CLIENT_OP
#include "cloudsdk/onesign/operations.def"
#undef FG_SDK_OP

 private:
  explicit Onesign(std::unique_ptr<client::Client> c) : ServiceClient(std::move(c)) {}
};

}  // namespace fg::cloudsdk::onesign
