/*
 * Fetches credentials with one GET to a fixed endpoint and decodes the JSON reply.
 * NewProviderClient sets up a client, adds this code's reply and error decoders to its handler
 * lists and replaces its validation with an endpoint check. RetrieveWithContext then sends a
 * request through those handlers; the decoder writes into a local record that the request points
 * to, and the caller gets its fields as a credentials value. Whether the reply had an expiration
 * decides what IsExpired answers afterwards.
 */
#include "cloudsdk/containercreds/provider.h"

#include <optional>

#include "cloudsdk/body/body.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentialjson/credentialjson.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"
#include "commons/json_record.h"
#include "httpclient/httpclient.h"

namespace fg::cloudsdk::containercreds {

using request::Request;

namespace {

struct GetCredentialsOutput {
  // Optional because its absence carries meaning: the retrieval then marks the credentials as ones
  // that do not expire.
  std::optional<commons::WallTime> Expiration;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Token;
};

constexpr commons::JsonField kOutputFields[] = {
    commons::Field<&GetCredentialsOutput::Expiration>("Expiration", credentialjson::kOptionalTime),
    commons::Field<&GetCredentialsOutput::AccessKeyID>("AccessKeyId"),
    commons::Field<&GetCredentialsOutput::SecretAccessKey>("SecretAccessKey"),
    commons::Field<&GetCredentialsOutput::Token>("Token"),
};
constexpr commons::JsonRecord<GetCredentialsOutput> kOutput{kOutputFields};

struct ErrorOutput {
  std::string Code;
  std::string Message;
};
constexpr commons::JsonField kErrorFields[] = {
    commons::Field<&ErrorOutput::Code>("code"),
    commons::Field<&ErrorOutput::Message>("message"),
};
constexpr commons::JsonRecord<ErrorOutput> kErrorRecord{kErrorFields};

class NamedShape final : public request::ShapeType {
 public:
  std::string_view ShapeName() const override { return "getCredentialsOutput"; }
  bool HasSensitive() const override { return true; }  // never in a debug dump
};
// Requests hold this object by address, so it has static lifetime and no state.
const NamedShape kOutputShape;

// The reply body, closed in every case.
Result<std::string> readBody(Request& r) {
  // A missing reply or body reads as an empty string, not as an error; the decoders decide what
  // empty input means.
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return std::string();
  auto bytes = body::ReadAll(*r.HTTPResponse->Body);
  (void)r.HTTPResponse->Body->Close();
  return bytes;
}

// Works only on requests whose Data points to a GetCredentialsOutput, as those built in
// RetrieveWithContext do. Decoding goes into a separate record that is moved over on success, so a
// failed decode leaves the caller's record untouched.
void unmarshal(Request& r) {
  auto bytes = readBody(r);
  // A failed read and a failed parse both end up in out, so one error branch below handles the
  // two, with the cause kept inside.
  Result<GetCredentialsOutput> out = bytes ? commons::ParseJson(credentialjson::FirstValue(*bytes), kOutput)
                                           : Result<GetCredentialsOutput>(Fail(bytes.error()));
  if (!out) {
    r.Error = errors::New("SerializationError", "failed to decode endpoint credentials", out.error());
    return;
  }
  *r.Data.As<GetCredentialsOutput>() = std::move(*out);
}

// An error reply's {"code","message"}: an empty body or one that is no JSON object fails as
// the JSON protocols' error decoder does, keeping the bytes (their start: errors are logged and
// kept, and the endpoint chooses the length).
Result<ErrorOutput> decodeError(const std::string& bytes) {
  if (bytes.empty()) return Fail(errors::NewUnmarshalError(std::nullopt, "error message missing", bytes));
  auto doc = commons::ParseJson(bytes, kErrorRecord);
  if (!doc) {
    return Fail(errors::NewUnmarshalError(doc.error(), "failed decoding error message", errors::CutPeerText(bytes, "body")));
  }
  return doc;
}

void unmarshalError(Request& r) {
  // Status 0 stands for "no reply at all". It goes into the error when the body cannot be decoded:
  // a 500 with an empty body gives a SerializationError that still carries 500.
  const int status = r.HTTPResponse ? r.HTTPResponse->StatusCode : 0;
  auto bytes = readBody(r);
  Result<ErrorOutput> out = bytes ? decodeError(*bytes) : Result<ErrorOutput>(Fail(bytes.error()));
  if (!out) {
    r.Error = errors::NewRequestFailure(errors::New("SerializationError", "failed to decode error message", out.error()),
                                        status, r.RequestID);
    return;
  }
  r.Error = errors::NewPeerError(out->Code, out->Message);
}

// Asks for an endpoint only, not a region, since this request goes to a given URL.
void validateEndpoint(Request& r) {
  if (r.ClientInfo.Endpoint.empty()) r.Error = config::ErrMissingEndpoint();
}

}  // namespace

Result<credentials::Value> Provider::RetrieveWithContext(std::stop_token ctx) {
  auto op = std::make_shared<request::Operation>();
  op->Name = "GetCredentials";
  op->HTTPMethod = "GET";
  // Must stay alive until Send returns, because the request holds its address and the unmarshal
  // handler writes through it.
  GetCredentialsOutput out;
  auto r = Client->NewRequest(std::move(op), {}, request::ShapeRef{&out, &kOutputShape});
  r->SetContext(std::move(ctx));
  r->HTTPRequest->Header.Set("Accept", "application/json");
  if (!AuthorizationToken.empty()) r->HTTPRequest->Header.Set("Authorization", AuthorizationToken);
  r->DisableFollowRedirects = true;
  r->ConnectAddress = PinnedAddress;
  // Any failure, be it validation, sending or decoding, is wrapped under one code with the
  // provider's name, and the first error stays as the cause. Expiry and staticCreds_ are then left
  // as they were.
  if (auto st = r->Send(); !st) {
    return Fail(credentials::WithProviderName(
        errors::New(std::string(kErrCodeEndpoint), "failed to load credentials", st.error()), kProviderName));
  }
  // With an expiration of 12:00 and a window of five minutes, the credentials count as expired
  // from 11:55.
  if (out.Expiration) {
    Expiry.SetExpiration(*out.Expiration, ExpiryWindow);
  } else {
    staticCreds_ = true;
  }
  return credentials::Value{std::move(out.AccessKeyID), std::move(out.SecretAccessKey), std::move(out.Token),
                            std::string(kProviderName)};
}

bool Provider::IsExpired() { return staticCreds_ ? false : Expiry.IsExpired(); }

std::shared_ptr<Provider> NewProviderClient(config::Config cfg, const request::Handlers& handlers, std::string endpoint,
                                            std::vector<Option> options) {
  // The endpoint is a local peer that may stall at any point (a head never ended, a body
  // trickled, a TLS handshake never answered): a client without a time limit gets one per attempt.
  if (!cfg.HTTPClient) cfg.HTTPClient = corehandlers::DefaultHTTPClient();
  // A timeout of zero means no limit. The default client set just above may have none either, so
  // this test must come after it. WithTimeout's result replaces only the pointer in this
  // configuration; a limit chosen by the caller is kept.
  if (cfg.HTTPClient->Timeout() == std::chrono::nanoseconds{0}) cfg.HTTPClient = cfg.HTTPClient->WithTimeout(kAttemptTimeout);
  request::ClientInfo info;
  info.ServiceName = std::string(kServiceName);
  info.Endpoint = std::move(endpoint);
  auto p = std::make_shared<Provider>();
  p->Client = client::New(std::move(cfg), std::move(info), handlers);
  auto& h = p->Client->Handlers;
  h.Unmarshal.PushBack(unmarshal);
  h.UnmarshalError.PushBack(unmarshalError);
  // Drops all validators that came with the handlers, so the endpoint check added next is the only
  // one left.
  h.Validate.Clear();
  h.Validate.PushBack(validateEndpoint);
  // Run last so that an option can change anything set up above, including the client and its
  // handlers.
  for (const auto& opt : options) opt(*p);
  return p;
}

}  // namespace fg::cloudsdk::containercreds
