/*
 * Fetches the group's role credentials with one GET over an HTTP client that the caller supplies.
 * A transport failure or a status other than 200 becomes a CredbrokerCommunicationError, flattened
 * into a tagged general error that From can turn back into the typed one. A 200 body goes through
 * decode, which demands four non-empty strings, and is wiped afterwards. Errors from decode and
 * from a null client carry no such tag.
 */
#include "credbrokerclient/credbrokerclient.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commons/json.h"

namespace fg::credbrokerclient {
namespace {

// No leading slash, because the URL format puts one between endpoint and path.
constexpr std::string_view kPath = "ferngate/assumeRoleForGroup";

// Why a 200 answer holds no usable credentials, without a word of its content.
Result<CredbrokerResponse> decode(const std::string& body) {
  auto doc = commons::json::Parse(body);
  if (!doc) return Fail(fg::Error::Format("Unparsable Credbroker response: {}", doc.error().Message()));
  if (!doc->IsObject()) return Fail(fg::Error("Unparsable Credbroker response: the answer is not a JSON object"));
  auto creds = doc->Get("Credentials");
  // Null or absent is let through here; only a value of another type is refused at this point.
  if (!creds.IsNullOrAbsent() && !creds.IsObject())
    return Fail(fg::Error("Unparsable Credbroker response: \"Credentials\" is not a JSON object"));

  CredbrokerResponse r;
  std::vector<std::string_view> missing;
  // A wrong type ends decoding at once, while a null, absent or empty value is only noted. One
  // message can thus name all the gaps: with just the first and last fields filled it ends
  // "missing SecretAccessKey, SessionToken".
  auto field = [&](std::string_view name, std::string& out) -> Status {
    auto v = creds.Get(name);
    if (!v.IsNullOrAbsent() && !v.IsString())
      return Fail(fg::Error::Format("Unparsable Credbroker response: \"Credentials.{}\" is not a string", name));
    if (auto s = v.IsString() ? v.As<std::string>() : Result<std::string>(std::string()); s) out = std::move(*s);
    if (out.empty()) missing.push_back(name);
    return Ok();
  };
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"AccessKeyId", &r.Credentials.AccessKeyId},
                           {"SecretAccessKey", &r.Credentials.SecretAccessKey},
                           {"SessionToken", &r.Credentials.SessionToken},
                           {"Expiration", &r.Credentials.Expiration}})
    if (auto s = field(name, *out); !s) return Fail(s.error());
  if (!missing.empty())
    return Fail(fg::Error::Format("Bad Credbroker response: missing {}", fmt::join(missing, ", ")));
  return r;
}

}  // namespace

// Sets the status side only. The unset origErr_ is how ShouldRetry and ToError tell an answer from
// a transport failure.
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
  if (statusCode_)
    return fmt::format("Credbroker responded with status code: {} and body: {}", *statusCode_, respBody_);
  return fmt::format("Failed to get credentials from Credbroker: {}", origErr_ ? origErr_->Message() : "<nil>");
}

bool CredbrokerCommunicationError::ShouldRetry() const {
  // Every transport failure of the HTTP client tells whether it was a time-out or temporary.
  if (origErr_) return origErr_->Is(httpclient::kTimeout) || origErr_->Is(httpclient::kTemporary);
  // Among answers, only 429 is worth another try; a 500 or 503 is not retried.
  return statusCode_ && *statusCode_ == 429;
}

fg::Error CredbrokerCommunicationError::ToError() const {
  fg::Error e = origErr_ ? fg::Error::WithCause(Error(), *origErr_) : fg::Error(Error());
  // The payload is the status as text, or empty for a transport failure; From picks the kind by
  // that.
  return e.Tagged(kCredbrokerCommunicationError, statusCode_ ? std::to_string(*statusCode_) : std::string())
      .WithRetry(ShouldRetry());
}

std::optional<CredbrokerCommunicationError> CredbrokerCommunicationError::From(const fg::Error& err) {
  auto payload = err.Payload(kCredbrokerCommunicationError);
  if (!payload) return std::nullopt;
  // Find the tagged error itself: its cause and its text hold the rest.
  for (const fg::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Payload(kCredbrokerCommunicationError) != payload || !e->Is(kCredbrokerCommunicationError)) continue;
    if (payload->empty()) return FromCause(e->Cause() ? *e->Cause() : fg::Error("<nil>"));
    constexpr std::string_view kBody = " and body: ";
    std::string_view text = e->Message();
    // The first match is the separator even if the body repeats the phrase, since only the number
    // stands before it. "Credbroker responded with status code: 503 and body: busy" gives 503 and
    // "busy".
    auto at = text.find(kBody);
    std::string body = at == std::string_view::npos ? std::string() : std::string(text.substr(at + kBody.size()));
    return FromStatus(std::atoi(payload->c_str()), std::move(body));
  }
  return std::nullopt;
}

CredswapClient::CredswapClient(std::string endpoint, std::string transport,
                               std::shared_ptr<const httpclient::HttpClient> client)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)), client_(std::move(client)) {}

Result<CredbrokerResponse> CredswapClient::AssumeRoleWithCertificate(std::stop_token ctx) {
  if (!client_) return Fail(fg::Error("Cannot create a request to Credbroker: no HTTP client"));
  httpclient::Request req;
  req.method = "GET";
  req.url = fmt::format("{}://{}/{}", transport_, endpoint_, kPath);
  // The client's own time-out bounds the whole exchange; the caller's stop token can end it sooner.
  req.stop = std::move(ctx);
  // A redirect therefore comes back as its own 3xx status and is reported as an error that is not
  // retried.
  req.followRedirects = false;

  auto resp = client_->Do(req);
  if (!resp) return Fail(CredbrokerCommunicationError::FromCause(resp.error()).ToError());
  if (resp->status != 200)
    return Fail(CredbrokerCommunicationError::FromStatus(resp->status, std::move(resp->body)).ToError());
  auto decoded = decode(resp->body);
  // Must follow decode, which reads this buffer and copies the fields out. OPENSSL_cleanse is used
  // because a compiler may drop a plain memset on memory that is about to be freed.
  OPENSSL_cleanse(resp->body.data(), resp->body.size());
  return decoded;
}

std::shared_ptr<CredswapClientI> NewCredswapClient(std::string endpoint,
                                                   std::shared_ptr<const httpclient::HttpClient> client) {
  return std::make_shared<CredswapClient>(std::move(endpoint), "https", std::move(client));
}

}  // namespace fg::credbrokerclient
