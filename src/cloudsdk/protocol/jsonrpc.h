#pragma once
// The JSON-RPC protocol: a call is a POST whose body is the JSON document of the operation's
// input and whose operation is named in the "X-Zth-Target" header; a success's body is the
// output's document; an error reply is a document whose "__type" names the error, looked up in
// the service's table of typed errors.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsdk/protocol/handlers.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol::jsonrpc {

// What the build step puts on the HTTP request.
struct Built {
  std::optional<std::string> body;  // none: no body
  std::string target;               // "X-Zth-Target" value to add; empty: none
  std::string contentType;          // "Content-Type" to set unless one is there; empty: none
};

// The body and headers of a call: the input's document ("{}" without input), sent when the
// client has a target prefix or the document is not "{}"; the target "<prefix>.<operation>";
// the content type "application/x-zth-json-<version>". An input that cannot be encoded fails
// with the SDK error "SerializationError" "failed encoding JSON RPC request".
Result<Built> Build(const ShapeInfo* shape, const void* params, std::string_view targetPrefix,
                    std::string_view jsonVersion, std::string_view operationName);

// Reads a success's body into the output; a failure is the request failure
// "SerializationError" "failed decoding JSON RPC response" with the status and request id.
Status Unmarshal(const ShapeInfo& shape, void* data, std::string_view body, const ResponseMetadata& meta);

// One entry of a service's error table: the error shape's descriptor, a fresh value holding
// the reply's metadata, and the error a decoded value becomes.
struct ExceptionType {
  const ShapeInfo* shape = nullptr;
  std::shared_ptr<void> (*make)(const ResponseMetadata& meta) = nullptr;
  Error (*toError)(std::shared_ptr<void> value) = nullptr;
};
using ExceptionTable = std::map<std::string, ExceptionType, std::less<>>;

// The typed-error reader over a service's table.
class UnmarshalTypedError : public ErrorUnmarshaler {
 public:
  explicit UnmarshalTypedError(const ExceptionTable* exceptions) : exceptions_(exceptions) {}

  // The error an error reply stands for: the typed error of its code (the part of "__type"
  // after the first "#"), read from the body with member names matched in any letter case, or
  // else a request failure with the code and message. Fails when the body cannot be decoded.
  Result<Error> UnmarshalError(std::string_view body, const ResponseMetadata& meta) const override;

 private:
  const ExceptionTable* exceptions_;
};

// The named handlers of a JSON-RPC client's requests.
inline constexpr std::string_view kBuildHandler = "zanthsdk.jsonrpc.Build";
inline constexpr std::string_view kUnmarshalHandler = "zanthsdk.jsonrpc.Unmarshal";
inline constexpr std::string_view kUnmarshalMetaHandler = "zanthsdk.jsonrpc.UnmarshalMeta";
// Body and headers from the request's input (Build above); a failure becomes the request's
// error.
request::NamedHandler BuildHandler();
// The output from a success's body (Unmarshal above); the body is closed on every path.
request::NamedHandler UnmarshalHandler();
// The request id, and the output's fields bound to the reply's status and headers.
request::NamedHandler UnmarshalMetaHandler();

}  // namespace fg::cloudsdk::protocol::jsonrpc
