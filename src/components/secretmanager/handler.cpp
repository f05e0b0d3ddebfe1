/*
 * Answers requests for a single secret. The public Handle wraps the private handle, which parses
 * the body, resolves the id to a ZRN, asks for authorization and only then reads the vault; the
 * first step that fails ends the request. Errors carry a kind tag, by which handleError decides
 * whether the caller gets a JSON reply or the runtime gets an internal error. The functions at the
 * end prepare the database file, the key accessor and the manager at start-up.
 */
#include "components/secretmanager/handler.h"

#include <cstdlib>

#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "keyserver/principal.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remote/remote.h"
#include "secrets/vault/records.h"
#include "secrets/vault/errors.h"
#include "secrets/vault/envelope.h"
#include "secrets/vault/vault_file.h"

namespace fg::components::secretmanager {
namespace {

namespace components = secrets::vault;
namespace fs = secrets::vault;
namespace ks = secrets::vault;

// Doubled braces are literal ones in the format, so 400 and "Bad Request" give
// {"Status":400,"Message":"Bad Request"}. The message is inserted without JSON escaping, so it
// must hold no quotes, backslashes or control characters.
Error replyError(ErrorKind kind, int status, std::string_view message) {
  return Error(fmt::format(R"({{"Status":{},"Message":"{}"}})", status, message)).Tagged(kind);
}

// A client error becomes its JSON as the reply; the vault's not-found becomes 404; anything
// else is an internal error, returned as the handler's error.
Result<std::string> handleError(const Error& e) {
  // Kinds are matched by tag, not text: ErrorPayloadTooLarge is tagged as a bad request, so its
  // longer message goes out unchanged. The internal error kind is not in this list and falls
  // through to the last line.
  for (ErrorKind k : {kErrorResourceNotFound, kErrorUnauthorizedRequest, kErrorBadRequest}) {
    if (e.Is(k)) return e.Message();
  }
  // The vault's own text is replaced by the fixed 404 message, so its details stay out of the
  // reply.
  if (e.Is(secrets::vault::kErrSecretResourceNotFound)) return ErrorResourceNotFound().Message();
  return Fail(ErrorInternalError());
}

// Binds the action to GetSecretValue, the same constant under which the permissions were built; a
// different string on either side would make lookups miss.
class secretManagerAuthz final : public SecretManagerAuthz {
 public:
  explicit secretManagerAuthz(std::shared_ptr<const authz::AuthZManager> p) : policyEnforcer_(std::move(p)) {}
  Result<bool> CanAccessSecretZrn(std::string_view invoker, std::string_view secret) const override {
    return policyEnforcer_->IsAuthorized(invoker, secretmanager::kGetSecretValueAction, secret);
  }

 private:
  std::shared_ptr<const authz::AuthZManager> policyEnforcer_;
};

// A binary value is written as base64 with an empty SecretString, so bytes 01 02 03 become "AQID";
// a text value leaves SecretBinary null. The SecretBinary key is already written before the
// branch, so each branch must supply its value first. An unknown type fails and the half-written
// JSON is dropped.
Result<std::string> convertToHandlerResponse(const components::GetSecretResponse& r) {
  ::fg::commons::JsonWriter w;
  w.BeginObject();
  w.Member("ZRN", r.Zrn).Member("Name", r.Name).Member("VersionId", r.VersionId);
  w.Key("SecretBinary");
  if (r.ValueType == components::kSecretValueBinary) {
    w.String(::fg::commons::Base64Encode(r.SecretValue));
    w.Member("SecretString", "");
  } else if (r.ValueType == components::kSecretValueString) {
    w.Null();
    w.Member("SecretString", r.SecretValue);
  } else {
    return Failf("corrupted secret value type: {}", r.ValueType);
  }
  w.Key("VersionStages").BeginArray();
  for (const auto& s : r.VersionStages) w.String(s);
  w.EndArray();
  w.Member("CreatedDate", r.CreatedDate);
  w.EndObject();
  return w.Finish();
}

}  // namespace

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName)); }

Error ErrorBadRequest() { return replyError(kErrorBadRequest, 400, "Bad Request"); }
Error ErrorPayloadTooLarge() {
  // Formatted once, on the first call; initialisation of a local static is thread-safe.
  static const std::string message =
      fmt::format("Bad Request: the payload exceeds the maximum size allowed ({} bytes)", kMaxRequestSize);
  return replyError(kErrorBadRequest, 400, message);
}
Error ErrorUnauthorizedRequest() { return replyError(kErrorUnauthorizedRequest, 401, "Unauthorized Request"); }
Error ErrorResourceNotFound() { return replyError(kErrorResourceNotFound, 404, "Resource Not Found"); }
Error ErrorInternalError() { return replyError(kErrorInternalError, 500, "Internal Error"); }

std::shared_ptr<const SecretManagerAuthz> NewSecretManagerAuthz(
    std::shared_ptr<const authz::AuthZManager> policyEnforcer) {
  return std::make_shared<secretManagerAuthz>(std::move(policyEnforcer));
}

// A refused request is a successful result for the runtime, with the error JSON as its payload;
// only internal errors come back as a failed Result.
Result<std::string> SecretManager::Handle(std::string_view input, const componentruntime::Context& ctx) {
  auto out = handle(input, ctx);
  if (out) return out;
  return handleError(out.error());
}

Result<std::string> SecretManager::handle(std::string_view input, const componentruntime::Context& ctx) {
  auto& log = Logger();
  // The request is named by its size only: callers may put anything in it.
  const uint64_t bytes = ctx.CutInputSize().value_or(input.size());
  log.Info("Received request: {} bytes", bytes);
  // The comparison is strict, so a body of exactly kMaxRequestSize bytes is still parsed. It uses
  // the length actually held, while the size reported by the context serves the log lines only.
  if (input.size() > kMaxRequestSize) {
    logging::LogLimited(log, tooLargeLog_, logging::LogLevel::Error, "Refusing a request larger than the bound unread",
                        logging::Uint("bytes", bytes), logging::Uint("maxBytes", kMaxRequestSize));
    return Fail(ErrorPayloadTooLarge());
  }
  auto doc = ::fg::commons::json::Parse(input);
  std::string secretId;
  std::string stage;
  // A JSON null is let through like an object without members and is refused below for its missing
  // SecretId. An array, number or string is refused as malformed.
  if (doc && (doc->IsObject() || doc->IsNull())) {
    auto id = doc->Get("SecretId").AsOptional<std::string>();
    auto st = doc->Get("VersionStage").AsOptional<std::string>();
    // Overwriting doc with a failure sends a wrongly typed member through the same branch as
    // unparsable text, giving one log line and one 400 reply.
    if (!id || !st) doc = Fail(Error("a member has the wrong type"));
    else {
      secretId = id->value_or("");
      stage = st->value_or("");
    }
  } else if (doc) {
    doc = Fail(Error("the payload is not a JSON object"));
  }
  if (!doc) {
    // The parser's text may quote the payload; only its size is logged.
    logging::LogLimitedText(log, logs_.unmarshal, logging::LogLevel::Error,
                            "failed to unmarshal the input: {} bytes are not a request", input.size());
    return Fail(ErrorBadRequest());
  }
  log.Info("Validating Input");
  // A missing SecretId and an empty string both arrive here as "", so both are refused.
  if (secretId.empty()) {
    logging::LogLimitedText(log, logs_.noSecretId, logging::LogLevel::Error, "SecretId field is nil");
    return Fail(ErrorBadRequest());
  }
  log.Info("Getting Secret");
  components::GetSecretRequest request;
  request.VersionStage = stage;
  // The id is tried as a name first and as a ZRN second, so a name match wins. An id found in
  // neither map gets 404 without a call to the authorizer or the vault.
  auto zrn = SecretNameZrnStore->GetZrnByName(secretId);
  if (zrn) {
    request.Zrn = *zrn;
  } else if (SecretNameZrnStore->GetNameByZrn(secretId)) {
    request.Zrn = secretId;
  } else {
    return Fail(ErrorResourceNotFound());
  }
  // The check uses the resolved ZRN, so asking by name or by ZRN meets the same policy. It must
  // stay ahead of GetSecret, which is given no invoker.
  auto allowed = AuthzHandler->CanAccessSecretZrn(ctx.Invoker(), request.Zrn);
  if (!allowed) {
    logging::LogLimitedText(log, logs_.authz, logging::LogLevel::Error, "failed to get authorization information: {}",
                            allowed.error());
    return Fail(allowed.error());
  }
  if (!*allowed) return Fail(ErrorUnauthorizedRequest());
  auto secret = SecretsAccessor->GetSecret(request);
  if (!secret) {
    logging::LogLimitedText(log, logs_.secret, logging::LogLevel::Error, "failed to get Secret: {}", secret.error());
    return Fail(secret.error());
  }
  auto reply = convertToHandlerResponse(*secret);
  // Wiped before the reply is checked, so the decrypted value is cleared whether or not the
  // conversion worked. It must come after the conversion, which reads it.
  secrets::vault::Cleanse(secret->SecretValue);
  if (!reply) {
    logging::LogLimitedText(log, logs_.reply, logging::LogLevel::Error, "fail to generate response: {}", reply.error());
    return Fail(ErrorInternalError());
  }
  return reply;
}

Result<std::shared_ptr<SecretManager>> NewSecretManager(std::shared_ptr<secrets::vault::ISecretsAccessor> accessor,
                                                        std::shared_ptr<const SecretManagerAuthz> authz,
                                                        std::shared_ptr<const secretmanager::ISecretNameZrnStore> store) {
  // Init has to run before the return statement moves the accessor away. The pointer must not be
  // null.
  if (auto st = accessor->Init(); !st) return Failf("failed to created secrets accessor: {}", st.error());
  return std::make_shared<SecretManager>(std::move(accessor), std::move(authz), std::move(store));
}

Status SetUpEmptySecretDbIfAbsent(const std::string& dbPath) {
  auto& log = Logger();
  const size_t slash = dbPath.rfind('/');
  // The part before the last slash: "/var/db/s.db" gives "/var/db", "/s.db" gives "/" and "s.db"
  // gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dbPath.substr(0, slash);
  auto dirExists = fs::Exist(dir);
  if (!dirExists) return Failf("fail to check the existence of secret db storage directory: {}", dirExists.error());
  if (*dirExists) {
    log.Debugf("Secret db storage directory already exists. Skipping...");
    if (auto st = fs::Restrict(dir, 0700); !st) return st;
  } else {
    log.Debugf("Secret db storage directory does not exist. Creating...");
    if (auto st = fs::MkdirAll(dir, 0700); !st) return st;
  }
  auto exists = fs::Exist(dbPath);
  if (!exists) return Failf("fail to check the existence of secret db file: {}", exists.error());
  // Returning here keeps Create for the missing-file case, so a restart does not touch the secrets
  // already stored.
  if (*exists) {
    log.Debugf("Secret db file already exists. Skipping...");
    return fs::Restrict(dbPath, 0600);
  }
  log.Debugf("Secret db file does not exist. Creating an empty one...");
  if (auto st = fs::Create(dbPath, 0600, fs::ProcessOwnership()); !st)
    return Failf("fail to create an empty secret db file: {}", st.error());
  return Ok();
}

std::shared_ptr<secrets::vault::IEncryptedDataKeyAccessor> NewDefaultEdkAccessorWithPath(std::string dbPath) {
  const char* token = std::getenv(std::string(keyserver::remote::kAuthTokenEnv).c_str());
  // getenv returns null for an unset variable, and a string must not be built from a null pointer,
  // so an unset token becomes "".
  ks::KeyLoaderInitParams params{keyserver::remote::HTTPEndpoint(), token ? token : ""};
  auto provider = std::make_shared<keyserver::remote::OpaqueKeyProviderOverHTTP>(params.Endpoint, params.AuthToken);
  auto loader = std::make_shared<keyserver::remote::RemoteSecurityObjectLoader>(std::move(provider));
  return secrets::vault::NewEncryptedDataKeyAccessor(std::move(dbPath),
                                                        ks::KeyInfo{std::string(keyserver::kSecretkeepKey)},
                                                        std::move(loader));
}

}  // namespace fg::components::secretmanager
