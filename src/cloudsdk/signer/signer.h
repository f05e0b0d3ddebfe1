#pragma once
// The version-4 request signer: an HMAC-SHA256 signature over a canonical form of an HTTP
// request, with a key derived from the secret access key, the date, the region and the service.
// Two forms: the header form ("Authorization", "X-Zth-Date", "X-Zth-Security-Token" headers) and
// the presigned form (every signing value in the query, with an expiry).
//
// The signer works on the SDK's HTTP request (cloudsdk/request http.h: method, URL, Host, a header
// map in canonical header form) and a body reader. It changes that request in place as it must
// be sent (headers added, the URL's query rewritten) and hands back the texts it signed, so that
// a caller or a test can see them. SignSDKRequest glues it to a request of the SDK as the named
// handler "v4.SignRequestHandler" of the Sign list.
//
// A Signer is not changed by signing: one may sign on several tasks at once. Each signing reads
// the credentials afresh and derives the key anew.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/body/body.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/request/http.h"
#include "commons/error.h"

namespace fg::cloudsdk::request {
class Request;
}

namespace fg::cloudsdk::signer {

using TimePoint = std::chrono::system_clock::time_point;

// The signed header values: the lower-case name of every signed header but host with its values
// (kept in the map as they are, not in canonical form). Empty when only host was signed.
using SignedHeaderVals = request::Header::Map;

// The scheme's fixed texts.
inline constexpr std::string_view kAlgorithm = "ZANTH4-HMAC-SHA256";
inline constexpr std::string_view kScopeTerminator = "zanth4_request";
inline constexpr std::string_view kKeyPrefix = "ZANTH4";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kDateHeader = "X-Zth-Date";
inline constexpr std::string_view kSecurityTokenHeader = "X-Zth-Security-Token";
inline constexpr std::string_view kContentSha256Header = "X-Zth-Content-Sha256";
inline constexpr std::string_view kAlgorithmQuery = "X-Zth-Algorithm";
inline constexpr std::string_view kCredentialQuery = "X-Zth-Credential";
inline constexpr std::string_view kDateQuery = "X-Zth-Date";
inline constexpr std::string_view kExpiresQuery = "X-Zth-Expires";
inline constexpr std::string_view kSignedHeadersQuery = "X-Zth-SignedHeaders";
inline constexpr std::string_view kSecurityTokenQuery = "X-Zth-Security-Token";
inline constexpr std::string_view kSignatureQuery = "X-Zth-Signature";

// The log level bits that turn the signing dump on: debug plus signing detail.
inline constexpr config::LogLevelType kLogDebugWithSigning = config::LogDebugWithSigning;

// What one signing produced.
struct Signing {
  signer::SignedHeaderVals SignedHeaderVals;
  std::string CanonicalString;
  std::string StringToSign;
  std::string Signature;
  std::string SignedHeaders;    // the lower-case names joined with ";"
  std::string CredentialScope;  // date/region/service/zanth4_request
  TimePoint Time;               // the signing time used
};

struct Signer {
  // Whose current value signs; null signs nothing (every signing fails).
  std::shared_ptr<credentials::Credentials> Credentials;
  // A log level; when it holds every bit of kLogDebugWithSigning, each signing is dumped to Logger
  // with the security token and the signature masked.
  config::LogLevelType Debug = 0;
  std::shared_ptr<config::Logger> Logger;
  // Presigned form only: no header moves into the query.
  bool DisableHeaderHoisting = false;
  // The path is signed as the URL holds it, without the second escaping.
  bool DisableURIPathEscaping = false;
  // When clear, a request signed in the header form is sent with the signing body.
  bool DisableRequestBodyOverwrite = false;
  // The clock read when an already signed request is signed again; empty: the system clock.
  std::function<TimePoint()> currentTimeFn;
  // Sign "UNSIGNED-PAYLOAD" instead of the body's hash.
  bool UnsignedPayload = false;

  // The header form.
  Result<Signing> Sign(request::HTTPRequest& req, std::shared_ptr<body::Reader> body, std::string_view service,
                       std::string_view region, TimePoint signTime) const;
  // The presigned form, valid for expire.
  Result<Signing> Presign(request::HTTPRequest& req, std::shared_ptr<body::Reader> body, std::string_view service,
                          std::string_view region, std::chrono::nanoseconds expire, TimePoint signTime) const;
  // Either form: presigned when expire is positive.
  Result<Signing> SignWithBody(request::HTTPRequest& req, std::shared_ptr<body::Reader> body, std::string_view service,
                               std::string_view region, std::chrono::nanoseconds expire, bool isPresign,
                               TimePoint signTime) const;
  // The same over a credential value the caller already holds.
  Result<Signing> SignWithValue(request::HTTPRequest& req, std::shared_ptr<body::Reader> body, std::string_view service,
                                std::string_view region, std::chrono::nanoseconds expire, bool isPresign,
                                TimePoint signTime, const credentials::Value& creds) const;
};

using Option = std::function<void(Signer&)>;

// A signer over the credentials, then each option applied in order.
Signer NewSigner(std::shared_ptr<credentials::Credentials> creds, const std::vector<Option>& options = {});

// The two time texts of the scheme, of the time in UTC: "20210304" and "20210304T050607Z".
std::string FormatShortTime(TimePoint t);
std::string FormatTime(TimePoint t);

// The named handler of the Sign list that signs an SDK request ("v4.SignRequestHandler").
inline constexpr std::string_view kSignRequestHandlerName = "v4.SignRequestHandler";
request::NamedHandler SignRequestHandler();

// Signs the request with its configuration's credentials at the time of the request's clock, in
// the presigned form when its ExpireTime is positive. Anonymous credentials leave it unsigned.
// A failure becomes the request's Error and clears SignedHeaderVals; a success stores them and
// LastSignedAt.
void SignSDKRequest(request::Request& r);
// The same at the clock's time, with the options applied after the request's own.
void SignSDKRequestWithCurrentTime(request::Request& r, const std::function<TimePoint()>& clock,
                                   const std::vector<Option>& options = {});

}  // namespace fg::cloudsdk::signer
