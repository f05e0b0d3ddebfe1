#pragma once
// The secret manager's work handler: a function asks for a secret by name or ZRN (and stage)
// and gets its value as JSON when the group gives it a resource access policy on that secret.
// The vault is read through the secrets accessor, whose data key the daemon's key server
// unwraps at every request. Request texts and secret values never reach a log line or an
// error text.
//
// Request: {"SecretId": name or ZRN (required), "VersionStage": label (default ZANTHCURRENT),
// "VersionId": ignored}, keys in any letter case. Reply: {"ZRN","Name","VersionId",
// "SecretBinary" (base64 or null),"SecretString","VersionStages","CreatedDate"}.
// Client errors are answered with a JSON payload {"Status":400|401|404,"Message":...}; an
// internal failure is the handler's error {"Status":500,"Message":"Internal Error"}.
//
// A body longer than kMaxRequestSize is answered with ErrorPayloadTooLarge (a 400) before it is
// parsed: any function may invoke the secret manager directly, and parsing a body of many
// megabytes would outlast the function's time-out. The bound is the handler's InputBound, so
// such a body is dropped as it arrives and never lies whole in the component's memory.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "componentruntime/runtime.h"
#include "authz/authz.h"
#include "secrets/vault/accessor.h"
#include "components/secretmanager/dependencies.h"
#include "group/system/system_lumos.h"

namespace fg::components::secretmanager {

inline constexpr std::string_view kDefaultLoggerName = "SecretManager";

// The longest request body the handler reads. A request names one secret (a name or ZRN as the
// cloud gave it), a stage label and a version id, a few hundred bytes in all; even with names of
// a few KiB, each character written as a six-byte JSON escape, it stays well below the bound.
inline constexpr size_t kMaxRequestSize = group::system::kSecretManagerInputBound;

// The component's logger: the one MY_FUNCTION_ZRN names, else "SecretManager".
logging::Logger& Logger();

// Error replies; each error's text is its own JSON.
inline constexpr ErrorKind kErrorBadRequest{"ErrorBadRequest"};
inline constexpr ErrorKind kErrorUnauthorizedRequest{"ErrorUnauthorizedRequest"};
inline constexpr ErrorKind kErrorResourceNotFound{"ErrorResourceNotFound"};
inline constexpr ErrorKind kErrorInternalError{"ErrorInternalError"};
Error ErrorBadRequest();
// A bad request whose message names the bound: "Bad Request: the payload exceeds the maximum
// size allowed (65536 bytes)".
Error ErrorPayloadTooLarge();
Error ErrorUnauthorizedRequest();
Error ErrorResourceNotFound();
Error ErrorInternalError();

class SecretManagerAuthz {
 public:
  virtual ~SecretManagerAuthz() = default;
  virtual Result<bool> CanAccessSecretZrn(std::string_view invokerZrn, std::string_view secretZrn) const = 0;
};
std::shared_ptr<const SecretManagerAuthz> NewSecretManagerAuthz(
    std::shared_ptr<const authz::AuthZManager> policyEnforcer);

class SecretManager final : public componentruntime::LifeCycleWorkHandler {
 public:
  SecretManager(std::shared_ptr<secrets::vault::ISecretsAccessor> accessor,
                std::shared_ptr<const SecretManagerAuthz> authz,
                std::shared_ptr<const secretmanager::ISecretNameZrnStore> store)
      : SecretsAccessor(std::move(accessor)), AuthzHandler(std::move(authz)), SecretNameZrnStore(std::move(store)) {}

  Result<std::string> Handle(std::string_view input, const componentruntime::Context& ctx) override;
  size_t InputBound() const override { return kMaxRequestSize; }
  Status Before() override { return Ok(); }
  Status After() override { return Ok(); }

  std::shared_ptr<secrets::vault::ISecretsAccessor> SecretsAccessor;
  std::shared_ptr<const SecretManagerAuthz> AuthzHandler;
  std::shared_ptr<const secretmanager::ISecretNameZrnStore> SecretNameZrnStore;

 private:
  Result<std::string> handle(std::string_view input, const componentruntime::Context& ctx);

  logging::RepeatLimiter tooLargeLog_;  // a caller may send oversized bodies at will
  // Any function may repeat a refused or failing request at will: each line is limited.
  struct {
    logging::RepeatLimiter unmarshal, noSecretId, authz, secret, reply;
  } logs_;
};

// Initialises the accessor ("failed to created secrets accessor: <error>" on failure).
Result<std::shared_ptr<SecretManager>> NewSecretManager(std::shared_ptr<secrets::vault::ISecretsAccessor> accessor,
                                                        std::shared_ptr<const SecretManagerAuthz> authz,
                                                        std::shared_ptr<const secretmanager::ISecretNameZrnStore> store);

// Makes the database's directory (0700) and an empty database file (0600, the process's user
// and group) when they are missing, and takes group and other access away from existing ones.
Status SetUpEmptySecretDbIfAbsent(const std::string& dbPath);

// The data-key accessor of Sysparts: the principal "SecretkeepKey", unwrapped by the daemon's
// key server over the remote-crypto routes (token from ZANTH_CONTAINER_AUTHORIZATION_TOKEN).
std::shared_ptr<secrets::vault::IEncryptedDataKeyAccessor> NewDefaultEdkAccessorWithPath(std::string dbPath);

}  // namespace fg::components::secretmanager
