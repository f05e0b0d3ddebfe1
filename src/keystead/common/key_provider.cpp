// OpenSSL key objects whose private half lives elsewhere (a token, the daemon's remote-crypto
// routes): a small provider of our own, built into the process and loaded once into the default
// library context. Its key managements hold a PrivateKey with its public half; its signatures
// and RSA decryption call the key. Ordinary keys never reach it: its algorithms carry the
// property "provider=fgkeystead", the key objects are made with that query, and the operations
// have names only our key managements point to (see key_provider_internal.h).
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "keystead/common/key.h"
#include "keystead/common/key_provider_internal.h"

namespace fg::keystead {

namespace provider {

void RaiseError(const char* what) { ERR_raise_data(ERR_LIB_PROV, PROV_R_NOT_SUPPORTED, "%s", what); }

namespace {

const OSSL_ALGORITHM kKeymgmts[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kPropertyQuery, kRsaKeymgmtFunctions, "keys held by the key server"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", kPropertyQuery, kEcKeymgmtFunctions, "keys held by the key server"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignatures[] = {
    {kRsaSignatureName, kPropertyQuery, kRsaSignatureFunctions, nullptr},
    {kEcSignatureName, kPropertyQuery, kEcSignatureFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kCiphers[] = {
    {kRsaCipherName, kPropertyQuery, kRsaCipherFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  *noCache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return kKeymgmts;
    case OSSL_OP_SIGNATURE: return kSignatures;
    case OSSL_OP_ASYM_CIPHER: return kCiphers;
    default: return nullptr;
  }
}

const OSSL_PARAM* gettableParams(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
      OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

int getParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
  if (p && !OSSL_PARAM_set_utf8_ptr(p, "keystead delegating keys")) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
  if (p && !OSSL_PARAM_set_int(p, 1)) return 0;
  return 1;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    Fn(OSSL_FUNC_PROVIDER_QUERY_OPERATION, queryOperation),
    Fn(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, gettableParams),
    Fn(OSSL_FUNC_PROVIDER_GET_PARAMS, getParams),
    {0, nullptr},
};

int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderFunctions;
  *provctx = nullptr;
  return 1;
}

// A provider with nothing in it, loaded and unloaded to make OpenSSL empty its method cache.
constexpr const char* kFlushProviderName = "fgkeystead-flush";

const OSSL_DISPATCH kEmptyFunctions[] = {{0, nullptr}};

int emptyInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kEmptyFunctions;
  *provctx = nullptr;
  return 1;
}

// Whether a fetch of the key management with no property query gives someone else's.
bool notOurs(const char* name) {
  EVP_KEYMGMT* km = EVP_KEYMGMT_fetch(nullptr, name, nullptr);
  const bool ok = !km || std::strcmp(OSSL_PROVIDER_get0_name(EVP_KEYMGMT_get0_provider(km)), kProviderName) != 0;
  EVP_KEYMGMT_free(km);
  return ok;
}

std::mutex repairMu;

}  // namespace

// OpenSSL 3.0 caches the answers of method fetches by name and property query, and a fetch from
// one provider (which EVP_PKEY_sign_init and its kin make for our keys, with the caller's query,
// mostly none) answers later fetches from any provider when it was cached first. Our key
// managements answer to "RSA" and "EC", so the first operation on one of our keys after the
// cache was emptied would hand them to everyone who asks for "RSA" with no query (a key
// generation by name, say). A fetch from any provider, made first, keeps the default provider's
// answer in front; when ours is found there anyway, emptying the cache (loading a provider
// does) and fetching again puts it right.
void KeepOrdinaryKeysOffProvider() {
  ERR_set_mark();
  if (!notOurs("RSA") || !notOurs("EC")) {
    std::lock_guard lock(repairMu);
    if (!notOurs("RSA") || !notOurs("EC")) {
      OSSL_PROVIDER_unload(OSSL_PROVIDER_try_load(nullptr, kFlushProviderName, 1));
      notOurs("RSA");
      notOurs("EC");
    }
  }
  ERR_pop_to_mark();
}

namespace {

OSSL_PROVIDER* loadedProvider = nullptr;

// At exit, before OpenSSL's own clean-up (registered earlier, so run later): the load's
// reference. Key objects still alive keep the provider through their key management.
void unloadAtExit() { OSSL_PROVIDER_unload(loadedProvider); }

// Loads the provider once. try_load with fallbacks kept: loading a provider must not stop
// OpenSSL from activating its default provider for everything else.
bool ensureLoaded() {
  static const bool loaded = [] {
    if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, init) != 1 ||
        OSSL_PROVIDER_add_builtin(nullptr, kFlushProviderName, emptyInit) != 1)
      return false;
    loadedProvider = OSSL_PROVIDER_try_load(nullptr, kProviderName, 1);
    if (!loadedProvider) return false;
    std::atexit(unloadAtExit);
    KeepOrdinaryKeysOffProvider();
    return true;
  }();
  return loaded;
}

}  // namespace
}  // namespace provider

Result<void*> DelegatingEvpPkey(std::shared_ptr<const PrivateKey> key) {
  if (!key) return Fail("no key");
  if (!provider::ensureLoaded()) return Fail("delegating key object: cannot load the key provider");
  provider::KeepOrdinaryKeysOffProvider();
  const char* type = key->Type() == KeyType::Rsa ? "RSA" : "EC";
  ERR_set_mark();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, provider::kPropertyQuery);
  const std::shared_ptr<const PrivateKey>* ref = &key;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(provider::kKeyRefParam, &ref, sizeof ref),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_pop_to_mark();
    return Fail("delegating key object: the public key is incomplete or of an unsupported kind");
  }
  ERR_clear_last_mark();
  return static_cast<void*>(pkey);
}

}  // namespace fg::keystead
