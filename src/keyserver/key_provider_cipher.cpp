// RSA decryption of the key provider, by the key's Decrypt: PKCS#1 v1.5, OAEP (one hash for
// the digest and MGF1, an optional label), and the TLS premaster secret of RSA key exchange
// (RSA_PKCS1_WITH_TLS_PADDING), which a TLS server must answer without ever showing whether
// the padding or the version was wrong: whatever fails, the answer is 48 random bytes, chosen
// without branches on the decrypted bytes, and the handshake fails later at Finished.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "keyserver/hash.h"
#include "keyserver/key_provider_internal.h"

namespace fg::keyserver::provider {

namespace {

constexpr std::size_t kPremasterLen = 48;

// The state of one decryption operation: decryptInit resets it and sets the key, setCtxParams
// changes the rest, decrypt reads it. The key pointer is borrowed, so the KeyObject must outlive
// the context and its duplicates.
struct cipherCtx {
  const KeyObject* key = nullptr;
  int padding = RSA_PKCS1_PADDING;
  HashId oaepHash = kHashSHA1;
  HashId mgf1 = kHashNone;  // none: the OAEP hash
  std::optional<std::string> label;
  // Versions are in wire form, major byte high (TLS 1.2 is 0x0303). Zero means not set: decrypt
  // then refuses the premaster case for clientVersion, and premaster skips the altVersion
  // comparison.
  unsigned clientVersion = 0;
  unsigned altVersion = 0;
};

// Going through a fetched digest and its NID lets OpenSSL resolve aliases, so "SHA256" and
// "SHA2-256" give the same id. A name that cannot be fetched, or a digest outside the hash table,
// gives kHashNone.
HashId hashOfName(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  HashId h = md ? HashFromNid(EVP_MD_get_type(md)) : kHashNone;
  EVP_MD_free(md);
  return h;
}

// All ones when a equals b, zero otherwise, without a branch.
unsigned char eqMask(unsigned a, unsigned b) {
  // The top bit of x | -x is set exactly when x is not zero. Equal inputs: 0 shifts to 0, and 0 -
  // 1 is all ones, cast to 0xff. For 3 and 1: x is 2, the top bit shifts down to 1, and 1 - 1 is
  // 0.
  unsigned x = a ^ b;
  return static_cast<unsigned char>(((x | (0u - x)) >> (sizeof(unsigned) * 8 - 1)) - 1u);
}

// The premaster secret into out: the decrypted 48 bytes when they carry the client's version
// (or the negotiated one, for clients that send that), 48 random bytes otherwise.
void premaster(const cipherCtx* c, std::string_view ct, unsigned char out[kPremasterLen]) {
  // Drawn on each call before the key is asked, so drawing the replacement does not depend on how
  // the decryption went.
  unsigned char random[kPremasterLen];
  if (RAND_priv_bytes(random, sizeof random) != 1) RAND_bytes(random, sizeof random);
  unsigned char plain[kPremasterLen] = {};
  // Whatever the key leaves on OpenSSL's error queue goes too.
  ERR_set_mark();
  // Default options mean PKCS#1 v1.5 without a session-key length, so the plaintext can have
  // another length than 48 and is checked below.
  Result<std::string> pt = c->key->key->Decrypt(ct, DecrypterOptions{});
  ERR_pop_to_mark();
  unsigned char good = 0;
  if (pt) {
    good = eqMask(static_cast<unsigned>(pt->size()), kPremasterLen);
    // Copies 48 bytes whatever the length; a wrong length has already made good zero.
    std::string padded = *pt;
    // At least 48 bytes even for an empty plaintext, so the copy below stays in bounds: 5 bytes
    // become 53.
    padded.resize(kPremasterLen + pt->size(), '\0');
    std::memcpy(plain, padded.data(), kPremasterLen);
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(pt->data(), pt->size());
  }
  // The first two bytes of a premaster secret are the client's version, high byte first. After a
  // failed decryption plain is all zeros, but good is already zero and the result is discarded.
  unsigned char version = eqMask(plain[0], (c->clientVersion >> 8) & 0xff) & eqMask(plain[1], c->clientVersion & 0xff);
  if (c->altVersion != 0)
    version |= eqMask(plain[0], (c->altVersion >> 8) & 0xff) & eqMask(plain[1], c->altVersion & 0xff);
  good &= version;
  // good is 0xff or 0 here, so each output byte comes wholly from plain or wholly from random,
  // with the same operations either way.
  for (std::size_t i = 0; i < kPremasterLen; ++i)
    out[i] = static_cast<unsigned char>((plain[i] & good) | (random[i] & static_cast<unsigned char>(~good)));
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(random, sizeof random);
}

void* newCtx(void*) { return new cipherCtx; }
void freeCtx(void* vc) { delete static_cast<cipherCtx*>(vc); }
// The copy gets its own label but shares the borrowed key.
void* dupCtx(void* vc) { return new cipherCtx(*static_cast<const cipherCtx*>(vc)); }

// Declared ahead because decryptInit applies its parameters through it.
int setCtxParams(void* vc, const OSSL_PARAM params[]);

// Starts from a fresh context, so padding, label or versions of an earlier use do not carry over,
// and applies params last so that they override the defaults. A KeyObject imported from another
// provider's key has no private key and is refused here, which lets decrypt use c->key->key
// unchecked.
int decryptInit(void* vc, void* provkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<cipherCtx*>(vc);
  *c = cipherCtx{};
  c->key = static_cast<const KeyObject*>(provkey);
  if (!c->key || !c->key->key || !c->key->key->CanDecrypt()) {
    RaiseError("the key object holds no key that decrypts");
    return 0;
  }
  return setCtxParams(vc, params);
}

// A null out only asks for the room needed: 48 for the TLS premaster, otherwise the key's maxSize,
// an upper bound since the real length is known only after decrypting.
int decrypt(void* vc, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in, size_t inlen) {
  auto* c = static_cast<cipherCtx*>(vc);
  const std::string_view ct(reinterpret_cast<const char*>(in), inlen);
  // Handled apart because a failed decryption is not reported here: premaster returns nothing, and
  // the call answers 1 with 48 bytes. Only misuse by the caller, visible before any decryption,
  // returns 0.
  if (c->padding == RSA_PKCS1_WITH_TLS_PADDING) {
    if (!out) {
      *outlen = kPremasterLen;
      return 1;
    }
    if (outsize < kPremasterLen || c->clientVersion == 0) {
      RaiseError("the TLS premaster decryption needs 48 bytes of room and the client's version");
      return 0;
    }
    premaster(c, ct, out);
    *outlen = kPremasterLen;
    return 1;
  }
  if (!out) {
    *outlen = static_cast<size_t>(c->key->maxSize);
    return 1;
  }
  DecrypterOptions o;
  if (c->padding == RSA_PKCS1_OAEP_PADDING) {
    // DecrypterOptions has one hash for both uses. The comparison waits until now because the two
    // hashes can be set in separate calls, in either order.
    if (c->mgf1 != kHashNone && c->mgf1 != c->oaepHash) {
      RaiseError("OAEP with different hashes for the digest and MGF1");
      return 0;
    }
    o.scheme = DecrypterOptions::Scheme::Oaep;
    o.oaepHash = c->oaepHash;
    o.oaepLabel = c->label;
  } else if (c->padding != RSA_PKCS1_PADDING) {
    RaiseError("unsupported RSA decryption padding for a delegating key");
    return 0;
  }
  Result<std::string> pt = c->key->key->Decrypt(ct, o);
  if (!pt) {
    RaiseError("the key's decryption failed");
    return 0;
  }
  // Kept in a variable instead of returning early, so the plaintext is wiped below on both paths.
  int ok = pt->size() <= outsize;
  if (ok) {
    std::memcpy(out, pt->data(), pt->size());
    *outlen = pt->size();
  } else {
    RaiseError("decryption buffer too small");
  }
  OPENSSL_cleanse(pt->data(), pt->size());
  return ok;
}

// -1 for an unknown name. "none" is recognised, but setCtxParams refuses the resulting
// RSA_NO_PADDING.
int paddingFromName(std::string_view s) {
  if (s == OSSL_PKEY_RSA_PAD_MODE_PKCSV15) return RSA_PKCS1_PADDING;
  if (s == OSSL_PKEY_RSA_PAD_MODE_OAEP) return RSA_PKCS1_OAEP_PADDING;
  if (s == OSSL_PKEY_RSA_PAD_MODE_NONE) return RSA_NO_PADDING;
  return -1;
}

// Parameters that are absent keep their current value, and null params change nothing. They are
// applied one after another, so a failure leaves the earlier ones in place.
int setCtxParams(void* vc, const OSSL_PARAM params[]) {
  auto* c = static_cast<cipherCtx*>(vc);
  if (!params) return 1;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE);
  if (p) {
    int pad = -1;
    // The mode may come as a name or as an integer. TLS padding can only be chosen by integer,
    // since paddingFromName has no name for it.
    if (p->data_type == OSSL_PARAM_UTF8_STRING)
      pad = paddingFromName(static_cast<const char*>(p->data));
    else if (OSSL_PARAM_get_int(p, &pad) != 1)
      pad = -1;
    if (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_OAEP_PADDING && pad != RSA_PKCS1_WITH_TLS_PADDING) {
      RaiseError("unsupported RSA decryption padding for a delegating key");
      return 0;
    }
    c->padding = pad;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST))) {
    if (p->data_type != OSSL_PARAM_UTF8_STRING) return 0;
    c->oaepHash = hashOfName(static_cast<const char*>(p->data));
    if (c->oaepHash == kHashNone) return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST))) {
    if (p->data_type != OSSL_PARAM_UTF8_STRING) return 0;
    c->mgf1 = hashOfName(static_cast<const char*>(p->data));
    if (c->mgf1 == kHashNone) return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL))) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (OSSL_PARAM_get_octet_string_ptr(p, &data, &n) != 1) return 0;
    // An empty label is stored as no label.
    if (n == 0)
      c->label.reset();
    else
      c->label = std::string(static_cast<const char*>(data), n);
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION)) &&
      OSSL_PARAM_get_uint(p, &c->clientVersion) != 1)
    return 0;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_TLS_NEGOTIATED_VERSION)) &&
      OSSL_PARAM_get_uint(p, &c->altVersion) != 1)
    return 0;
  return 1;
}

// Tells OpenSSL which parameter names and types may be set; static because the caller keeps only
// the pointer.
const OSSL_PARAM* settableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST_PROPS, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST_PROPS, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL, nullptr, 0),
      OSSL_PARAM_uint(OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION, nullptr),
      OSSL_PARAM_uint(OSSL_ASYM_CIPHER_PARAM_TLS_NEGOTIATED_VERSION, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

int getCtxParams(void* vc, OSSL_PARAM params[]) {
  const auto* c = static_cast<const cipherCtx*>(vc);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE);
  if (p) {
    // Asked for by name, TLS padding reads as PKCS#1 v1.5; the integer form gives the exact mode.
    const char* name = c->padding == RSA_PKCS1_OAEP_PADDING ? OSSL_PKEY_RSA_PAD_MODE_OAEP : OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
    if (p->data_type == OSSL_PARAM_UTF8_STRING ? !OSSL_PARAM_set_utf8_string(p, name) : !OSSL_PARAM_set_int(p, c->padding))
      return 0;
  }
  // The std::string supplies the terminating zero that a string_view does not promise, and lives
  // until the setter has copied it.
  if ((p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST)) &&
      !OSSL_PARAM_set_utf8_string(p, std::string(HashOpenSslName(c->oaepHash)).c_str()))
    return 0;
  // With no MGF1 hash set, reports the OAEP hash, the one that decrypt will use.
  if ((p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST)) &&
      !OSSL_PARAM_set_utf8_string(p, std::string(HashOpenSslName(c->mgf1 != kHashNone ? c->mgf1 : c->oaepHash)).c_str()))
    return 0;
  // Hands out a pointer into the context, not a copy: it is good only until the label changes or
  // the context is reset or freed.
  if ((p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL)) &&
      !OSSL_PARAM_set_octet_ptr(p, c->label ? c->label->data() : nullptr, c->label ? c->label->size() : 0))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION)) && !OSSL_PARAM_set_uint(p, c->clientVersion))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_TLS_NEGOTIATED_VERSION)) && !OSSL_PARAM_set_uint(p, c->altVersion))
    return 0;
  return 1;
}

const OSSL_PARAM* gettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_octet_ptr(OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL, nullptr, 0),
      OSSL_PARAM_uint(OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION, nullptr),
      OSSL_PARAM_uint(OSSL_ASYM_CIPHER_PARAM_TLS_NEGOTIATED_VERSION, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

}  // namespace

// Each function must match the OpenSSL signature for its id, because Fn casts the type away and
// the compiler cannot check it. The zero entry ends the table.
const OSSL_DISPATCH kRsaCipherFunctions[] = {
    Fn(OSSL_FUNC_ASYM_CIPHER_NEWCTX, newCtx),
    Fn(OSSL_FUNC_ASYM_CIPHER_FREECTX, freeCtx),
    Fn(OSSL_FUNC_ASYM_CIPHER_DUPCTX, dupCtx),
    Fn(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, decryptInit),
    Fn(OSSL_FUNC_ASYM_CIPHER_DECRYPT, decrypt),
    Fn(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, getCtxParams),
    Fn(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, gettableCtxParams),
    Fn(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, setCtxParams),
    Fn(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, settableCtxParams),
    {0, nullptr},
};

}  // namespace fg::keyserver::provider
