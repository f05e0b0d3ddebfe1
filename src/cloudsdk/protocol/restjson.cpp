#include "cloudsdk/protocol/restjson.h"

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonutil.h"
#include "cloudsdk/protocol/rest.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::protocol::restjson {

namespace {

bool jsonBody(const request::ShapeRef& ref) {
  const std::string_view t = rest::PayloadType(ref ? static_cast<const ShapeInfo*>(ref.type) : nullptr);
  return t.empty() || t == "structure";
}

void build(request::Request& r) {
  rest::Build(r);
  if (r.Error || !jsonBody(r.Params)) return;
  if (!r.HTTPRequest->Header.Has("Content-Type")) r.HTTPRequest->Header.Set("Content-Type", "application/json");
  // With neither target prefix nor JSON version (a REST client has none), the JSON-RPC body
  // step adds no header and sends no body for "{}".
  jsonrpc::BuildHandler().Fn(r);
}

void unmarshal(request::Request& r) {
  if (jsonBody(r.Data)) jsonrpc::UnmarshalHandler().Fn(r);
  else rest::Unmarshal(r);
}

}  // namespace

request::NamedHandler BuildHandler() { return {std::string(kBuildHandler), build}; }
request::NamedHandler UnmarshalHandler() { return {std::string(kUnmarshalHandler), unmarshal}; }
request::NamedHandler UnmarshalMetaHandler() { return {std::string(kUnmarshalMetaHandler), rest::UnmarshalMeta}; }

Result<Error> UnmarshalTypedError::UnmarshalError(std::string_view body, const ResponseMetadata& meta) const {
  return UnmarshalReplyError({}, body, meta);
}

Result<Error> UnmarshalTypedError::UnmarshalReplyError(const request::Header::Map& headers, std::string_view body,
                                                       const ResponseMetadata& meta) const {
  std::string code = HeaderValue(headers, "X-Zthn-Errortype");
  std::string message = HeaderValue(headers, "X-Zthn-Errormessage");
  if (code.empty()) {
    auto reply = UnmarshalJSONError(body, "code");
    if (!reply) return Fail(reply.error());
    code = std::move(reply->Code);
    message = std::move(reply->Message);
  }
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (exceptions_ != nullptr) {
    if (auto it = exceptions_->find(code); it != exceptions_->end()) {
      const jsonrpc::ExceptionType& t = it->second;
      std::shared_ptr<void> v = t.make(meta);
      if (auto st = UnmarshalJSONCaseInsensitive(*t.shape, v.get(), body); !st) return Fail(st.error());
      if (auto st = UnmarshalResponse(*t.shape, v.get(), static_cast<int>(meta.StatusCode), headers, true); !st) {
        return Fail(st.error());
      }
      return t.toError(std::move(v));
    }
  }
  return errors::NewRequestFailure(errors::NewPeerError(code, message), static_cast<int>(meta.StatusCode),
                                   meta.RequestID);
}

}  // namespace fg::cloudsdk::protocol::restjson
