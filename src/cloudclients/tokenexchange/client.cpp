/*
 * Fetches temporary credentials with one call and checks that none is missing.
 * AssumeRoleWithCertificate sends the request through httpclient::CallCloud, which reads the body
 * by way of the field tables and applies check to the result. Failures pass through
 * communicationError, which replaces the no-answer and refusal cases with a
 * CredbrokerCommunicationError and leaves the others as made. That class becomes an fg::Error in
 * ToError and is rebuilt from one in From, so the payload written by the first must stay readable
 * by the second.
 */
#include "cloudclients/tokenexchange/client.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commons/json_record.h"
#include "httpclient/cloud_call.h"

namespace fg::cloudclients::tokenexchange {
namespace {

constexpr std::string_view kPath = "ferngate/assumeRoleForGroup";

// A credential member: a text or null. Its error names the member only, never a value.
Status readCredential(const commons::JsonValue& v, std::string_view name, void* member) {
  // Null leaves the member as it was, which is empty in a fresh record, so check reports it as
  // missing instead of this reader reporting a wrong type.
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Failf("\"Credentials.{}\" is not a string", name);
  auto text = v.As<std::string>();
  if (!text) return Fail(text.error());
  *static_cast<std::string*>(member) = std::move(*text);
  return Ok();
}
Status writeCredential(commons::JsonWriter& w, const void* member) {
  w.String(*static_cast<const std::string*>(member));
  return Ok();
}
// Both functions cast the member pointer to std::string without a check, so this codec fits
// std::string members and no others.
constexpr commons::JsonCodec kCredential{readCredential, writeCredential};

constexpr commons::JsonField kCredentialsFields[] = {
    commons::Field<&CredbrokerCredentials::AccessKeyId>("AccessKeyId", kCredential),
    commons::Field<&CredbrokerCredentials::SecretAccessKey>("SecretAccessKey", kCredential),
    commons::Field<&CredbrokerCredentials::SessionToken>("SessionToken", kCredential),
    commons::Field<&CredbrokerCredentials::Expiration>("Expiration", kCredential),
};
constexpr commons::JsonRecord<CredbrokerCredentials> kCredentials{kCredentialsFields,
                                                                  "\"{path}\" is not a JSON object"};

constexpr commons::JsonField kResponseFields[] = {
    commons::Field<&CredbrokerResponse::Credentials>("Credentials", kCredentials),
};
constexpr commons::JsonRecord<CredbrokerResponse> kResponse{kResponseFields, "the answer is not a JSON object"};

// Every credential is there; the error names the missing ones, never a value.
Status check(const CredbrokerResponse& r) {
  std::vector<std::string_view> missing;
  // Walks the same table the parser uses, so a field added there becomes required here too, and
  // the error lists the names in the table's order.
  for (const auto& field : kCredentialsFields) {
    auto* record = const_cast<CredbrokerCredentials*>(&r.Credentials);  // member() only finds the member
    const auto* value = static_cast<const std::string*>(field.member(record));
    // Null and "" count alike: with SecretAccessKey "" and SessionToken null the error reads
    // "missing SecretAccessKey, SessionToken".
    if (value->empty()) missing.push_back(field.name);
  }
  if (!missing.empty()) return Failf("missing {}", fmt::join(missing, ", "));
  return Ok();
}

// No answer and refusals are CredbrokerCommunicationErrors, which carry the retry verdict.
Error communicationError(Error made, const httpclient::CloudFailure& f) {
  using Kind = httpclient::CloudFailure::Kind;
  // Relies on a NoAnswer failure having its cause set, as the pointer is not tested.
  if (f.kind == Kind::NoAnswer) return CredbrokerCommunicationError::FromCause(*f.cause).ToError();
  if (f.kind == Kind::Refused) return CredbrokerCommunicationError::FromStatus(f.status, std::string(f.body)).ToError();
  return made;
}

// A 200 answer carries credentials: its failures name what was wrong, never the body.
const httpclient::CloudTexts kTexts{
    .tooLarge = "Failed to read response body from Credbroker: {cause}",
    .unparsable = "Unparsable Credbroker response: {cause}",
    .bad = "Bad Credbroker response: {cause}",
    .maxQuoted = std::string_view::npos,
    .finish = communicationError,
};

}  // namespace

// Leaves origErr_ unset, as FromCause leaves statusCode_ unset. The other methods tell the two
// forms apart by which of them holds a value.
CredbrokerCommunicationError CredbrokerCommunicationError::FromStatus(int status, std::string body) {
  CredbrokerCommunicationError e;
  e.statusCode_ = status;
  e.respBody_ = std::move(body);
  return e;
}

CredbrokerCommunicationError CredbrokerCommunicationError::FromCause(fg::Error cause) {
  CredbrokerCommunicationError e;
  e.origErr_ = std::move(cause);
  return e;
}

std::string CredbrokerCommunicationError::Error() const {
  if (statusCode_) {
    return fmt::format("Credbroker responded with status code: {} and body: {}", *statusCode_,
                       httpclient::QuoteBody(respBody_, kMaxShownBody, "... ({size} bytes in all)"));
  }
  return fmt::format("Failed to get credentials from Credbroker: {}", origErr_ ? origErr_->Message() : "<nil>");
}

std::string CredbrokerCommunicationError::RawError() const {
  // The form without a status has no body to show, so it shares Error's text.
  if (statusCode_) return fmt::format("Credbroker responded with status code: {} and body: {}", *statusCode_, respBody_);
  return Error();
}

bool CredbrokerCommunicationError::ShouldRetry() const {
  // Every transport failure of the HTTP client tells whether it was a time-out or temporary.
  if (origErr_) return origErr_->Is(httpclient::kTimeout) || origErr_->Is(httpclient::kTemporary);
  // The first test covers an object with neither cause nor status, which answers false. Of the
  // statuses, 429 gives true, while 503, for example, gives false.
  return statusCode_ && *statusCode_ == 429;
}

fg::Error CredbrokerCommunicationError::ToError() const {
  // Inside the class, Error alone names the method, so the type has to be written fg::Error.
  fg::Error e = origErr_ ? fg::Error::WithCause(Error(), *origErr_) : fg::Error(Error());
  // Status 403 with body "denied" gives "403 denied", and with an empty body "403 ". An answered
  // call thus has a payload that is not empty, and From can take an empty one as the sign of a
  // transport failure.
  std::string payload = statusCode_ ? std::to_string(*statusCode_) + ' ' + respBody_ : std::string();
  return e.Tagged(kCredbrokerCommunicationError, std::move(payload)).WithRetry(ShouldRetry());
}

std::optional<CredbrokerCommunicationError> CredbrokerCommunicationError::From(const fg::Error& err) {
  auto payload = err.Payload(kCredbrokerCommunicationError);
  if (!payload) return std::nullopt;
  // Find the tagged error itself: its cause and its text hold the rest.
  for (const fg::Error* e = &err; e != nullptr; e = e->Cause()) {
    // Goes from the outermost error inwards and takes the first that has both the kind and the
    // payload found above, so wrapping the error in others does not hide it.
    if (e->Payload(kCredbrokerCommunicationError) != payload || !e->Is(kCredbrokerCommunicationError)) continue;
    // ToError attached the transport failure as the cause, so it is taken back from there.
    if (payload->empty()) return FromCause(e->Cause() ? *e->Cause() : fg::Error("<nil>"));
    // The text shows the body cut: the payload holds it as it came.
    const auto blank = payload->find(' ');
    // Splits at the first blank, so blanks in the body survive: "429 slow down" gives the body
    // "slow down", and atoi stops reading at that same blank.
    std::string body = blank == std::string::npos ? std::string() : payload->substr(blank + 1);
    return FromStatus(std::atoi(payload->c_str()), std::move(body));
  }
  return std::nullopt;
}

CredswapClient::CredswapClient(std::string endpoint, std::string transport,
                               std::shared_ptr<const httpclient::HttpClient> client)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)), client_(std::move(client)) {}

Result<CredbrokerResponse> CredswapClient::AssumeRoleWithCertificate(std::stop_token ctx) {
  // The client is dereferenced below, so a null one ends here as an ordinary error.
  if (!client_) return Fail(fg::Error("Cannot create a request to Credbroker: no HTTP client"));
  // The client's own time-out bounds the whole exchange; the caller's stop token can end it sooner.
  httpclient::CloudCall call{.url = httpclient::CloudUrl(transport_, endpoint_, kPath),
                             .stop = std::move(ctx),
                             .followRedirects = false,
                             .secretReply = true};
  return httpclient::CallCloud(*client_, std::move(call), kTexts, kResponse, check);
}

std::shared_ptr<CredswapClientI> NewCredswapClient(std::string endpoint,
                                                   std::shared_ptr<const httpclient::HttpClient> client) {
  return std::make_shared<CredswapClient>(std::move(endpoint), "https", std::move(client));
}

}  // namespace fg::cloudclients::tokenexchange
