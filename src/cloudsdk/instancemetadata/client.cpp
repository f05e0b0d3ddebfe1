/*
 * Talks to an instance metadata service over HTTP and hands back raw text or parsed JSON records.
 * The public getters go through get(), which sends one GET through the handler lists that
 * NewClient installs. At signing, a handler attaches a session token, taken from a cache or
 * fetched by a nested PUT through the same client. On completion, another handler looks for a 401
 * and resets the token state. That state, a cached token and an off switch, is shared by a
 * client's requests and kept in atomics. Unmarshal handlers write replies into records on the
 * stack of the function that sent the request.
 */
#include "cloudsdk/instancemetadata/client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "cloudsdk/body/body.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentialjson/credentialjson.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/request/request.h"
#include "commons/http_status.h"
#include "commons/json_record.h"
#include "commons/parse_int.h"
#include "httpclient/httpclient.h"

namespace fg::cloudsdk::instancemetadata {

using request::NamedHandler;
using request::Request;

namespace {

// The reply records of the two kinds of request; their type names them, and keeps their
// bodies (role credentials, tokens) out of debug dumps.
struct MetadataOutput {
  std::string Content;
};
struct TokenOutput {
  std::string Token;
  commons::Duration TTL{0};
};

class NamedShape final : public request::ShapeType {
 public:
  explicit constexpr NamedShape(std::string_view name) : name_(name) {}
  std::string_view ShapeName() const override { return name_; }
  bool HasSensitive() const override { return true; }

 private:
  // Not owned: the text must outlive the shape. Both shapes below are built from string literals,
  // which last for the whole run.
  std::string_view name_;
};
const NamedShape kMetadataOutputShape{"metadataOutput"};
const NamedShape kTokenOutputShape{"tokenOutput"};

// The reply body, closed in every case.
Result<std::string> readBody(Request& r) {
  // No reply or no body reads as an empty string rather than an error, so the caller sees empty
  // content.
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return std::string();
  auto bytes = body::ReadAll(*r.HTTPResponse->Body);
  (void)r.HTTPResponse->Body->Close();
  return bytes;
}

// Zero stands for "no reply at all". getToken relies on this to decide whether HTTPResponse may be
// dereferenced.
int statusOf(const Request& r) { return r.HTTPResponse ? r.HTTPResponse->StatusCode : 0; }

// Gives the error the reply's status along with its code, message and cause; fetchToken and
// enableTokenProvider choose what to do by that status.
Error requestFailure(const Request& r, std::string code, std::string message, std::optional<Error> cause = {}) {
  return errors::NewRequestFailure(errors::New(std::move(code), std::move(message), std::move(cause)), statusOf(r),
                                   r.RequestID);
}

// Requires Data to refer to a MetadataOutput, as get() sets it up. A token request carries a
// TokenOutput instead, which is why getToken swaps this handler out.
void unmarshalMetadata(Request& r) {
  auto bytes = readBody(r);
  if (!bytes) {
    r.Error = requestFailure(r, "SerializationError", "unable to unmarshal Kompute metadata response", bytes.error());
    return;
  }
  r.Data.As<MetadataOutput>()->Content = std::move(*bytes);
}

void unmarshalToken(Request& r) {
  auto bytes = readBody(r);
  if (!bytes) {
    r.Error = requestFailure(r, "SerializationError", "unable to unmarshal Kompute metadata response", bytes.error());
    return;
  }
  auto* out = r.Data.As<TokenOutput>();
  out->Token = std::move(*bytes);
  // The header must hold a base 10 number that fits 64 bits. "abc" fails the request even though
  // the token text was already stored; "-5" parses and ends up as a TTL of 0 seconds.
  auto ttl = commons::ParseInt(r.HTTPResponse->Header.Get(kTokenTTLHeader), 10, 64);
  if (!ttl) {
    r.Error = requestFailure(r, "ParamFormatInvalidError", "unable to parse Kompute token TTL response", ttl.error());
    return;
  }
  // The service's word bounds the token's life; its number is clamped before it becomes a time,
  // so that no reply can overflow the arithmetic (a negative one: expired at once).
  out->TTL = std::chrono::seconds(std::clamp<int64_t>(*ttl, 0, kMaxTokenTTL.count()));
}

// At most the first max bytes of the reply body, read no further; closed in every case.
Result<std::string> readBodyUpTo(Request& r, std::size_t max) {
  std::string out;
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return out;
  auto& body = *r.HTTPResponse->Body;
  // The whole bound is allocated up front and trimmed to the bytes received at the end, so max
  // should stay small.
  out.resize(max);
  std::size_t got = 0;
  Status st = Ok();
  // One read may return less than was asked for, so the loop goes on until the buffer is full or
  // the body ends. With a max of 100, reads of 4, 6 and then 0 bytes leave got at 10, and the
  // result is cut to 10 bytes.
  while (got < out.size()) {
    auto n = body.Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  (void)body.Close();
  // A failed read drops the bytes already received; the caller gets the error and no partial text.
  if (!st) return Fail(st.error());
  out.resize(got);
  return out;
}

// Turns an error reply into r.Error. The status goes in even when the body can't be read, so the
// 400, 401, 403, 404 and 405 cases of the token logic still work then.
void unmarshalError(Request& r) {
  // The body goes into the error's text, which callers log and keep: only its start is read,
  // one byte past the bound to tell whether it was cut.
  auto start = readBodyUpTo(r, errors::kMaxPeerText + 1);
  if (!start) {
    r.Error = requestFailure(r, "SerializationError", "unable to unmarshal Kompute metadata error response",
                             start.error());
    return;
  }
  r.Error = requestFailure(r, "KomputeMetadataError",
                           "failed to make KomputeMetadata request\n" + errors::CutPeerText(*start, "body"));
}

void validateEndpoint(Request& r) {
  if (r.ClientInfo.Endpoint.empty()) r.Error = config::ErrMissingEndpoint();
}

// The send handler of a client switched off by the environment: nothing leaves the process.
void sendNothing(Request& r) {
  auto resp = std::make_shared<request::HTTPResponse>();
  // An empty body rather than a null one, so that code reading the reply finds a stream that ends
  // at once.
  resp->Body = body::NewBytesReader({});
  resp->ContentLength = 0;
  r.HTTPResponse = std::move(resp);
  r.Error = errors::New("RequestCanceled", "Kompute IMDS access disabled via ZANTH_KOMPUTE_METADATA_DISABLED env var");
}

// Letter case is ignored, but the word must be "true": "TRUE" switches the client off, while "1",
// "yes" or an unset variable leaves it on.
bool disabledByEnvironment() {
  const char* v = std::getenv(std::string(kDisabledEnvVar).c_str());
  if (v == nullptr) return false;
  std::string lower(v);
  // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

// An untouched default HTTP client: none, or the SDK's shared one without a time limit.
bool untouchedHTTPClient(const config::Config& cfg) {
  // Compares pointers, not settings: a separate client that a caller made counts as touched even
  // if it is configured just like the shared one.
  return !cfg.HTTPClient || (cfg.HTTPClient == corehandlers::DefaultHTTPClient() &&
                             cfg.HTTPClient->Timeout() == std::chrono::nanoseconds{0});
}

std::shared_ptr<request::Operation> operation(std::string name, std::string method, std::string path) {
  auto op = std::make_shared<request::Operation>();
  op->Name = std::move(name);
  op->HTTPMethod = std::move(method);
  op->HTTPPath = std::move(path);
  return op;
}

constexpr commons::JsonField kIdentityFields[] = {
    commons::Field<&KomputeInstanceIdentityDocument::QuorbillProductCodes>("quorbillProductCodes"),
    commons::Field<&KomputeInstanceIdentityDocument::MarketplaceProductCodes>("marketplaceProductCodes"),
    commons::Field<&KomputeInstanceIdentityDocument::AvailabilityZone>("availabilityZone"),
    commons::Field<&KomputeInstanceIdentityDocument::PrivateIP>("privateIp"),
    commons::Field<&KomputeInstanceIdentityDocument::Version>("version"),
    commons::Field<&KomputeInstanceIdentityDocument::Region>("region"),
    commons::Field<&KomputeInstanceIdentityDocument::InstanceID>("instanceId"),
    commons::Field<&KomputeInstanceIdentityDocument::BillingProducts>("billingProducts"),
    commons::Field<&KomputeInstanceIdentityDocument::InstanceType>("instanceType"),
    commons::Field<&KomputeInstanceIdentityDocument::AccountID>("accountId"),
    commons::Field<&KomputeInstanceIdentityDocument::PendingTime>("pendingTime", credentialjson::kTime),
    commons::Field<&KomputeInstanceIdentityDocument::ImageID>("imageId"),
    commons::Field<&KomputeInstanceIdentityDocument::KernelID>("kernelId"),
    commons::Field<&KomputeInstanceIdentityDocument::RamdiskID>("ramdiskId"),
    commons::Field<&KomputeInstanceIdentityDocument::Architecture>("architecture"),
};
constexpr commons::JsonRecord<KomputeInstanceIdentityDocument> kIdentity{kIdentityFields};

// Code is mapped along with the data because a reply that parses may still report a failure;
// PermiaInfoWithContext checks it.
constexpr commons::JsonField kPermiaFields[] = {
    commons::Field<&KomputePermiaInfo::Code>("Code"),
    commons::Field<&KomputePermiaInfo::LastUpdated>("LastUpdated", credentialjson::kTime),
    commons::Field<&KomputePermiaInfo::InstanceProfileZrn>("InstanceProfileZrn"),
    commons::Field<&KomputePermiaInfo::InstanceProfileID>("InstanceProfileID"),
};
constexpr commons::JsonRecord<KomputePermiaInfo> kPermia{kPermiaFields};

}  // namespace

// The session token of one client. The cached token is replaced whole; the switch is one word.
struct KomputeMetadata::TokenProvider {
  // Published as a pointer to const, so a request that has loaded one sees a matching value and
  // expiry even while another thread replaces it.
  struct Token {
    std::string value;
    credentials::Expiry expiry;
  };

  const client::Client* client = nullptr;  // the owning KomputeMetadata's; outlives every request
  // The lifetime asked for. The expiry of a cached token is computed from the TTL in the reply,
  // not from this.
  commons::Duration configuredTTL = kDefaultTokenTTL;
  // Null until the first successful fetch and again after a 401.
  std::atomic<std::shared_ptr<const Token>> token;
  // 1 makes requests go out without a token. fetchToken sets it when the service turns out not to
  // offer tokens, and a 401 clears it.
  std::atomic<uint32_t> disabled{0};

  // The returned function captures the clock pointer and not this provider, so it can be kept in
  // an Expiry without referring back here. It uses the real clock when the config has none.
  std::function<commons::WallTime()> now() const {
    commons::Clock* clock = client->Config.Clock;
    return [clock] { return clock ? clock->WallNow() : commons::RealClock().WallNow(); };
  }

  // Sends the PUT through the owning client, so it inherits the handlers of that client and must
  // adjust them before Send. Without the removal of the fetch handler, signing this request would
  // call fetchToken again and recurse.
  Result<TokenOutput> getToken(std::stop_token ctx, commons::Duration ttl) const {
    TokenOutput out;
    auto r = client->NewRequest(operation("GetToken", "PUT", std::string(kTokenPath)), {},
                                request::ShapeRef{&out, &kTokenOutputShape});
    r->SetContext(ctx);
    r->DisableFollowRedirects = true;  // the token goes to the endpoint and nowhere else
    // The token request asks for no token, and its reply is the token.
    r->Handlers.Sign.RemoveByName(kFetchTokenHandler);
    r->Handlers.Unmarshal.Swap(kUnmarshalMetadataHandler, NamedHandler{std::string(kUnmarshalTokenHandler), unmarshalToken});
    // The header takes whole seconds and the cast truncates: 90.9 seconds is sent as "90". The
    // reply states its TTL under the same header name.
    r->HTTPRequest->Header.Set(kTokenTTLHeader,
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()));
    if (auto st = r->Send(); !st) {
      const int status = statusOf(*r);
      // Without a reply there is no status line to read, so the code stays empty. The send error
      // is kept as the cause, where fetchToken looks for "RequestError".
      std::string code = status == 0 ? std::string() : r->HTTPResponse->Status;
      return Fail(errors::NewRequestFailure(errors::New(std::move(code), std::string(commons::HttpStatusReason(status)), st.error()),
                                            status, r->RequestID));
    }
    return out;
  }

  // Attaches the cached token if it is still valid, else fetches a new one. Of the fetch failures
  // only a 400 fails the request; after the others it goes on without a token header. No lock is
  // held, so requests that find no token at the same moment may each fetch one, and the last one
  // stored stays.
  void fetchToken(Request& r) {
    if (disabled.load() == 1) return;
    if (auto t = token.load(); t && !t->expiry.IsExpired()) {
      r.HTTPRequest->Header.Set(kTokenHeader, t->value);
      return;
    }
    auto got = getToken(r.Context(), configuredTTL);
    if (got) {
      auto fresh = std::make_shared<Token>(Token{std::move(got->Token), credentials::Expiry(now())});
      // The first call of now() yields the clock function and the second reads it, so the lifetime
      // is counted from after the reply arrived.
      fresh->expiry.SetExpiration(now()() + got->TTL, kTokenExpiryWindow);
      token.store(std::move(fresh));
      // Loaded again because fresh was moved from, and because another request may meanwhile have
      // stored a newer token or, on a 401, cleared it; hence the null test.
      if (auto t = token.load()) r.HTTPRequest->Header.Set(kTokenHeader, t->value);
      return;
    }
    const Error& err = got.error();
    const int status = errors::StatusCode(err);
    // The service rejected the token request itself, so the outer request fails with that error
    // and is marked as not retryable.
    if (status == 400) {
      r.Error = err;
      r.Retryable = false;
      return;
    }
    // These statuses turn tokens off for later requests too, until a 401 turns them on again. A
    // 503, say, leaves the switch alone, so the next request tries to fetch once more.
    if (status == 403 || status == 404 || status == 405) disabled.store(1);
    // The token request never got a reply (transport failure or time-out): no service here.
    if (auto rec = errors::As(err)) {
      if (auto cause = rec->OrigErr(); cause && errors::Code(*cause) == "RequestError") disabled.store(1);
    }
  }

  // A 401 means the service wants a token that this request lacked or that it no longer accepts.
  // Dropping the cached token and clearing the switch makes the next signing fetch a new one; the
  // error of the finished request stays as it is.
  void enableTokenProvider(Request& r) {
    if (r.Error && errors::StatusCode(*r.Error) == 401) {
      token.store(nullptr);
      disabled.store(0);
    }
  }
};

KomputeMetadata::~KomputeMetadata() = default;

// Builds the client in a fixed order: config, endpoint, client, token provider, handlers, then
// options. The signing region is accepted but not used.
std::shared_ptr<KomputeMetadata> KomputeMetadata::NewClient(config::Config cfg, const request::Handlers& handlers,
                                                            std::string endpoint, std::string /*signingRegion*/,
                                                            std::vector<client::Option> options) {
  // The short time-out and the retry count are set together, and the latter replaces a MaxRetries
  // already in cfg. A caller who supplies an HTTP client or sets the disable flag keeps both
  // settings.
  if (!config::BoolValue(cfg.KomputeMetadataDisableTimeoutOverride) && untouchedHTTPClient(cfg)) {
    cfg.HTTPClient = corehandlers::DefaultHTTPClient()->WithTimeout(kAttemptTimeout);
    cfg.MaxRetries = kMaxRetries;
  }
  // The operations bring their full path, starting at /latest, so a path in the endpoint is
  // dropped. An endpoint that doesn't parse is kept as given.
  if (auto u = request::ParseURL(endpoint)) {
    u->Path.clear();
    endpoint = u->String();
  }
  request::ClientInfo info;
  info.ServiceName = std::string(kServiceName);
  info.ServiceID = std::string(kServiceName);
  info.APIVersion = "latest";
  info.Endpoint = std::move(endpoint);

  std::shared_ptr<KomputeMetadata> m(new KomputeMetadata());
  m->client_ = client::New(std::move(cfg), std::move(info), handlers);
  m->tokens_ = std::make_shared<TokenProvider>();
  m->tokens_->client = m->client_.get();

  auto& h = m->client_->Handlers;
  // The handlers hold a weak pointer so that they don't keep the provider alive past the client
  // its raw pointer refers to. Once the provider is gone, lock() yields null and the handlers do
  // nothing.
  std::weak_ptr<TokenProvider> weak = m->tokens_;
  // getToken removes this handler by its name, so the two must use the same constant; the
  // unmarshal handler below is likewise swapped by name.
  h.Sign.PushBackNamed({std::string(kFetchTokenHandler), [weak](Request& r) {
                          if (auto t = weak.lock()) t->fetchToken(r);
                        }});
  h.Complete.PushBackNamed({std::string(kEnableTokenProviderHandler), [weak](Request& r) {
                              if (auto t = weak.lock()) t->enableTokenProvider(r);
                            }});
  h.Unmarshal.PushBackNamed({std::string(kUnmarshalMetadataHandler), unmarshalMetadata});
  h.UnmarshalError.PushBackNamed({"unmarshalError", unmarshalError});
  // Drops the validators that came with the passed handlers, leaving the endpoint check as the
  // sole one before the options run.
  h.Validate.Clear();
  h.Validate.PushBackNamed({"validateEndpointHandler", validateEndpoint});
  // Token requests use this same client, so the swap stops them as well as the GETs.
  if (disabledByEnvironment()) h.Send.Swap(corehandlers::kSendHandler, {std::string(corehandlers::kSendHandler), sendNothing});
  // Options run last, so they see the finished handler lists and can replace what was installed
  // above.
  for (const auto& opt : options) opt(*m->client_);
  return m;
}

// Common path of the raw getters. The request writes into the local record through a pointer, so
// the record must stay in place until Send returns.
Result<std::string> KomputeMetadata::get(std::stop_token ctx, std::string opName, std::string path) const {
  MetadataOutput out;
  auto r = client_->NewRequest(operation(std::move(opName), "GET", std::move(path)), {},
                               request::ShapeRef{&out, &kMetadataOutputShape});
  r->SetContext(std::move(ctx));
  // The token header (and the caller's path) go to the endpoint, never where a reply points.
  r->DisableFollowRedirects = true;
  if (auto st = r->Send(); !st) return Fail(st.error());
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(out.Content);
}

// The path is relative to the metadata root: "instance-id" becomes
// "/latest/meta-data/instance-id".
Result<std::string> KomputeMetadata::GetMetadataWithContext(std::stop_token ctx, std::string_view path) const {
  return get(std::move(ctx), "GetMetadata", corehandlers::PathJoin({"/latest/meta-data", std::string(path)}));
}

Result<std::string> KomputeMetadata::GetUserDataWithContext(std::stop_token ctx) const {
  return get(std::move(ctx), "GetUserData", "/latest/user-data");
}

Result<std::string> KomputeMetadata::GetDynamicDataWithContext(std::stop_token ctx, std::string_view path) const {
  return get(std::move(ctx), "GetDynamicData", corehandlers::PathJoin({"/latest/dynamic", std::string(path)}));
}

// Failures keep their stage apart: "KomputeMetadataRequestError" if the text could not be fetched,
// "SerializationError" if it could not be decoded, each with the underlying error as its cause.
Result<KomputeInstanceIdentityDocument> KomputeMetadata::GetInstanceIdentityDocumentWithContext(std::stop_token ctx) const {
  auto text = GetDynamicDataWithContext(std::move(ctx), "instance-identity/document");
  if (!text) {
    return Fail(errors::New("KomputeMetadataRequestError", "failed to get Kompute instance identity document", text.error()));
  }
  auto doc = commons::ParseJson(credentialjson::FirstValue(*text), kIdentity);
  if (!doc) {
    return Fail(errors::New("SerializationError", "failed to decode Kompute instance identity document", doc.error()));
  }
  return std::move(*doc);
}

Result<KomputePermiaInfo> KomputeMetadata::PermiaInfoWithContext(std::stop_token ctx) const {
  auto text = GetMetadataWithContext(std::move(ctx), "permia/info");
  if (!text) return Fail(errors::New("KomputeMetadataRequestError", "failed to get Kompute Permia info", text.error()));
  auto info = commons::ParseJson(credentialjson::FirstValue(*text), kPermia);
  if (!info) return Fail(errors::New("SerializationError", "failed to decode Kompute Permia info", info.error()));
  // The match is exact, so an empty or missing code fails here too and callers receive a record
  // only when the service reported success.
  if (info->Code != "Success") {
    // The code is text from the reply, so it is cut to a bounded length before it enters an error
    // message.
    const std::string code = errors::CutPeerText(info->Code, "code");
    return Fail(errors::New("KomputeMetadataError", fmt::format("failed to get Kompute Permia Info ({})", code)));
  }
  return std::move(*info);
}

// Taken from the identity document, whose errors pass through unchanged. An empty region is an
// error, so a successful result is not empty.
Result<std::string> KomputeMetadata::RegionWithContext(std::stop_token ctx) const {
  auto doc = GetInstanceIdentityDocumentWithContext(std::move(ctx));
  if (!doc) return Fail(doc.error());
  if (doc->Region.empty()) {
    return Fail(errors::New("KomputeMetadataError", "invalid region received for komputemetadata instance"));
  }
  return std::move(doc->Region);
}

// Sends a real request and may wait through its time-outs and retries. A failure of whatever kind,
// cancellation included, reads as false; a successful reply with an empty body counts as
// available.
bool KomputeMetadata::AvailableWithContext(std::stop_token ctx) const {
  return GetMetadataWithContext(std::move(ctx), "instance-id").has_value();
}

bool KomputeMetadata::TokensDisabled() const { return tokens_->disabled.load() == 1; }
// Tests presence, not validity: an expired token still counts until it is replaced or cleared.
// Like the switch above, this is a snapshot that a running request may change at once.
bool KomputeMetadata::HasToken() const { return tokens_->token.load() != nullptr; }

}  // namespace fg::cloudsdk::instancemetadata
