/*
 * Turns an operation's input into the body and header values of a call, and turns reply bodies
 * into the output or an error. The JSON work is left to jsonutil; Build and Unmarshal wrap its
 * failures in SDK errors, and the error reader picks the error type by code.
 */
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonrpc.h"

#include "cloudsdk/protocol/jsonutil.h"
#include "cloudsdk/protocol/sdkerror.h"

namespace fg::cloudsdk::protocol::jsonrpc {

namespace {
constexpr std::string_view kEmptyDocument = "{}";
}  // namespace

Result<Built> Build(const ShapeInfo* shape, const void* params, std::string_view targetPrefix,
                    std::string_view jsonVersion, std::string_view operationName) {
  Built out;
  std::string doc;
  if (shape != nullptr && params != nullptr) {
    if (auto st = BuildJSON(doc, *shape, params); !st) {
      return Fail(errors::New("SerializationError", "failed encoding JSON RPC request", st.error()));
    }
  } else {
    doc = kEmptyDocument;
  }
  // With prefix "Svc" and operation "Get" the target is "Svc.Get" and even "{}" is sent; without a
  // prefix, "{}" leaves the body unset.
  if (!targetPrefix.empty() || doc != kEmptyDocument) out.body = std::move(doc);
  if (!targetPrefix.empty()) out.target = std::string(targetPrefix) + "." + std::string(operationName);
  if (!jsonVersion.empty()) out.contentType = "application/x-zth-json-" + std::string(jsonVersion);
  return out;
}

Status Unmarshal(const ShapeInfo& shape, void* data, std::string_view body, const ResponseMetadata& meta) {
  if (auto st = UnmarshalJSON(shape, data, body); !st) {
    return Fail(errors::NewRequestFailure(errors::New("SerializationError", "failed decoding JSON RPC response", st.error()),
                                  static_cast<int>(meta.StatusCode), meta.RequestID));
  }
  return Ok();
}

Result<Error> UnmarshalTypedError::UnmarshalError(std::string_view body, const ResponseMetadata& meta) const {
  auto reply = UnmarshalJSONError(body);
  if (!reply) return Fail(reply.error());
  std::string_view code = reply->Code;
  // "a.b#NotFound" becomes "NotFound"; a code without "#" is looked up whole.
  if (auto hash = code.find('#'); hash != std::string_view::npos) code.remove_prefix(hash + 1);
  if (exceptions_ != nullptr) {
    if (auto it = exceptions_->find(code); it != exceptions_->end()) {
      const ExceptionType& t = it->second;
      std::shared_ptr<void> v = t.make(meta);
      // The body is parsed a second time, now into the typed value; a failure here is returned and
      // does not fall back to the general error below.
      if (auto st = UnmarshalJSONCaseInsensitive(*t.shape, v.get(), body); !st) return Fail(st.error());
      return t.toError(std::move(v));
    }
  }
  return errors::NewRequestFailure(errors::NewPeerError(code, reply->Message), static_cast<int>(meta.StatusCode),
                                   meta.RequestID);
}

}  // namespace fg::cloudsdk::protocol::jsonrpc
