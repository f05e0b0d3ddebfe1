#pragma once
// The version-4 request signer: an HMAC-SHA256 signature over a canonical form of an HTTP
// request, with a key derived from the secret access key, the date, the region and the service.
// Two forms: the header form ("Authorization", "X-Zth-Date", "X-Zth-Security-Token" headers) and
// the presigned form (every signing value in the query, with an expiry).
//
// The signer works on a small request view (HttpRequest below): method, URL, Host, a header map
// in canonical header form and the body as a seekable reader. It changes that view in place as
// the sent request must carry it (headers added, the URL's query rewritten) and hands back the
// texts it signed, so that a caller or a test can see them.
//
// A Signer is not changed by signing: one may sign on several tasks at once. Each signing reads
// the credentials afresh and derives the key anew.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/credentials/credentials.h"
#include "commons/error.h"
#include "commons/url.h"

namespace fg::cloudsdk::signer {

using TimePoint = std::chrono::system_clock::time_point;

// A header map: names in canonical header form ("Content-Type", "X-Zth-Date"), each with its
// values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The signed header values: the lower-case name of every signed header but host with its values.
// Empty when only host was signed.
using SignedHeaderVals = std::map<std::string, std::vector<std::string>>;

// The body a signer hashes. Read and Seek as any reader: Read gives 0 at the end of the data.
class ReadSeeker {
 public:
  enum class Whence { Start, Current, End };
  virtual ~ReadSeeker() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // False for a stream that cannot be repositioned: a signed request cannot carry it.
  virtual bool IsSeekable() const { return true; }
  // The body's type as error texts name it.
  virtual std::string TypeName() const = 0;
  // The bytes from the current position to the end when the body is held in memory, so that the
  // hash reads them in place; nothing otherwise. Does not move the position.
  virtual std::optional<std::string_view> InMemory() const { return std::nullopt; }
};

// A seekable reader over bytes the caller keeps alive.
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  std::string TypeName() const override { return "*bytes.Reader"; }
  std::optional<std::string_view> InMemory() const override { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// The request being signed.
struct HttpRequest {
  std::string Method;
  // Its escaped path as written; the signer rewrites its query.
  commons::Url URL;
  // The Host the request is sent with; empty: the URL's host and port.
  std::string Host;
  // Every header but Host.
  Header Headers;
  // The body the request is sent with (not owned); the header form may set it (see
  // Signer::DisableRequestBodyOverwrite).
  ReadSeeker* Body = nullptr;
  // The caller's context: a stop request gives up the credential retrieval.
  std::stop_token Context;
};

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
inline constexpr uint64_t kLogDebugWithSigning = 0x1001;

// What one signing produced.
struct Signing {
  signer::SignedHeaderVals SignedHeaderVals;
  std::string CanonicalString;
  std::string StringToSign;
  std::string Signature;
  std::string SignedHeaders;     // the lower-case names joined with ";"
  std::string CredentialScope;   // date/region/service/zanth4_request
  TimePoint Time;                // the signing time used
};

struct Signer {
  // Whose current value signs; null signs nothing (every signing fails).
  std::shared_ptr<credentials::Credentials> Credentials;
  // A log level; when it holds every bit of kLogDebugWithSigning, each signing is dumped to Logger
  // with the security token and the signature masked.
  uint64_t Debug = 0;
  std::function<void(const std::string&)> Logger;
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
  Result<Signing> Sign(HttpRequest& req, ReadSeeker* body, std::string_view service, std::string_view region,
                       TimePoint signTime) const;
  // The presigned form, valid for expire.
  Result<Signing> Presign(HttpRequest& req, ReadSeeker* body, std::string_view service, std::string_view region,
                          std::chrono::nanoseconds expire, TimePoint signTime) const;
  // Either form: presigned when expire is positive.
  Result<Signing> SignWithBody(HttpRequest& req, ReadSeeker* body, std::string_view service,
                               std::string_view region, std::chrono::nanoseconds expire, bool isPresign,
                               TimePoint signTime) const;
  // The same over a credential value the caller already holds.
  Result<Signing> SignWithValue(HttpRequest& req, ReadSeeker* body, std::string_view service,
                                std::string_view region, std::chrono::nanoseconds expire, bool isPresign,
                                TimePoint signTime, const credentials::Value& creds) const;
};

using Option = std::function<void(Signer&)>;

// A signer over the credentials, then each option applied in order.
Signer NewSigner(std::shared_ptr<credentials::Credentials> creds, const std::vector<Option>& options = {});

// The two time texts of the scheme, of the time in UTC: "20210304" and "20210304T050607Z".
std::string FormatShortTime(TimePoint t);
std::string FormatTime(TimePoint t);

// Percent-escapes every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" (and "/" unless encodeSep) as
// "%" and two upper-case hex digits.
std::string EscapePath(std::string_view path, bool encodeSep);

// Drops a default port (80 for http, 443 for https, scheme in any case) from the Host the
// request is sent with: Host becomes the host without port and without IPv6 brackets.
void SanitizeHostForHeader(HttpRequest& req);

}  // namespace fg::cloudsdk::signer
