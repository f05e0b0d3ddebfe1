/*
 * Obtains temporary credentials from a token service by assuming a role, either with an AssumeRole
 * call that may carry an MFA code or with a web identity call that carries a token from a fetcher.
 * The factory functions at the end put a service client into a provider and wrap the provider in a
 * credentials object. A retrieval fills the input record, makes the call, checks the reply for
 * keys and only then records the expiration, so a failed one leaves the earlier expiration in
 * place.
 */
#include "cloudsdk/rolecredentials/providers.h"

#include <cmath>

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "commons/file.h"

namespace fg::cloudsdk::rolecredentials {

// Not a constant: AssumeRoleProvider reads it when its Duration is zero, and
// NewCredentialsWithClient copies it at creation. A change made later does not reach a provider
// that already holds a Duration.
commons::Duration DefaultRoleDuration = std::chrono::minutes(15);

namespace {

// Calling an empty std::function throws, so an absent clock is replaced here, once, and now_ can
// be called without a test.
std::function<commons::WallTime()> orSystemClock(std::function<commons::WallTime()> now) {
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

std::string nanosSinceEpoch(commons::WallTime t) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A uniform draw from [0, 1) of the SDK's shared generator.
double sharedFloat64() {
  // A double holds every integer up to 2^53 exactly, so the largest draw, 2^53 - 1, still divides
  // to a value below 1 instead of rounding up to it.
  constexpr int64_t kSpan = int64_t{1} << 53;
  return static_cast<double>(client::SharedRandomInt63n(kSpan)) / static_cast<double>(kSpan);
}

// The credentials of a reply: a missing session token reads as empty and a missing expiration
// as the zero time (expired at once, so the next read asks again); a reply without a key id or
// secret is refused, as empty keys cached as credentials would fail every later call with a
// misleading signature error.
Result<credentials::Value> valueOf(const std::shared_ptr<tokenservice::Credentials>& c, std::string_view provider) {
  if (!c || c->AccessKeyId.value_or("").empty() || c->SecretAccessKey.value_or("").empty()) {
    return Fail(errors::New("InvalidResponse", "token service reply holds no credentials"));
  }
  // Both optionals hold a value here, as an absent one read as empty above and was refused.
  return credentials::Value{*c->AccessKeyId, *c->SecretAccessKey, c->SessionToken.value_or(""), std::string(provider)};
}

commons::WallTime expirationOf(const tokenservice::Credentials& c) {
  return c.Expiration.value_or(commons::WallTime{});
}

// Adapts the full service client to the role-assuming interface. As it implements the context
// variant, the cast in AssumeRoleProvider finds it and the stop token reaches the service call.
class TokenvendAssumeRoler final : public AssumeRolerWithContext {
 public:
  explicit TokenvendAssumeRoler(std::shared_ptr<tokenservice::TokenvendAPI> client) : client_(std::move(client)) {}
  tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRole(const tokenservice::AssumeRoleInput& in) override {
    return client_->AssumeRole(in);
  }
  tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRoleWithContext(
      std::stop_token ctx, const tokenservice::AssumeRoleInput& in) override {
    return client_->AssumeRoleWithContext(ctx, in);
  }

 private:
  std::shared_ptr<tokenservice::TokenvendAPI> client_;
};

}  // namespace

std::shared_ptr<AssumeRolerWithContext> NewAssumeRoler(std::shared_ptr<tokenservice::TokenvendAPI> client) {
  return std::make_shared<TokenvendAssumeRoler>(std::move(client));
}

// The clock is copied into Expiry and then moved into now_, so Expiry must stay declared ahead of
// now_ in the class: members are initialised in declaration order, whatever the order of this
// list.
AssumeRoleProvider::AssumeRoleProvider(std::function<commons::WallTime()> now)
    : Expiry(now), now_(orSystemClock(std::move(now))) {}

Result<credentials::Value> AssumeRoleProvider::RetrieveWithContext(std::stop_token ctx) {
  auto failed = [](Error e) { return Fail(credentials::WithProviderName(e, kAssumeRoleProviderName)); };
  // The generated name is stored in the field, so later retrievals by this provider reuse the same
  // session name.
  if (RoleSessionName.empty()) RoleSessionName = nanosSinceEpoch(now_());
  if (Duration == commons::Duration{0}) Duration = DefaultRoleDuration;
  // Shortens the requested lifetime by a random share, so that providers started together do not
  // all renew together. With a Duration of 3600 s, a MaxJitterFrac of 0.1 and a draw of 0.5, the
  // jitter is 180 s and 3420 s are requested; a fraction of 0 requests the full Duration.
  const auto jitter = std::chrono::nanoseconds(
      static_cast<int64_t>(sharedFloat64() * MaxJitterFrac * static_cast<double>(Duration.count())));

  tokenservice::AssumeRoleInput in;
  in.DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration - jitter).count();
  in.RoleZrn = RoleZRN;
  in.RoleSessionName = RoleSessionName;
  in.ExternalId = ExternalID;
  in.Tags = Tags;
  in.PolicyZrns = PolicyZrns;
  in.TransitiveTagKeys = TransitiveTagKeys;
  in.Policy = Policy;
  // MFA applies only when a serial number is set; without one, a TokenCode is ignored. A fixed
  // TokenCode wins over TokenProvider and is sent again on each retrieval.
  if (SerialNumber) {
    if (TokenCode) {
      in.SerialNumber = SerialNumber;
      in.TokenCode = TokenCode;
    } else if (TokenProvider) {
      in.SerialNumber = SerialNumber;
      // Asked anew on every retrieval, since MFA codes are short-lived. It gets no stop token, so
      // a stop does not reach it from here.
      auto code = TokenProvider();
      if (!code) return failed(code.error());
      in.TokenCode = std::move(*code);
    } else {
      return failed(errors::New(std::string(kErrCodeAssumeRoleTokenNotAvailable),
                                "assume role with MFA enabled, but neither TokenCode nor TokenProvider are set"));
    }
  }
  // A null Client would make the cast below yield null and the else branch call through it.
  if (!Client) return failed(errors::New("InvalidParameter", "assume role provider has no client"));

  tokenservice::Outcome<tokenservice::AssumeRoleOutput> out;
  // A plain AssumeRoler has no way to take the stop token, so its call runs to its end even when a
  // stop is requested.
  if (auto* withCtx = dynamic_cast<AssumeRolerWithContext*>(Client.get())) {
    out = withCtx->AssumeRoleWithContext(ctx, in);
  } else {
    out = Client->AssumeRole(in);
  }
  if (out.Err) return failed(*out.Err);
  auto value = valueOf(out.Output ? out.Output->Credentials : nullptr, kAssumeRoleProviderName);
  if (!value) return failed(value.error());
  // Output and Credentials are non-null here because valueOf has refused a null record.
  Expiry.SetExpiration(expirationOf(*out.Output->Credentials), ExpiryWindow);
  return value;
}

// An identity token is a few KiB; the file is read as a regular file of at most this much, so a
// FIFO or device named in its place cannot block or fill the process.
constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

// Reads the file on each call and keeps nothing, so a token replaced on disk is picked up by the
// next retrieval.
Result<std::string> FetchTokenPath::FetchToken(std::stop_token) {
  auto bytes = commons::ReadRegularFile(path_, kMaxTokenFileBytes);
  if (!bytes) {
    return Fail(errors::New(std::string(kErrCodeWebIdentity), fmt::format("unable to read file at {}", path_),
                            bytes.error()));
  }
  return bytes;
}

WebIdentityRoleProvider::WebIdentityRoleProvider(std::shared_ptr<tokenservice::TokenvendAPI> client,
                                                 std::shared_ptr<TokenFetcher> fetcher, std::string roleZRN,
                                                 std::string roleSessionName,
                                                 std::function<commons::WallTime()> now)
    : Expiry(now),
      client_(std::move(client)),
      fetcher_(std::move(fetcher)),
      roleZRN_(std::move(roleZRN)),
      roleSessionName_(std::move(roleSessionName)),
      now_(orSystemClock(std::move(now))) {}

Result<credentials::Value> WebIdentityRoleProvider::RetrieveWithContext(std::stop_token ctx) {
  // A failure returns no value at all, not even the provider's name.
  auto failed = [](Error e) { return Fail(std::move(e)); };
  auto token = fetcher_->FetchToken(ctx);
  if (!token) {
    return failed(errors::New(std::string(kErrCodeWebIdentity), "failed fetching WebIdentity token: ", token.error()));
  }
  // Kept local, unlike in AssumeRoleProvider: without a configured name, each retrieval makes a
  // new one.
  std::string session = roleSessionName_.empty() ? nanosSinceEpoch(now_()) : roleSessionName_;

  auto in = std::make_shared<tokenservice::AssumeRoleWithWebIdentityInput>();
  in->PolicyZrns = PolicyZrns;
  in->RoleZrn = roleZRN_;
  in->RoleSessionName = std::move(session);
  in->WebIdentityToken = std::move(*token);
  // A zero Duration leaves DurationSeconds unset in the request; no default or jitter is applied
  // on this path.
  if (Duration != commons::Duration{0}) {
    in->DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration).count();
  }
  // Only creates the request; the context and the extra retry code must be attached before Send,
  // which runs the whole call on this thread.
  auto p = client_->AssumeRoleWithWebIdentityRequest(in);
  p.Request->SetContext(ctx);
  // A token the identity provider has not yet seen is refused for a while: try again.
  p.Request->RetryErrorCodes.emplace_back(kErrCodeInvalidIdentityToken);
  // The added code makes IsErrorRetryable true before the status is looked at, but attempts still
  // end at MaxRetries.
  if (auto st = p.Request->Send(); !st) {
    return failed(errors::New(std::string(kErrCodeWebIdentity), "failed to retrieve credentials", st.error()));
  }
  auto value = valueOf(p.Output->Credentials, kWebIdentityProviderName);
  if (!value) {
    return failed(errors::New(std::string(kErrCodeWebIdentity), "failed to retrieve credentials", value.error()));
  }
  Expiry.SetExpiration(expirationOf(*p.Output->Credentials), ExpiryWindow);
  return value;
}

std::shared_ptr<credentials::Credentials> NewCredentialsWithClient(std::shared_ptr<AssumeRoler> client,
                                                                   std::string roleZRN,
                                                                   const std::vector<AssumeRoleOption>& options) {
  auto p = std::make_shared<AssumeRoleProvider>();
  p->Client = std::move(client);
  p->RoleZRN = std::move(roleZRN);
  p->Duration = DefaultRoleDuration;
  // Options run last, so they can override the client, role and duration set above. A null client
  // is not refused here but at retrieval.
  for (const auto& o : options) o(*p);
  return credentials::NewCredentials(std::move(p));
}

std::shared_ptr<credentials::Credentials> NewCredentials(client::ConfigProvider& provider, request::NamedHandler sign,
                                                         std::string roleZRN,
                                                         const std::vector<AssumeRoleOption>& options) {
  std::shared_ptr<tokenservice::TokenvendAPI> c = tokenservice::Tokenvend::New(provider, std::move(sign));
  return NewCredentialsWithClient(NewAssumeRoler(std::move(c)), std::move(roleZRN), options);
}

std::shared_ptr<credentials::Credentials> NewWebIdentityCredentials(client::ConfigProvider& provider,
                                                                    request::NamedHandler sign, std::string roleZRN,
                                                                    std::string roleSessionName,
                                                                    std::string tokenPath) {
  std::shared_ptr<tokenservice::TokenvendAPI> c = tokenservice::Tokenvend::New(provider, std::move(sign));
  // Takes no options, so a caller who needs policies, a Duration or an ExpiryWindow has to build
  // the provider directly. The token file is not opened here, and a bad path shows up only at
  // retrieval.
  return credentials::NewCredentials(std::make_shared<WebIdentityRoleProvider>(
      std::move(c), std::make_shared<FetchTokenPath>(std::move(tokenPath)), std::move(roleZRN),
      std::move(roleSessionName)));
}

}  // namespace fg::cloudsdk::rolecredentials
