#pragma once
// The token exchange: one HTTPS GET of "<transport>://<endpoint>/ferngate/assumeRoleForGroup"
// over mutual TLS (the core's device certificate, presented by the HTTP client's TLS
// configuration) that answers with temporary cloud credentials.
//
// Failures come back as errors; nothing here logs or retries. Texts:
//   "Cannot create a request to Credbroker: <cause>"
//   "Failed to read response body from Credbroker: <cause>" (a body over kMaxCloudReply)
//   "Unparsable Credbroker response: <parser error>"
//   "Bad Credbroker response: missing <field>[, <field>...]"
//   "Credbroker responded with status code: <status> and body: <body>" (any status but 200)
//   "Failed to get credentials from Credbroker: <cause>" (no answer came)
// A 200 answer carries credentials, so its body never appears in an error text: the last two
// of the 200 failures name what was wrong instead. A refusal's body is the service's: the
// error text shows it as httpclient::QuoteBody does (control bytes, invalid UTF-8 and invisible
// characters escaped, quote marks kept, cut at kMaxShownBody bytes then "... (<size> bytes in
// all)"). The body as it came stays in the error for the readers that hand it on (From, and
// RawError, whose status form the container-credentials endpoint parses back).
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "commons/error.h"
#include "httpclient/httpclient.h"

namespace fg::cloudclients::tokenexchange {

struct CredbrokerCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Expiration;  // RFC 3339
};

// The answer's JSON body: {"Credentials":{"AccessKeyId":..., ...}}; other members are ignored.
struct CredbrokerResponse {
  CredbrokerCredentials Credentials;
};

// The kind of every CredbrokerCommunicationError; when the service answered, its payload is the
// status in decimal, a blank and the body as it came.
inline constexpr ErrorKind kCredbrokerCommunicationError{"CredbrokerCommunicationError"};

// How much of a refusal's body the error text shows.
inline constexpr std::size_t kMaxShownBody = 4096;

// A failure to get an answer (a cause, no status) or an answer other than 200 (a status and its
// body). It travels as an fg::Error (see ToError) carrying the retry verdict below.
class CredbrokerCommunicationError {
 public:
  static CredbrokerCommunicationError FromStatus(int status, std::string body);
  static CredbrokerCommunicationError FromCause(fg::Error cause);
  // The error recognised by its kind (nothing for other errors).
  static std::optional<CredbrokerCommunicationError> From(const fg::Error& err);

  std::optional<int> StatusCode() const { return statusCode_; }
  // The refusal's body as it came.
  const std::string& Body() const { return respBody_; }
  // The error text: the body shown escaped and cut (see above).
  std::string Error() const;
  // The same text with the body as it came, for a reader that hands the body on and never for a
  // log line or an error text.
  std::string RawError() const;
  // The transport failure; none when the service answered.
  const std::optional<fg::Error>& Unwrap() const { return origErr_; }
  // A time-out or a temporary transport failure, or throttling (429): worth another attempt.
  // Refusals (403, 500, ...) and lasting transport failures are not.
  bool ShouldRetry() const;

  fg::Error ToError() const;

 private:
  std::optional<int> statusCode_;
  std::string respBody_;
  std::optional<fg::Error> origErr_;
};

class CredswapClientI {
 public:
  virtual ~CredswapClientI() = default;
  // ctx: a stop request ends the exchange as a transport failure.
  virtual Result<CredbrokerResponse> AssumeRoleWithCertificate(std::stop_token ctx) = 0;
};

class CredswapClient final : public CredswapClientI {
 public:
  CredswapClient(std::string endpoint, std::string transport, std::shared_ptr<const httpclient::HttpClient> client);
  Result<CredbrokerResponse> AssumeRoleWithCertificate(std::stop_token ctx) override;

 private:
  std::string endpoint_;
  std::string transport_;
  std::shared_ptr<const httpclient::HttpClient> client_;
};

// transport "https"; endpoint: host, optionally ":port", of the cloud HTTP endpoint.
std::shared_ptr<CredswapClientI> NewCredswapClient(std::string endpoint,
                                                   std::shared_ptr<const httpclient::HttpClient> client);

}  // namespace fg::cloudclients::tokenexchange
