/*
 * Fills, merges and reads the SDK's configuration record. A setter marks its field as present, and
 * the merge code carries over just the fields that are present, so a record can be laid over
 * another without wiping what it leaves out. Copy is built on that merge: it starts from an empty
 * record, merges this one in, then the others in order. The remaining functions turn absent values
 * into defaults, hand out long-lived error objects, log lines to standard output, and wait on a
 * clock until the time passes or a stop is requested.
 */
#include "cloudsdk/config/config.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"
#include "commons/url.h"

namespace fg::cloudsdk::config {

// An absent level reads as 0, the same number as LogOff, so both tests below treat "not
// configured" as "logging off".
LogLevelType Value(const std::optional<LogLevelType>& level) { return level.value_or(0); }

// Tests bits, not size: level 0x1001 matches 0x1000, since the debug bit is in it, but level
// 0x1000 does not match 0x1001. With v equal to 0 the result is true for every level, even an
// absent one.
bool Matches(const std::optional<LogLevelType>& level, LogLevelType v) { return (Value(level) & v) == v; }

// Compares plain numbers: 0x1008 is at least 0x1001 although the lowest bit is not set in it. Use
// Matches to ask whether one particular switch is on.
bool AtLeast(const std::optional<LogLevelType>& level, LogLevelType v) { return Value(level) >= v; }

// The line is moved into a one-element list, so the logger gets it as a single value and adds no
// blanks to it.
void LogLine(Logger& logger, std::string line) { logger.Log({std::move(line)}); }

namespace {

class DefaultLogger final : public Logger {
 public:
  void Log(const std::vector<std::string>& values) override {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own tm; plain localtime may return a buffer shared by all
    // threads, and loggers may be called from several.
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) line += ' ';
      line += values[i];
    }
    line += '\n';
    // One write per line, so lines of several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is usually block-buffered when it is a pipe or a file; without the flush,
    // lines would appear late or be lost in a crash.
    std::fflush(stdout);
  }
};

}  // namespace

std::shared_ptr<Logger> NewDefaultLogger() { return std::make_shared<DefaultLogger>(); }

// One anonymous object for the process: credentials are compared by identity.
const std::shared_ptr<credentials::Credentials>& AnonymousCredentials() { return credentials::UnsignedCredentials(); }

// Passing false still makes an optional field present, so in a later merge it overrides a true
// from an earlier record. To leave a choice open, do not call the setter.
Config& Config::WithCredentialsChainVerboseErrors(bool v) { CredentialsChainVerboseErrors = v; return *this; }
Config& Config::WithCredentials(std::shared_ptr<credentials::Credentials> v) { Credentials = std::move(v); return *this; }
Config& Config::WithEndpoint(std::string v) { Endpoint = std::move(v); return *this; }
Config& Config::WithEndpointResolver(std::shared_ptr<const endpoints::Resolver> v) { EndpointResolver = std::move(v); return *this; }
Config& Config::WithRegion(std::string v) { Region = std::move(v); return *this; }
Config& Config::WithDisableSSL(bool v) { DisableSSL = v; return *this; }
Config& Config::WithHTTPClient(std::shared_ptr<const httpclient::HttpClient> v) { HTTPClient = std::move(v); return *this; }
Config& Config::WithMaxRetries(int v) { MaxRetries = v; return *this; }
Config& Config::WithDisableParamValidation(bool v) { DisableParamValidation = v; return *this; }
Config& Config::WithDisableComputeChecksums(bool v) { DisableComputeChecksums = v; return *this; }
Config& Config::WithLogLevel(LogLevelType v) { LogLevel = v; return *this; }
// The parameter type is written config::Logger because inside Config the plain name Logger means
// the field.
Config& Config::WithLogger(std::shared_ptr<config::Logger> v) { Logger = std::move(v); return *this; }
Config& Config::WithStorixForcePathStyle(bool v) { StorixForcePathStyle = v; return *this; }
Config& Config::WithStorixDisable100Continue(bool v) { StorixDisable100Continue = v; return *this; }
Config& Config::WithStorixUseAccelerate(bool v) { StorixUseAccelerate = v; return *this; }
Config& Config::WithStorixDisableContentMD5Validation(bool v) { StorixDisableContentMD5Validation = v; return *this; }
Config& Config::WithStorixUseZRNRegion(bool v) { StorixUseZRNRegion = v; return *this; }
Config& Config::WithUseDualStack(bool v) { UseDualStack = v; return *this; }
Config& Config::WithKomputeMetadataDisableTimeoutOverride(bool v) { KomputeMetadataDisableTimeoutOverride = v; return *this; }
Config& Config::WithSleepDelay(std::function<void(Duration)> v) { SleepDelay = std::move(v); return *this; }
Config& Config::WithEndpointDiscovery(bool v) { EnableEndpointDiscovery = v; return *this; }
Config& Config::WithDisableEndpointHostPrefix(bool v) { DisableEndpointHostPrefix = v; return *this; }
// For the two endpoint modes 0 means not set, so setting 0 here has no effect on a record this one
// is merged into.
Config& Config::WithTokenvendRegionalEndpoint(int v) { TokenvendRegionalEndpoint = v; return *this; }
Config& Config::WithStorixMidmarchRegionalEndpoint(int v) { StorixMidmarchRegionalEndpoint = v; return *this; }
Config& Config::WithLowerCaseHeaderMaps(bool v) { LowerCaseHeaderMaps = v; return *this; }
Config& Config::WithDisableRestProtocolURICleaning(bool v) { DisableRestProtocolURICleaning = v; return *this; }
// The pointer is stored without ownership, and merges and copies pass the same pointer on, so the
// clock must outlive every record that holds it.
Config& Config::WithClock(commons::Clock* v) { Clock = v; return *this; }

namespace {

// Copies only a value that is present. An absent source keeps the destination as it is, so merging
// can replace a value but never clear one.
template <class T>
void Take(std::optional<T>& dst, const std::optional<T>& src) {
  if (src) dst = src;
}
// The same rule for shared pointers, with null as absent. Both records then share one object; the
// object itself is not copied.
template <class T>
void Take(std::shared_ptr<T>& dst, const std::shared_ptr<T>& src) {
  if (src) dst = src;
}

}  // namespace

// The fields are listed by hand. A field added to Config needs a line here too, or merges ignore
// it and Copy loses it, because Copy goes through this method.
void Config::MergeIn(const Config& o) {
  Take(CredentialsChainVerboseErrors, o.CredentialsChainVerboseErrors);
  Take(Credentials, o.Credentials);
  Take(Endpoint, o.Endpoint);
  Take(EndpointResolver, o.EndpointResolver);
  Take(EnforceShouldRetryCheck, o.EnforceShouldRetryCheck);
  Take(Region, o.Region);
  Take(DisableSSL, o.DisableSSL);
  Take(HTTPClient, o.HTTPClient);
  Take(LogLevel, o.LogLevel);
  Take(Logger, o.Logger);
  Take(MaxRetries, o.MaxRetries);
  // Presence is judged by the std::any holding something, not by what it holds: a null retryer
  // pointer stored in it counts as set and replaces the earlier value.
  if (o.Retryer.has_value()) Retryer = o.Retryer;
  Take(DisableParamValidation, o.DisableParamValidation);
  Take(DisableComputeChecksums, o.DisableComputeChecksums);
  Take(StorixForcePathStyle, o.StorixForcePathStyle);
  Take(StorixDisable100Continue, o.StorixDisable100Continue);
  Take(StorixUseAccelerate, o.StorixUseAccelerate);
  Take(StorixDisableContentMD5Validation, o.StorixDisableContentMD5Validation);
  Take(StorixUseZRNRegion, o.StorixUseZRNRegion);
  Take(LowerCaseHeaderMaps, o.LowerCaseHeaderMaps);
  Take(KomputeMetadataDisableTimeoutOverride, o.KomputeMetadataDisableTimeoutOverride);
  Take(UseDualStack, o.UseDualStack);
  if (o.SleepDelay) SleepDelay = o.SleepDelay;
  Take(DisableRestProtocolURICleaning, o.DisableRestProtocolURICleaning);
  Take(EnableEndpointDiscovery, o.EnableEndpointDiscovery);
  Take(DisableEndpointHostPrefix, o.DisableEndpointHostPrefix);
  // With 0 as "not set", a merge can switch one non-zero mode to another but cannot take it back
  // to 0.
  if (o.TokenvendRegionalEndpoint != 0) TokenvendRegionalEndpoint = o.TokenvendRegionalEndpoint;
  if (o.StorixMidmarchRegionalEndpoint != 0) StorixMidmarchRegionalEndpoint = o.StorixMidmarchRegionalEndpoint;
  if (o.Clock) Clock = o.Clock;
}

// Later records win: with regions "a", absent and "b" in turn, the result is "b"; without the last
// record it stays "a".
void Config::MergeIn(std::initializer_list<const Config*> others) {
  for (const Config* o : others)
    if (o) MergeIn(*o);
}

// This record is merged first so that the others override it. With no others the result is a plain
// copy whose pointer fields refer to the same objects.
Config Config::Copy(std::initializer_list<const Config*> others) const {
  Config c;
  c.MergeIn(*this);
  c.MergeIn(others);
  return c;
}

commons::Clock& Config::ClockOrReal() const { return Clock ? *Clock : commons::RealClock(); }

Config NewConfig() { return Config{}; }

const Error& ErrMissingRegion() {
  // Built once on first use, which C++ makes thread-safe, and never deleted, so the reference
  // stays valid even while other static objects are destroyed at exit.
  static const Error* e = new Error(errors::New("MissingRegion", "could not find region configuration"));
  return *e;
}

const Error& ErrMissingEndpoint() {
  static const Error* e =
      new Error(errors::New("MissingEndpoint", "'Endpoint' configuration is required for this service"));
  return *e;
}

const Error& ContextCanceled() {
  static const Error* e = new Error(Error("context canceled"));
  return *e;
}

Status SleepWithContext(std::stop_token ctx, Duration d, commons::Clock* clock) {
  // Checked before the clock is touched, so a stop already requested gives the error even for a
  // zero delay.
  if (ctx.stop_requested()) return Fail(ContextCanceled());
  commons::Clock& c = clock ? *clock : commons::RealClock();
  // A false result from the clock's Sleep is taken to mean that the stop request ended the wait
  // early.
  if (!c.Sleep(d, ctx)) return Fail(ContextCanceled());
  return Ok();
}

// These readers cannot tell an absent field from one that holds the zero value; where that
// matters, test the optional itself.
bool BoolValue(const std::optional<bool>& v) { return v.value_or(false); }
std::string StringValue(const std::optional<std::string>& v) { return v.value_or(std::string()); }
int IntValue(const std::optional<int>& v) { return v.value_or(0); }
std::int64_t Int64Value(const std::optional<std::int64_t>& v) { return v.value_or(0); }
commons::WallTime TimeValue(const std::optional<commons::WallTime>& v) { return v.value_or(commons::WallTime{}); }

std::string URLHostname(std::string_view url) {
  auto u = commons::ParseUrl(url);
  return u ? u->host : std::string();
}

}  // namespace fg::cloudsdk::config
