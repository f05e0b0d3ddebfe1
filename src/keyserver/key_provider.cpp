// OpenSSL key objects whose private half lives elsewhere (a token, the daemon's remote-crypto
// routes): a small provider of our own, built into the process and loaded once into a library
// context of its own. Its key managements hold a PrivateKey with its public half; its signatures
// and RSA decryption call the key. Ordinary keys never reach it: OpenSSL 3.0 caches method
// fetches per library context, and a fetch from one provider (which every operation on a
// provider's key makes, with the caller's query, mostly none) would answer later fetches by
// name from any provider. Fetches made for our keys happen in our context's store only; the
// default context, where SSL_CTXs, libssl's ephemeral keys and every ordinary key live, never
// sees our provider. Within our context the algorithms carry the property
// "provider=fgkeystead", the key objects are made with that query, and the operations have
// names only our key managements point to (see key_provider_internal.h).
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "keyserver/key.h"
#include "keyserver/key_provider_internal.h"

namespace fg::keyserver {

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

OSSL_LIB_CTX* keyContext = nullptr;
OSSL_PROVIDER* loaded[2] = {};

// At exit, before OpenSSL's own clean-up (registered earlier, so run later): the loads'
// references, then the context. Key objects still alive keep the providers through their key
// managements.
void freeAtExit() {
  for (OSSL_PROVIDER* p : loaded) OSSL_PROVIDER_unload(p);
  OSSL_LIB_CTX_free(keyContext);
}

// Makes the library context once: our provider, and the default provider for the encoders
// that write the public key (X509_REQ_set_pubkey encodes in the key's own context).
OSSL_LIB_CTX* ensureContext() {
  static OSSL_LIB_CTX* const ctx = []() -> OSSL_LIB_CTX* {
    keyContext = OSSL_LIB_CTX_new();
    if (!keyContext) return nullptr;
    if (OSSL_PROVIDER_add_builtin(keyContext, kProviderName, init) == 1) {
      loaded[0] = OSSL_PROVIDER_load(keyContext, kProviderName);
      loaded[1] = loaded[0] ? OSSL_PROVIDER_load(keyContext, "default") : nullptr;
    }
    std::atexit(freeAtExit);
    return loaded[1] ? keyContext : nullptr;
  }();
  return ctx;
}

}  // namespace
}  // namespace provider

Result<void*> DelegatingEvpPkey(std::shared_ptr<const PrivateKey> key) {
  if (!key) return Fail("no key");
  OSSL_LIB_CTX* libctx = keyserver::provider::ensureContext();
  if (!libctx) return Fail("delegating key object: cannot load the key provider");
  const char* type = key->Type() == KeyType::Rsa ? "RSA" : "EC";
  ERR_set_mark();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(libctx, type, keyserver::provider::kPropertyQuery);
  const std::shared_ptr<const PrivateKey>* ref = &key;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(keyserver::provider::kKeyRefParam, &ref, sizeof ref),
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

}  // namespace fg::keyserver
