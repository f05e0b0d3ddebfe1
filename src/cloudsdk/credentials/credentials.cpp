#include "cloudsdk/credentials/credentials.h"

#include <condition_variable>

#include <fmt/format.h>

namespace fg::cloudsdk::credentials {
namespace {

Error canceled() {
  return Error::WithCause("RequestCanceled: request context canceled", Error("context canceled"))
      .Tagged(kRequestCanceled);
}

constexpr std::string_view kStaticProviderName = "StaticProvider";

}  // namespace

// One retrieval and the callers waiting for it.
struct Credentials::Flight {
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<Result<Value>> outcome;
};

Error WithProviderName(const Error& err, std::string_view providerName) {
  Error named = Error::WithCause(err.Message(), err).Tagged(kProviderName, std::string(providerName));
  if (auto verdict = err.ShouldRetry()) named = named.WithRetry(*verdict);
  return named;
}

std::string ProviderNameOf(const Error& err) { return err.Payload(kProviderName).value_or(std::string()); }

void Expiry::SetExpiration(commons::WallTime expiration, commons::Duration window) {
  if (window > commons::Duration::zero())
    expiration -= std::chrono::duration_cast<commons::WallTime::duration>(window);
  expiration_ = expiration;
}

bool Expiry::IsExpired() const {
  const commons::WallTime now = currentTime_ ? currentTime_() : commons::RealClock().WallNow();
  return expiration_ < now;
}

Result<Value> StaticProvider::Retrieve() {
  if (value_.AccessKeyID.empty() || value_.SecretAccessKey.empty()) {
    return Fail(WithProviderName(Error("EmptyStaticCreds: static credentials are empty").Tagged(kEmptyStaticCreds),
                                 kStaticProviderName));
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
    return Fail(Error("NoCredentialProviders: no valid providers in chain. Deprecated.\n"
                      "\tFor verbose messaging see zanth.Config.CredentialsChainVerboseErrors")
                    .Tagged(kNoCredentialProviders));
  }
  std::string text = "NoCredentialProviders: no valid providers in chain";
  for (std::size_t i = 0; i < errs.size(); ++i) text += (i == 0 ? "\ncaused by: " : "\n") + errs[i].Message();
  Error batch = errs.empty() ? Error(std::move(text)) : Error::WithCause(std::move(text), errs.front());
  return Fail(batch.WithGroup(std::move(errs)).Tagged(kNoCredentialProviders));
}

bool ChainProvider::IsExpired() { return curr_ == nullptr || curr_->IsExpired(); }

Credentials::Credentials(std::shared_ptr<Provider> provider)
    : provider_(std::move(provider)), tasks_(commons::TaskGroup::Options{.name = "credentials retrieval"}) {}

Credentials::~Credentials() = default;

bool Credentials::expiredLocked() const { return !creds_ || retrieving_ || provider_->IsExpired(); }

Result<Value> Credentials::GetWithContext(std::stop_token ctx) {
  if (ctx.stop_requested()) return Fail(canceled());
  {
    std::shared_lock lock(m_);
    if (!expiredLocked()) return *creds_;
  }

  std::shared_ptr<Flight> flight;
  bool starts = false;
  {
    std::lock_guard lock(flightMu_);
    flight = flight_;
    if (!flight) {
      flight = flight_ = std::make_shared<Flight>();
      starts = true;
    }
  }
  // Without a thread to be had, the retrieval runs here: late beats never.
  if (starts)
    tasks_.StartOrRun("credentials retrieval", [this, flight](std::stop_token stop) { retrieve(flight, stop); });

  std::unique_lock lock(flight->mu);
  if (!flight->done.wait(lock, ctx, [&] { return flight->outcome.has_value(); })) return Fail(canceled());
  return *flight->outcome;
}

void Credentials::retrieve(const std::shared_ptr<Flight>& flight, std::stop_token stop) {
  std::optional<Result<Value>> outcome;
  {
    // Another retrieval may have filled the cache since this one's caller looked.
    std::unique_lock lock(m_);
    if (creds_ && !provider_->IsExpired()) {
      outcome = *creds_;
    } else {
      retrieving_ = true;
    }
  }
  if (!outcome) {
    Result<Value> got = [&]() -> Result<Value> {
      if (auto* withContext = dynamic_cast<ProviderWithContext*>(provider_.get()))
        return withContext->RetrieveWithContext(stop);
      return provider_->Retrieve();
    }();
    std::unique_lock lock(m_);
    retrieving_ = false;
    if (got) {
      creds_ = *got;
      // Read here, where the provider has finished: it keeps no lock of its own.
      if (auto* expirer = dynamic_cast<Expirer*>(provider_.get())) expiresAt_ = expirer->ExpiresAt();
    }
    outcome = std::move(got);
  }
  {
    // Callers from now on start a retrieval of their own when they find the cache expired.
    std::lock_guard lock(flightMu_);
    if (flight_ == flight) flight_.reset();
  }
  {
    std::lock_guard lock(flight->mu);
    flight->outcome = std::move(outcome);
  }
  flight->done.notify_all();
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
    return Fail(Error::Format("ProviderNotExpirer: provider {} does not support ExpiresAt()",
                              creds_ ? creds_->ProviderName : std::string())
                    .Tagged(kProviderNotExpirer));
  }
  if (!creds_) return commons::WallTime{};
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
