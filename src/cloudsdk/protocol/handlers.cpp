/*
 * Connects a request to the protocol code: each step takes what it needs from the request, passes
 * it to an error reader or to the JSON-RPC Build and Unmarshal functions, and puts the outcome
 * back. Failures end up in the request's Error, except that discarding a body ignores them. Reply
 * bodies are taken through ReadReplyBody, which consumes and closes them, so one step per reply
 * can have the content. The metadata step stores the RequestID that the body and error steps copy
 * into their failures, so it has to run first for the id to appear there.
 */
#include "cloudsdk/protocol/handlers.h"

#include "cloudsdk/body/body.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/rest.h"
#include "cloudsdk/protocol/shape.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::protocol {

namespace {

ResponseMetadata metadataOf(const request::Request& r) {
  return ResponseMetadata{r.HTTPResponse ? r.HTTPResponse->StatusCode : 0, r.RequestID};
}

}  // namespace

Result<std::string> ReadReplyBody(request::Request& r) {
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return std::string();
  auto& body = *r.HTTPResponse->Body;
  // The result is held unchecked so that the Close below also runs after a failed read.
  auto bytes = body::ReadAll(body);
  (void)body.Close();  // a close failure after a whole read loses nothing
  return bytes;
}

void UnmarshalDiscardBody(request::Request& r) { (void)ReadReplyBody(r); }

request::NamedHandler UnmarshalDiscardBodyHandler() {
  return {std::string(kUnmarshalDiscardBodyHandler), UnmarshalDiscardBody};
}

namespace {
Error unmarshalFailure(const Error& cause, const ResponseMetadata& meta) {
  return errors::NewRequestFailure(errors::New("SerializationError", "failed to unmarshal response error", cause),
                                   static_cast<int>(meta.StatusCode), meta.RequestID);
}
}  // namespace

Error ErrorOfReply(const ErrorUnmarshaler& reader, std::string_view body, const ResponseMetadata& meta) {
  auto err = reader.UnmarshalError(body, meta);
  if (!err) return unmarshalFailure(err.error(), meta);
  return std::move(*err);
}

void UnmarshalErrorHandler::UnmarshalError(request::Request& r) const {
  ResponseMetadata meta = metadataOf(r);
  auto body = ReadReplyBody(r);
  if (!body) {
    r.Error = unmarshalFailure(body.error(), meta);
    return;
  }
  // Used when there is no reply; the body is then empty, and the reader decides which error that
  // makes.
  static const request::Header::Map kNoHeaders;
  auto err = unmarshaler_->UnmarshalReplyError(r.HTTPResponse ? r.HTTPResponse->Header.map() : kNoHeaders, *body, meta);
  r.Error = err ? std::move(*err) : unmarshalFailure(err.error(), meta);
}

request::NamedHandler UnmarshalErrorHandler::NamedHandler() const {
  // The lambda owns a copy, and with it a share of the reader, so the handler may outlive this
  // object.
  auto self = *this;
  return {std::string(kUnmarshalErrorHandler), [self](request::Request& r) { self.UnmarshalError(r); }};
}

namespace jsonrpc {

namespace {

void build(request::Request& r) {
  // A null shape makes Build write the empty document instead of an encoded input.
  const ShapeInfo* shape = r.ParamsFilled() ? static_cast<const ShapeInfo*>(r.Params.type) : nullptr;
  const std::string opName = r.Operation ? r.Operation->Name : std::string();
  auto built = Build(shape, r.Params.ptr, r.ClientInfo.TargetPrefix, r.ClientInfo.JSONVersion, opName);
  if (!built) {
    r.Error = built.error();
    return;
  }
  if (built->body) r.SetBufferBody(std::move(*built->body));
  if (!built->target.empty()) r.HTTPRequest->Header.Add("X-Zth-Target", built->target);
  // A content type that an earlier step has set wins over the protocol's own.
  if (!built->contentType.empty() && !r.HTTPRequest->Header.Has("Content-Type")) {
    r.HTTPRequest->Header.Set("Content-Type", built->contentType);
  }
}

void unmarshal(request::Request& r) {
  // Read before the output check, so that a reply whose output nobody takes is still drained and
  // closed.
  auto body = ReadReplyBody(r);
  if (!r.DataFilled()) return;
  ResponseMetadata meta = metadataOf(r);
  if (!body) {
    r.Error = errors::NewRequestFailure(
        errors::New("SerializationError", "failed decoding JSON RPC response", body.error()),
        static_cast<int>(meta.StatusCode), meta.RequestID);
    return;
  }
  const auto* shape = static_cast<const ShapeInfo*>(r.Data.type);
  if (auto st = Unmarshal(*shape, r.Data.ptr, *body, meta); !st) r.Error = st.error();
}

void unmarshalMeta(request::Request& r) {
  if (!r.HTTPResponse) return;
  // Stored before the output check, so that operations without output have the id too.
  r.RequestID = ReplyRequestID(r.HTTPResponse->Header.map());
  if (!r.DataFilled()) return;
  const auto* shape = static_cast<const ShapeInfo*>(r.Data.type);
  if (auto st = UnmarshalResponse(*shape, r.Data.ptr, r.HTTPResponse->StatusCode, r.HTTPResponse->Header.map(),
                                  r.Config.LowerCaseHeaderMaps.value_or(false));
      !st) {
    r.Error = st.error();
  }
}

}  // namespace

request::NamedHandler BuildHandler() { return {std::string(kBuildHandler), build}; }
request::NamedHandler UnmarshalHandler() { return {std::string(kUnmarshalHandler), unmarshal}; }
request::NamedHandler UnmarshalMetaHandler() { return {std::string(kUnmarshalMetaHandler), unmarshalMeta}; }

}  // namespace jsonrpc

}  // namespace fg::cloudsdk::protocol
