/*
 * Turns a sign-on token cached on disk into short-lived role credentials. The start URL's digest
 * names the token file; its token is checked for expiry and then exchanged through the portal
 * client for keys, whose expiration is recorded for the credentials cache to consult. The factory
 * functions at the end wrap the provider in that cache, which keeps retrievals from overlapping.
 */
#include "cloudsdk/credentials/signon/provider.h"

#include <openssl/evp.h>

#include <cstdlib>

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "commons/file.h"
#include "commons/json_record.h"
#include "commons/path.h"
#include "commons/timefmt.h"

namespace fg::cloudsdk::credentials::signon {

namespace {

// The cache file's record; other keys are ignored.
struct CachedToken {
  std::string AccessToken;
  // Kept as text so that loadToken parses it and words the error for a bad timestamp itself.
  std::string ExpiresAt;
  std::optional<std::string> Region;
  std::optional<std::string> StartURL;
};

constexpr commons::JsonField kCachedTokenFields[] = {
    commons::Field<&CachedToken::AccessToken>("accessToken"),
    commons::Field<&CachedToken::ExpiresAt>("expiresAt"),
    commons::Field<&CachedToken::Region>("region"),
    commons::Field<&CachedToken::StartURL>("startUrl"),
};
constexpr commons::JsonRecord<CachedToken> kCachedToken{kCachedTokenFields};

Result<std::string> sha1Hex(std::string_view data) {
  // Sized for the largest digest OpenSSL produces; n receives the length really written, 20 bytes
  // for SHA-1.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr) != 1) {
    return Fail(Error("computing the SHA-1 digest of the start URL failed"));
  }
  std::string out;
  // Two lower-case digits a byte, zero-padded, so a byte of 10 gives "0a" and the whole name has
  // 40 characters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A sign-on token file is a few hundred bytes; anything past this is not one.
constexpr size_t kMaxCacheFileBytes = 64 * 1024;

// The cache file's bytes: a regular file (a FIFO or device put in its place would block or
// never end) of at most kMaxCacheFileBytes. The token in it is sent as this user's: a file
// another user could have written is refused.
Result<std::string> readCacheFile(const std::string& path) {
  std::string untrusted;
  auto bytes = commons::ReadRegularFile(path, kMaxCacheFileBytes, &untrusted);
  // A file can be read successfully and still be refused: a non-empty text here becomes the error.
  // A failed read keeps its own error.
  if (bytes && !untrusted.empty()) return Fail(Error(untrusted));
  return bytes;
}

// Every token problem gets this one code and message, so the cause is what tells a missing file
// from bad JSON or a bad timestamp. A token that loads but is empty or expired has no cause.
Error invalidToken(std::optional<Error> cause) {
  return errors::New(std::string(kErrCodeInvalidToken), std::string(kInvalidTokenMessage), std::move(cause));
}

struct Token {
  std::string accessToken;
  commons::WallTime expiresAt;
};

Result<Token> loadToken(const std::string& cacheDir, const std::string& startURL) {
  // The digest is computed here only to report its failure. CacheFilePath can't return an error
  // and would fall back to the bare name ".json".
  auto name = sha1Hex(startURL);
  if (!name) return Fail(name.error());
  auto text = readCacheFile(CacheFilePath(cacheDir, startURL));
  if (!text) return Fail(text.error());
  auto rec = commons::ParseJson(*text, kCachedToken);
  if (!rec) return Fail(rec.error());
  auto at = commons::ParseRfc3339(rec->ExpiresAt);
  if (!at) return Fail(Error::Format("expected RFC3339 timestamp: {}", at.error().Message()));
  return Token{std::move(rec->AccessToken), *at};
}

}  // namespace

std::string DefaultCacheLocation() {
  // getenv gives null when HOME is unset, and a null pointer must not be made into a text, so an
  // empty first segment takes its place.
  const char* home = std::getenv("HOME");
  return commons::JoinPath({home != nullptr ? home : "", ".zanth", "onesign", "cache"});
}

std::string CacheFilePath(std::string_view cacheDir, std::string_view startURL) {
  return commons::JoinPath({cacheDir, sha1Hex(startURL).value_or("") + ".json"});
}

// The expiry's clock captures this object and looks at Now on each call, so a Now set after
// construction still takes effect. It also ties the expiry to this object's address: a copied or
// moved provider would keep reading the old one.
Provider::Provider(std::shared_ptr<onesign::OnesignAPI> client, std::string accountID, std::string roleName,
                   std::string startURL)
    : Client(std::move(client)),
      AccountID(std::move(accountID)),
      RoleName(std::move(roleName)),
      StartURL(std::move(startURL)),
      expiry_([this] { return Now ? Now() : commons::RealClock().WallNow(); }) {}

Result<Value> Provider::RetrieveWithContext(std::stop_token ctx) {
  const std::string dir = CacheLocation ? CacheLocation() : DefaultCacheLocation();
  auto token = loadToken(dir, StartURL);
  if (!token) return Fail(invalidToken(token.error()));
  const commons::WallTime now = Now ? Now() : commons::RealClock().WallNow();
  // The comparison is strict: a token whose expiry equals the present is still used.
  if (token->accessToken.empty() || now > token->expiresAt) return Fail(invalidToken(std::nullopt));

  onesign::GetRoleCredentialsInput in;
  // The token is moved because it is loaded afresh for each retrieval, while the account and role
  // are copied since later retrievals need them again.
  in.SetAccessToken(std::move(token->accessToken)).SetAccountId(AccountID).SetRoleName(RoleName);
  auto out = Client->GetRoleCredentialsWithContext(ctx, in);
  if (out.Err) return Fail(*out.Err);
  // A reply without role credentials gives nothing to sign with: a failure, not empty keys.
  const auto& rc = out.Output ? out.Output->RoleCredentials : nullptr;
  if (!rc) return Fail(errors::New("OnesignProviderInvalidResponse", "the sign-on portal sent no role credentials"));
  // The portal's expiration counts milliseconds since 1970. A missing one is taken as 0, long past
  // on a present-day clock, so such credentials count as expired at once instead of lasting
  // forever. The zero window records the time without moving it earlier.
  expiry_.SetExpiration(WallTimeFromUnixMilli(rc->Expiration.value_or(0)), commons::Duration::zero());
  return Value{rc->AccessKeyId.value_or(""), rc->SecretAccessKey.value_or(""), rc->SessionToken.value_or(""),
               std::string(kProviderName)};
}

std::shared_ptr<Credentials> NewCredentialsWithClient(std::shared_ptr<onesign::OnesignAPI> client,
                                                      std::string accountID, std::string roleName,
                                                      std::string startURL, std::vector<Option> options) {
  auto p = std::make_shared<Provider>(std::move(client), std::move(accountID), std::move(roleName),
                                      std::move(startURL));
  // Options run in order on the finished provider, so a later one can overwrite an earlier one,
  // and before the cache takes it over, so no retrieval sees it half configured.
  for (auto& o : options) o(*p);
  return credentials::NewCredentials(std::move(p));
}

std::shared_ptr<Credentials> NewCredentials(client::ConfigProvider& cfgs, std::string accountID, std::string roleName,
                                            std::string startURL, std::vector<Option> options) {
  std::shared_ptr<onesign::OnesignAPI> c = onesign::Onesign::New(cfgs);
  return NewCredentialsWithClient(std::move(c), std::move(accountID), std::move(roleName), std::move(startURL),
                                  std::move(options));
}

}  // namespace fg::cloudsdk::credentials::signon
