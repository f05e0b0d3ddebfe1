#pragma once
// One call of the cloud SDK from its creation to its completion: the operation, the input and
// output records, the HTTP request of the current attempt and the reply that came back, the
// call's error, the retry bookkeeping and a private copy of the fourteen handler lists. What
// depends on the service, the protocol or the signing scheme is done by handlers in those
// lists; the request orders the lists, counts attempts, rewinds the body between attempts and
// keeps the error. A step reports failure by setting Error, never by throwing.
//
// A request is used by one thread at a time; Send runs wholly on the caller's thread. Another
// thread stops a call only through the attached context (a std::stop_token).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/body/body.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/request/http.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::request {

using Duration = commons::Duration;
using Time = commons::WallTime;

// The service a client calls.
struct ClientInfo {
  std::string ServiceName;    // short name, in debug lines and error texts
  std::string ServiceID;      // identifier (client-side monitoring)
  std::string APIVersion;     // query protocol
  std::string PartitionID;    // partition of the resolved endpoint
  std::string Endpoint;       // the resolved endpoint URL
  std::string SigningName;    // service name in signatures
  std::string SigningRegion;  // region in signatures; empty: the configuration's Region
  std::string JSONVersion;    // JSON protocol version
  std::string TargetPrefix;   // JSON-RPC target prefix
};

// Token fields of a paginated operation.
struct Paginator {
  std::vector<std::string> InputTokens;
  std::vector<std::string> OutputTokens;
  std::string LimitToken;
  std::string TruncationToken;
};

struct Operation {
  std::string Name;
  std::string HTTPMethod;  // empty: "POST"
  std::string HTTPPath;    // may carry a query after "?"
  std::optional<request::Paginator> Paginator;
  // Run before presigning.
  std::function<Status(Request&)> BeforePresignFn;
};

// What the request layer knows of the type of an input or output record. The protocol layer's
// shape descriptor derives from it and is reached back with static_cast.
class ShapeType {
 public:
  virtual ~ShapeType() = default;
  virtual std::string_view ShapeName() const = 0;
  // The record's own check (its Validate method), when the shape has one.
  virtual bool HasValidate() const { return false; }
  virtual Status Validate(const void* record) const;
  // Whether the record, or one nested in it, holds a field marked sensitive: debug dumps then
  // leave the body out.
  virtual bool HasSensitive() const { return false; }
};

// A call's input or output record, type-erased: the record's address and its type. Shared with
// the caller, not owned.
struct ShapeRef {
  void* ptr = nullptr;
  const ShapeType* type = nullptr;

  explicit operator bool() const { return ptr != nullptr; }
  template <class T>
  T* As() const {
    return static_cast<T*>(ptr);
  }
};

// Decides the retry count, delay and retryability of a request.
class Retryer {
 public:
  virtual ~Retryer() = default;
  virtual int MaxRetries() const = 0;
  virtual Duration RetryRules(const Request& r) const = 0;
  virtual bool ShouldRetry(const Request& r) const = 0;
};

// The retryer of a request made without one: no retries.
std::shared_ptr<Retryer> NoOpRetryer();

// Changes a request (the options a caller passes to an operation).
using Option = std::function<void(Request&)>;

// The stage labels of the debug lines of failing stages.
inline constexpr std::string_view kStageValidate = "Validate Request";
inline constexpr std::string_view kStageBuild = "Build Request";
inline constexpr std::string_view kStageSign = "Sign Request";
inline constexpr std::string_view kStageSend = "Send Request";
inline constexpr std::string_view kStageValidateResponse = "Validate Response";
inline constexpr std::string_view kStageUnmarshal = "Unmarshal Response";

class OffsetReader;

class Request {
 public:
  config::Config Config;          // copy of the client's configuration
  request::ClientInfo ClientInfo;
  request::Handlers Handlers;     // the request's own copy
  std::shared_ptr<request::Retryer> Retryer;
  request::Time AttemptTime{};
  request::Time Time{};  // creation
  std::shared_ptr<request::Operation> Operation;
  std::shared_ptr<request::HTTPRequest> HTTPRequest;    // of the current attempt
  std::shared_ptr<request::HTTPResponse> HTTPResponse;  // the last reply
  std::shared_ptr<body::Reader> Body;          // as handed to a body setter
  std::int64_t BodyStart = 0;                  // position of the body's first byte in Body
  ShapeRef Params;
  std::optional<fg::Error> Error;  // none: success so far
  ShapeRef Data;
  std::string RequestID;
  int RetryCount = 0;
  std::optional<bool> Retryable;
  Duration RetryDelay{0};
  bool NotHoist = false;
  request::Header SignedHeaderVals;
  request::Time LastSignedAt{};  // zero: never signed
  bool DisableFollowRedirects = false;
  // When set, the address the endpoint's host is reached at (see httpclient::Request).
  std::string ConnectAddress;
  std::vector<std::string> RetryErrorCodes;
  std::vector<std::string> ThrottleErrorCodes;
  Duration ExpireTime{0};  // presigned URL lifetime; 0: not presigned

  Request(const Request&);
  Request& operator=(const Request&) = delete;
  ~Request();

  // Runs each option in order.
  void ApplyOptions(const std::vector<Option>& opts);
  void ApplyOptions(std::initializer_list<Option> opts);
  // The attached context; an empty token (never stops) when none.
  std::stop_token Context() const { return context_; }
  // Attaches the context: stored, and the HTTP request replaced by a copy bound to it.
  void SetContext(std::stop_token ctx);
  bool ParamsFilled() const { return static_cast<bool>(Params); }
  bool DataFilled() const { return static_cast<bool>(Data); }
  bool IsPresigned() const { return ExpireTime != Duration{0}; }
  int MaxRetries() const;
  Duration RetryRules() const;
  bool ShouldRetry() const;

  // The send loop: attempts until success, a failure not retried or the retry limit. The
  // Complete list runs once on every way out.
  Status Send();
  // The Validate and Build lists, until they have once succeeded.
  Status Build();
  // Build, the Host clean-up, the Sign list.
  Status Sign();
  // A presigned URL of a copy of the request (headers hoisted into the query).
  Result<std::string> Presign(Duration expire);
  struct Presigned {
    std::string url;
    request::Header signedHeaders;
  };
  // A presigned URL of a copy and the headers it was signed with.
  Result<Presigned> PresignRequest(Duration expire);

  // Bodies: every attempt reads the body from the same start.
  void SetBufferBody(std::string bytes);
  void SetStringBody(std::string s);
  // Replaces any body, a streaming one included.
  void SetReaderBody(std::shared_ptr<body::Reader> r);
  // A body never rewound (retried only when the stream itself can seek).
  void SetStreamingBody(std::shared_ptr<body::Reader> stream);
  // Puts the next attempt's body on the HTTP request.
  void ResetBody();
  // The current attempt's body reader (what the signer hashes); null when none. For a streaming
  // body, the stream in the SDK's reader wrapper.
  std::shared_ptr<body::Reader> GetBody() const;
  // The whole body of this attempt as bytes, read from its start and left rewound there; the
  // signer and the send handler read it through here.
  Result<std::string> BodyBytes() const;

  // Retry classification of the current error and reply. When a reply came, its status and the
  // codes decide: a failure to read it (a body that does not decode) is not one that may pass.
  bool IsErrorRetryable() const;
  bool IsErrorThrottle() const;
  bool IsErrorExpired() const;
  // Another attempt is possible and wanted: the body can be rewound, there is an error,
  // Retryable is true and RetryCount is below MaxRetries.
  bool WillRetry() const;

  // The clock of the configuration (the real one when none).
  commons::Clock& Clock() const { return Config.ClockOrReal(); }

 private:
  friend std::unique_ptr<Request> New(config::Config cfg, request::ClientInfo info,
                                      const request::Handlers& handlers,
                                      std::shared_ptr<request::Retryer> retryer,
                                      std::shared_ptr<request::Operation> op, ShapeRef params,
                                      ShapeRef data);
  Request();
  Result<std::shared_ptr<body::Reader>> nextBody();
  // SetReaderBody's steps, keeping a streaming body.
  void setReaderBody(std::shared_ptr<body::Reader> r);
  void debugFailure(std::string_view stage, std::string_view retryText) const;
  std::string attemptText() const;
  bool attempt();
  Status prepareRetry();

  std::stop_token context_;
  bool built_ = false;
  std::shared_ptr<body::Reader> streamingBody_;
  std::shared_ptr<OffsetReader> safeBody_;
};

// A new request over copies of the configuration, the client's description and the handler
// lists. Never fails: an endpoint that does not parse is kept in Error ("InvalidEndpointURL").
// A null retryer stands for NoOpRetryer().
std::unique_ptr<Request> New(config::Config cfg, request::ClientInfo info,
                             const request::Handlers& handlers,
                             std::shared_ptr<request::Retryer> retryer,
                             std::shared_ptr<request::Operation> op, ShapeRef params,
                             ShapeRef data);

// Retry classification of an error (without a reply).
bool IsErrorRetryable(const std::optional<fg::Error>& err);
bool IsErrorThrottle(const std::optional<fg::Error>& err);
bool IsErrorExpiredCreds(const std::optional<fg::Error>& err);

// The fixed code sets.
const std::vector<std::string_view>& RetryableCodes();
const std::vector<std::string_view>& ThrottleCodes();
const std::vector<std::string_view>& CredsExpiredCodes();

// A copy of an HTTP request for a retry: its own URL and header map (names canonical), the
// given body.
std::shared_ptr<HTTPRequest> CopyHTTPRequest(const HTTPRequest& r, std::shared_ptr<body::Reader> body);
// Drops a default port (80 for http, 443 for https) from the Host value.
void SanitizeHostForHeader(HTTPRequest& r);
// Appends the text to the User-Agent header, behind a blank when it has a value.
void AddToUserAgent(Request& r, std::string_view s);
// A handler appending "name/version" and " (extra; extra ...)" to the User-Agent.
HandlerFn MakeAddToUserAgentHandler(std::string_view name, std::string_view version,
                                    std::vector<std::string> extra = {});
// The same with a free-form token.
HandlerFn MakeAddToUserAgentFreeFormHandler(std::string s);

}  // namespace fg::cloudsdk::request
