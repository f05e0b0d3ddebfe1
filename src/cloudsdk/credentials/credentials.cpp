#include "cloudsdk/credentials/credentials.h"

#include <algorithm>

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::credentials {
namespace {

// An SDK error of the code that also carries the code as its kind (wrapped, so the SDK error's
// own kind stays).
Error coded(ErrorKind kind, std::string message, std::optional<Error> cause = std::nullopt) {
  Error sdk = errors::New(std::string(kind.name), std::move(message), std::move(cause));
  return Error::WithCause(sdk.Message(), sdk).Tagged(kind);
}

Error canceled() { return coded(kRequestCanceled, "request context canceled", Error("context canceled")); }

constexpr std::string_view kStaticProviderName = "StaticProvider";

}  // namespace

Error WithProviderName(const Error& err, std::string_view providerName) {
  Error named = Error::WithCause(err.Message(), err).Tagged(kProviderName, std::string(providerName));
  if (auto verdict = err.ShouldRetry()) named = named.WithRetry(*verdict);
  return named;
}

std::string ProviderNameOf(const Error& err) { return err.Payload(kProviderName).value_or(std::string()); }

void Expiry::SetExpiration(commons::WallTime expiration, commons::Duration window) {
  if (window > commons::Duration::zero()) {
    // An expiration the window would take below the clock's first instant is that instant (long
    // past, so expired), not a wrap to its far end.
    const auto w = std::chrono::duration_cast<commons::WallTime::duration>(window);
    expiration = expiration < commons::WallTime::min() + w ? commons::WallTime::min() : expiration - w;
  }
  expiration_ = expiration;
}

commons::WallTime WallTimeFromUnixMilli(std::int64_t millis) {
  using Ms = std::chrono::milliseconds;
  // The clock counts finer than milliseconds in 64 bits: a count beyond its range is its end.
  constexpr auto lo = std::chrono::duration_cast<Ms>(commons::WallTime::duration::min()).count();
  constexpr auto hi = std::chrono::duration_cast<Ms>(commons::WallTime::duration::max()).count();
  return commons::WallTime(std::chrono::duration_cast<commons::WallTime::duration>(Ms(std::clamp(millis, lo, hi))));
}

bool Expiry::IsExpired() const {
  const commons::WallTime now = currentTime_ ? currentTime_() : commons::RealClock().WallNow();
  return expiration_ < now;
}

Result<Value> StaticProvider::Retrieve() {
  if (value_.AccessKeyID.empty() || value_.SecretAccessKey.empty()) {
    return Fail(WithProviderName(coded(kEmptyStaticCreds, "static credentials are empty"), kStaticProviderName));
  }
  if (value_.ProviderName.empty()) value_.ProviderName = kStaticProviderName;
  return value_;
}

Result<Value> ChainProvider::Retrieve() {
  std::vector<Error> errs;
  for (const auto& p : providers_) {
    auto v = p->Retrieve();
    if (v) {
      curr_ = p.get();
      return v;
    }
    errs.push_back(v.error());
  }
  curr_ = nullptr;
  if (!verbose_) {
    return Fail(coded(kNoCredentialProviders,
                      "no valid providers in chain. Deprecated.\n"
                      "\tFor verbose messaging see zanth.Config.CredentialsChainVerboseErrors"));
  }
  Error batch = errors::NewBatchError(std::string(kNoCredentialProviders.name), "no valid providers in chain", errs);
  return Fail(Error::WithCause(batch.Message(), batch).WithGroup(std::move(errs)).Tagged(kNoCredentialProviders));
}

bool ChainProvider::IsExpired() { return curr_ == nullptr || curr_->IsExpired(); }

Credentials::Credentials(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

// A retrieval still running is told to stop before the group waits for it.
Credentials::~Credentials() { stop_.request_stop(); }

namespace {
// The empty value, all four texts empty: no credentials, though a provider returned it.
bool isEmpty(const Value& v) {
  return v.AccessKeyID.empty() && v.SecretAccessKey.empty() && v.SessionToken.empty() && v.ProviderName.empty();
}
}  // namespace

bool Credentials::expiredLocked() const {
  return !creds_ || isEmpty(*creds_) || retrieving_ || provider_->IsExpired();
}

Result<Value> Credentials::GetWithContext(std::stop_token ctx) {
  if (ctx.stop_requested()) return Fail(canceled());
  {
    std::shared_lock lock(m_);
    if (!expiredLocked()) return *creds_;
  }
  // One key per cache: every caller that finds it expired shares one retrieval.
  auto ch = sf_.DoChan("", [this] { return singleRetrieve(); });
  std::optional<singleflight::Result<Value>> got = ch->Recv(ctx);
  if (!got) return Fail(canceled());
  if (got->Err) return Fail(*got->Err);
  return got->Val;
}

Result<Value> Credentials::singleRetrieve() {
  {
    // Another retrieval may have filled the cache since this one's caller looked.
    std::unique_lock lock(m_);
    if (creds_ && !isEmpty(*creds_) && !provider_->IsExpired()) return *creds_;
    retrieving_ = true;
  }
  Result<Value> got = [&]() -> Result<Value> {
    if (auto* withContext = dynamic_cast<ProviderWithContext*>(provider_.get()))
      return withContext->RetrieveWithContext(stop_.get_token());
    return provider_->Retrieve();
  }();
  std::unique_lock lock(m_);
  retrieving_ = false;
  if (got) {
    creds_ = *got;
    // Read here, where the provider has finished: it keeps no lock of its own.
    if (auto* expirer = dynamic_cast<Expirer*>(provider_.get())) expiresAt_ = expirer->ExpiresAt();
  }
  return got;
}

void Credentials::Expire() {
  std::unique_lock lock(m_);
  creds_.reset();
}

bool Credentials::IsExpired() {
  std::shared_lock lock(m_);
  return expiredLocked();
}

Result<commons::WallTime> Credentials::ExpiresAt() {
  std::shared_lock lock(m_);
  auto* expirer = dynamic_cast<Expirer*>(provider_.get());
  if (expirer == nullptr) {
    return Fail(coded(kProviderNotExpirer, fmt::format("provider {} does not support ExpiresAt()",
                                                       creds_ ? creds_->ProviderName : std::string())));
  }
  if (!creds_ || isEmpty(*creds_)) return commons::WallTime{};
  // The expiry of the cached value, as recorded with it: asking the provider could meet a
  // retrieval writing it, and waiting for that retrieval is not what a reader asks for.
  return expiresAt_;
}

std::shared_ptr<Credentials> NewCredentials(std::shared_ptr<Provider> provider) {
  return std::make_shared<Credentials>(std::move(provider));
}

std::shared_ptr<Credentials> NewStaticCredentials(std::string accessKeyID, std::string secretAccessKey,
                                                  std::string sessionToken) {
  return NewStaticCredentialsFromCreds(
      Value{std::move(accessKeyID), std::move(secretAccessKey), std::move(sessionToken), std::string()});
}

std::shared_ptr<Credentials> NewStaticCredentialsFromCreds(Value value) {
  return NewCredentials(std::make_shared<StaticProvider>(std::move(value)));
}

const std::shared_ptr<Credentials>& UnsignedCredentials() {
  // Never destroyed: requests may compare against it until the process ends.
  static const auto* anonymous = new std::shared_ptr<Credentials>(NewStaticCredentials("", "", ""));
  return *anonymous;
}

}  // namespace fg::cloudsdk::credentials
