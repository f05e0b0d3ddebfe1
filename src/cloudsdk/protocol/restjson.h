#pragma once
// The REST-JSON protocol: an operation is a REST request (rest.h) whose fields without location
// form a JSON document body, and a reply is read by the same split. An error reply names its
// code in the header "X-Zthn-Errortype" (its message in "X-Zthn-Errormessage"), or else in the
// "code" and "message" members of its JSON body; a code is read up to its first ":" and looked
// up in the service's table of typed errors.
#include <string_view>

#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/request/handlers.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol::restjson {

inline constexpr std::string_view kBuildHandler = "zanthsdk.restjson.Build";
inline constexpr std::string_view kUnmarshalHandler = "zanthsdk.restjson.Unmarshal";
inline constexpr std::string_view kUnmarshalMetaHandler = "zanthsdk.restjson.UnmarshalMeta";

// The REST binding, then, unless the input's payload is raw, "Content-Type: application/json"
// (when no content type is set) and the JSON document of the body fields, sent only when it is
// not "{}".
request::NamedHandler BuildHandler();
// A raw payload into its field, else the JSON body into the output.
request::NamedHandler UnmarshalHandler();
// The request id, and the output's fields bound to the reply's status and headers.
request::NamedHandler UnmarshalMetaHandler();

using ExceptionTable = jsonrpc::ExceptionTable;

// The typed-error reader over a service's table.
class UnmarshalTypedError : public ErrorUnmarshaler {
 public:
  explicit UnmarshalTypedError(const ExceptionTable* exceptions) : exceptions_(exceptions) {}

  // Without headers: the code and message from the body.
  Result<Error> UnmarshalError(std::string_view body, const ResponseMetadata& meta) const override;
  // The typed error of the code, read from the body with member names in any letter case and
  // its header and status fields bound; any other code a request failure with the code and
  // message. Fails when there is no code header and the body cannot be read as an error.
  Result<Error> UnmarshalReplyError(const request::Header::Map& headers, std::string_view body,
                                    const ResponseMetadata& meta) const override;

 private:
  const ExceptionTable* exceptions_;
};

}  // namespace fg::cloudsdk::protocol::restjson
