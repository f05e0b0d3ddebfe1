#pragma once
// The cloud SDK's credentials: the credentials record, the interfaces a source of credentials
// implements, the expiry a source embeds, three small sources (fixed keys, the first of a chain
// that succeeds, one that always fails) and the cache that every client of a session shares.
//
// A context here is a std::stop_token: a stop request is the caller giving up (its deadline
// passed or it was cancelled).
//
// The cache: a value that is cached and not expired is handed out at once, under a shared lock.
// Otherwise one retrieval runs for every caller that finds the cache expired meanwhile (the
// cache's single-flight group, cloudsdk/singleflight), on a task of the group's with a stop
// token of the cache's own, so a caller that gives up only stops waiting: the retrieval goes on
// and fills the cache for the others and for later callers. Its stop token is stopped only when
// the cache is destroyed.
//
// Lock order: the single-flight group's lock, then the cache's value lock; neither is held while
// the provider retrieves. The provider's IsExpired is called only under the value lock and never while a
// retrieval runs, and one retrieval runs at a time, so a provider used by one cache needs no
// lock of its own (IsExpired may be called by several readers at once).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/singleflight/group.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::credentials {

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: no security-token header or query value is sent
  std::string ProviderName;

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Value> Retrieve() = 0;
  virtual bool IsExpired() = 0;
};

class ProviderWithContext : public Provider {
 public:
  virtual Result<Value> RetrieveWithContext(std::stop_token ctx) = 0;
};

// A source that knows when its credentials expire.
class Expirer {
 public:
  virtual ~Expirer() = default;
  virtual commons::WallTime ExpiresAt() = 0;
};

// The expiry a source keeps for the credentials it last retrieved. Never set, it counts as
// expired. Not locked: its source is called by one cache, which serialises it (see above).
class Expiry {
 public:
  // currentTime: the present; empty is the system clock.
  explicit Expiry(std::function<commons::WallTime()> currentTime = {}) : currentTime_(std::move(currentTime)) {}
  // Records the expiration, moved earlier by the window when the window is greater than zero
  // (never below the clock's first instant).
  void SetExpiration(commons::WallTime expiration, commons::Duration window);
  // Whether the recorded expiration lies strictly before the present.
  bool IsExpired() const;
  commons::WallTime ExpiresAt() const { return expiration_; }

 private:
  std::function<commons::WallTime()> currentTime_;
  commons::WallTime expiration_{};
};

// The instant that many milliseconds after 1970-01-01 UTC, a count beyond the clock's range taken
// as the range's end, so that no number a peer sends wraps to the other end.
commons::WallTime WallTimeFromUnixMilli(std::int64_t millis);

// The SDK's codes of the errors made here. Each error is an SDK error (cloudsdk/errors) with its
// code, and also carries the code as its kind; the text is the code, ": " and the message (and
// the cause's text after "caused by: ").
inline constexpr ErrorKind kRequestCanceled{"RequestCanceled"};
inline constexpr ErrorKind kNoCredentialProviders{"NoCredentialProviders"};
inline constexpr ErrorKind kEmptyStaticCreds{"EmptyStaticCreds"};
inline constexpr ErrorKind kProviderNotExpirer{"ProviderNotExpirer"};

// A failed retrieval still names its provider, as the credentials record does for a success:
// the error comes back with the same text and retry verdict, wrapping the provider's own error
// (still found by its kind), tagged with this kind and the provider's name as payload.
inline constexpr ErrorKind kProviderName{"ProviderName"};
Error WithProviderName(const Error& err, std::string_view providerName);
// The provider's name a retrieval error carries; empty when none.
std::string ProviderNameOf(const Error& err);

// Fixed keys. Incomplete keys (no key id or no secret) fail every retrieval with
// "EmptyStaticCreds: static credentials are empty". Never expires.
class StaticProvider final : public Provider {
 public:
  explicit StaticProvider(Value value) : value_(std::move(value)) {}
  Result<Value> Retrieve() override;
  bool IsExpired() override { return false; }

 private:
  Value value_;
};

// The first of its providers, in order, that retrieves. When all fail: with verboseErrors, one
// error "NoCredentialProviders: no valid providers in chain" grouping each provider's error in
// order (and reading them after "caused by: ", one a line); else the one fixed error that points
// to the verbose setting. Expired when no provider succeeded last, else as the one that did.
class ChainProvider final : public Provider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<Provider>> providers, bool verboseErrors = false)
      : providers_(std::move(providers)), verbose_(verboseErrors) {}
  Result<Value> Retrieve() override;
  bool IsExpired() override;

 private:
  std::vector<std::shared_ptr<Provider>> providers_;
  bool verbose_;
  Provider* curr_ = nullptr;
};

// Always fails with its error; the value it returns names it. Never expires.
class ErrorProvider final : public Provider {
 public:
  ErrorProvider(Error err, std::string providerName) : err_(std::move(err)), name_(std::move(providerName)) {}
  Result<Value> Retrieve() override { return Fail(WithProviderName(err_, name_)); }
  bool IsExpired() override { return false; }

 private:
  Error err_;
  std::string name_;
};

// The cache over one provider (see the top of this file). A failed retrieval is the error of
// every caller that shared it and leaves the cache as it was; as long as the provider reports
// expiry, every read retries.
class Credentials {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The cached value, or the shared retrieval's outcome. A caller whose context ends first gets
  // "RequestCanceled: request context canceled" (kRequestCanceled), caused by "context canceled".
  Result<Value> GetWithContext(std::stop_token ctx);
  Result<Value> Get() { return GetWithContext({}); }
  // Forgets the cached value; the next read asks the provider again.
  void Expire();
  // Whether the next read would ask the provider: nothing cached (or the empty value), or the
  // provider says expired.
  bool IsExpired();
  // The provider's expiry (an Expirer) as it stood when the cached value was stored: the zero
  // time while nothing is cached. It neither waits for nor meets a running retrieval, which
  // leaves the cached value's expiry until it stores its own. A provider that is
  // no Expirer fails with "ProviderNotExpirer: provider <name> does not support ExpiresAt()"
  // naming the cached value's provider.
  Result<commons::WallTime> ExpiresAt();

 private:
  bool expiredLocked() const;
  Result<Value> singleRetrieve();

  std::shared_ptr<Provider> provider_;
  // Guards the cached value, its provider's expiry when it was stored, and whether a retrieval
  // is storing one.
  mutable std::shared_mutex m_;
  std::optional<Value> creds_;
  commons::WallTime expiresAt_{};
  bool retrieving_ = false;
  // The retrieval's context: stopped when the cache is destroyed.
  std::stop_source stop_;
  // Last: destroyed first, joining a running retrieval before the rest goes.
  singleflight::Group<Value> sf_;
};

std::shared_ptr<Credentials> NewCredentials(std::shared_ptr<Provider> provider);
std::shared_ptr<Credentials> NewStaticCredentials(std::string accessKeyID, std::string secretAccessKey,
                                                  std::string sessionToken);
std::shared_ptr<Credentials> NewStaticCredentialsFromCreds(Value value);

// The process's one anonymous credentials (empty static keys), made at first use and never
// destroyed: a request whose configuration holds exactly this object (compared by identity) is
// neither signed nor re-signed.
const std::shared_ptr<Credentials>& UnsignedCredentials();

}  // namespace fg::cloudsdk::credentials
