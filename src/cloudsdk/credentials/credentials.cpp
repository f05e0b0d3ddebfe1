#include "cloudsdk/credentials/credentials.h"

namespace fg::cloudsdk::credentials {
namespace {

Error canceled() {
  return Error::WithCause("RequestCanceled: request context canceled", Error("context canceled"))
      .Tagged(kRequestCanceled);
}

}  // namespace

Error WithProviderName(const Error& err, std::string_view providerName) {
  Error named = Error::WithCause(err.Message(), err).Tagged(kProviderName, std::string(providerName));
  if (auto verdict = err.ShouldRetry()) named = named.WithRetry(*verdict);
  return named;
}

std::string ProviderNameOf(const Error& err) { return err.Payload(kProviderName).value_or(std::string()); }

Credentials::Credentials(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

Result<Value> Credentials::GetWithContext(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.stop_requested()) return Fail(canceled());
    if (value_ && !provider_->IsExpired()) return *value_;
    if (!retrieving_) break;
    // Another caller is retrieving: its outcome is ours too.
    const auto waitingFor = generation_;
    if (!cv_.wait(lock, ctx, [&] { return generation_ != waitingFor; })) return Fail(canceled());
    if (lastOutcome_) return *lastOutcome_;
  }

  retrieving_ = true;
  value_.reset();
  lock.unlock();
  Result<Value> got = [&] {
    if (auto* withContext = dynamic_cast<ProviderWithContext*>(provider_.get()))
      return withContext->RetrieveWithContext(ctx);
    return provider_->Retrieve();
  }();
  lock.lock();
  retrieving_ = false;
  ++generation_;
  if (got) value_ = *got;
  lastOutcome_ = got;
  cv_.notify_all();
  lock.unlock();
  if (!got && ctx.stop_requested()) return Fail(canceled());
  return got;
}

void Credentials::Expire() {
  std::lock_guard lock(mu_);
  value_.reset();
}

bool Credentials::IsExpired() {
  std::lock_guard lock(mu_);
  return !value_ || provider_->IsExpired();
}

}  // namespace fg::cloudsdk::credentials
