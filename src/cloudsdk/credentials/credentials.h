#pragma once
// The cloud SDK's credentials: the credentials record, the provider interfaces a source of
// credentials implements, and the cache that every client of a session shares.
//
// A context here is a std::stop_token: a stop request is the caller giving up (its deadline
// passed or it was cancelled).
//
// Lock order: Credentials holds its own lock only while it reads or writes its cached value and
// the state of the one running retrieval; the provider is called without it, by one caller at a
// time, so a provider needs no lock of its own.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "commons/error.h"

namespace fg::cloudsdk::credentials {

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: no security-token header or query value is sent
  std::string ProviderName;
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

// A failed retrieval still names its provider, as the credentials record does for a success:
// the error comes back with the same text and retry verdict, wrapping the provider's own error
// (still found by its kind), tagged with this kind and the provider's name as payload.
inline constexpr ErrorKind kProviderName{"ProviderName"};
Error WithProviderName(const Error& err, std::string_view providerName);
// The provider's name a retrieval error carries; empty when none.
std::string ProviderNameOf(const Error& err);

// The kind of the error a caller gets when its context ends before the credentials came:
// "RequestCanceled: request context canceled", caused by "context canceled".
inline constexpr ErrorKind kRequestCanceled{"RequestCanceled"};

// The cache over one provider. A value that is cached and not expired (the provider's
// IsExpired) is handed out at once; otherwise one retrieval runs for all waiting callers,
// through RetrieveWithContext when the provider offers it. A failed retrieval is every waiting
// caller's error and caches nothing.
class Credentials {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider);

  Result<Value> GetWithContext(std::stop_token ctx);
  Result<Value> Get() { return GetWithContext({}); }
  // Forgets the cached value; the next Get asks the provider again.
  void Expire();
  // Whether the next Get would ask the provider.
  bool IsExpired();

 private:
  std::shared_ptr<Provider> provider_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Value> value_;
  bool retrieving_ = false;
  // Each finished retrieval bumps the generation; its outcome is kept for the callers that
  // waited on it.
  unsigned long generation_ = 0;
  std::optional<Result<Value>> lastOutcome_;
};

}  // namespace fg::cloudsdk::credentials
