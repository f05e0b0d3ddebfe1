#pragma once
// The configuration record every client and request of the cloud SDK carries, with its setters
// and merge rules; the log levels and the logger interface; the two fixed configuration errors;
// a wait that a stop token ends; small helpers that read optional values.
//
// A Config has no lock: it is filled before clients are made from it, and a client and each of
// its requests work on their own copies (what the pointer fields point at is shared).
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/clock.h"
#include "commons/error.h"

namespace fg::httpclient {
class HttpClient;
}
namespace fg::cloudsdk::credentials {
class Credentials;
}
namespace fg::cloudsdk::endpoints {
class Resolver;
}

namespace fg::cloudsdk::config {

using Duration = commons::Duration;

// What the SDK logs: a bit set; the debug bit is 0x1000 and the finer switches are low bits
// combined with it.
using LogLevelType = std::uint32_t;
inline constexpr LogLevelType LogOff = 0;
inline constexpr LogLevelType LogDebug = 0x1000;
inline constexpr LogLevelType LogDebugWithSigning = 0x1001;
inline constexpr LogLevelType LogDebugWithHTTPBody = 0x1002;
inline constexpr LogLevelType LogDebugWithRequestRetries = 0x1004;
inline constexpr LogLevelType LogDebugWithRequestErrors = 0x1008;

// The bits of a possibly absent level; 0 when absent.
LogLevelType Value(const std::optional<LogLevelType>& level);
// Every bit of v is set in the level.
bool Matches(const std::optional<LogLevelType>& level, LogLevelType v);
// The level is v or more.
bool AtLeast(const std::optional<LogLevelType>& level, LogLevelType v);

// Where the SDK logs: each call is one message made of the values, written separated by blanks.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const std::vector<std::string>& values) = 0;
};
// One message of one value.
void LogLine(Logger& logger, std::string line);

// The default logger: each message one line on standard output behind the local date and time
// ("2006/01/02 15:04:05 ").
std::shared_ptr<Logger> NewDefaultLogger();

// The retry policy a configuration may carry: a value of any kind, used by a service client
// only when it holds a std::shared_ptr<request::Retryer> (cloudsdk/request).
using RequestRetryer = std::any;

struct Config {
  std::optional<bool> CredentialsChainVerboseErrors;
  // The credentials the signer uses; the shared anonymous credentials mean requests are neither
  // signed nor re-signed.
  std::shared_ptr<credentials::Credentials> Credentials;
  // An endpoint that overrides endpoint resolution.
  std::optional<std::string> Endpoint;
  std::shared_ptr<const endpoints::Resolver> EndpointResolver;
  // When true, the retryer's verdict replaces one that a handler already made.
  std::optional<bool> EnforceShouldRetryCheck;
  std::optional<std::string> Region;
  std::optional<bool> DisableSSL;
  std::shared_ptr<const httpclient::HttpClient> HTTPClient;
  std::optional<LogLevelType> LogLevel;
  std::shared_ptr<config::Logger> Logger;
  // Retries after the first attempt; absent or -1: the service default (3).
  std::optional<int> MaxRetries;
  RequestRetryer Retryer;
  std::optional<bool> DisableParamValidation;
  std::optional<bool> DisableComputeChecksums;
  std::optional<bool> StorixForcePathStyle;
  std::optional<bool> StorixDisable100Continue;
  std::optional<bool> StorixUseAccelerate;
  std::optional<bool> StorixDisableContentMD5Validation;
  std::optional<bool> StorixUseZRNRegion;
  std::optional<bool> LowerCaseHeaderMaps;
  std::optional<bool> KomputeMetadataDisableTimeoutOverride;
  std::optional<bool> UseDualStack;
  // When set, the after-retry handler calls it with the delay instead of sleeping.
  std::function<void(Duration)> SleepDelay;
  std::optional<bool> DisableRestProtocolURICleaning;
  std::optional<bool> EnableEndpointDiscovery;
  std::optional<bool> DisableEndpointHostPrefix;
  // Endpoint modes; 0 means not set.
  int TokenvendRegionalEndpoint = 0;
  int StorixMidmarchRegionalEndpoint = 0;
  // The clock requests take their times from and wait on; null: the real clock. Merged like
  // the other reference fields.
  commons::Clock* Clock = nullptr;

  // Setters: each sets one field and returns the record, so calls chain.
  Config& WithCredentialsChainVerboseErrors(bool v);
  Config& WithCredentials(std::shared_ptr<credentials::Credentials> v);
  Config& WithEndpoint(std::string v);
  Config& WithEndpointResolver(std::shared_ptr<const endpoints::Resolver> v);
  Config& WithRegion(std::string v);
  Config& WithDisableSSL(bool v);
  Config& WithHTTPClient(std::shared_ptr<const httpclient::HttpClient> v);
  Config& WithMaxRetries(int v);
  Config& WithDisableParamValidation(bool v);
  Config& WithDisableComputeChecksums(bool v);
  Config& WithLogLevel(LogLevelType v);
  Config& WithLogger(std::shared_ptr<config::Logger> v);
  Config& WithStorixForcePathStyle(bool v);
  Config& WithStorixDisable100Continue(bool v);
  Config& WithStorixUseAccelerate(bool v);
  Config& WithStorixDisableContentMD5Validation(bool v);
  Config& WithStorixUseZRNRegion(bool v);
  Config& WithUseDualStack(bool v);
  Config& WithKomputeMetadataDisableTimeoutOverride(bool v);
  Config& WithSleepDelay(std::function<void(Duration)> v);
  Config& WithEndpointDiscovery(bool v);
  Config& WithDisableEndpointHostPrefix(bool v);
  Config& WithTokenvendRegionalEndpoint(int v);
  Config& WithStorixMidmarchRegionalEndpoint(int v);
  Config& WithLowerCaseHeaderMaps(bool v);
  Config& WithDisableRestProtocolURICleaning(bool v);
  Config& WithClock(commons::Clock* v);

  // Merges each record in turn: every field set there is taken over (absent records change
  // nothing).
  void MergeIn(std::initializer_list<const Config*> others);
  void MergeIn(const Config& other);
  // A new record into which this one and then the others are merged; this one is unchanged.
  Config Copy(std::initializer_list<const Config*> others = {}) const;

  // The clock to use: Clock, else the real clock.
  commons::Clock& ClockOrReal() const;
};

Config NewConfig();

// The two fixed configuration errors, the same values each time.
const Error& ErrMissingRegion();    // "MissingRegion: could not find region configuration"
const Error& ErrMissingEndpoint();  // "MissingEndpoint: 'Endpoint' configuration is required for this service"

// The one process-wide anonymous credentials (empty keys): a request whose configuration holds
// exactly this object is neither signed nor re-signed. Compared by identity.
const std::shared_ptr<credentials::Credentials>& AnonymousCredentials();

// Waits the duration on the clock; no error when it passed, else the "context canceled" error
// of a stop request (at once when one was already made).
Status SleepWithContext(std::stop_token ctx, Duration d, commons::Clock* clock = nullptr);
// The error a stop request stands for: "context canceled".
const Error& ContextCanceled();

// The value behind an optional field, or the zero value when absent.
bool BoolValue(const std::optional<bool>& v);
std::string StringValue(const std::optional<std::string>& v);
int IntValue(const std::optional<int>& v);
std::int64_t Int64Value(const std::optional<std::int64_t>& v);
commons::WallTime TimeValue(const std::optional<commons::WallTime>& v);
// The host name of a URL (no port, no brackets); empty when it does not parse.
std::string URLHostname(std::string_view url);

}  // namespace fg::cloudsdk::config
