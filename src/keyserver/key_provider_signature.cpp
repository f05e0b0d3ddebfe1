// Signatures of the key provider: over a finished digest (EVP_PKEY_sign) and over a message
// (EVP_DigestSign, hashed here with an ordinary digest), made by the key's Sign: RSASSA-PKCS1-v1_5
// over the hash's DigestInfo, RSASSA-PSS with MGF1 over the same hash, ECDSA as DER. Also the
// AlgorithmIdentifier that X509_sign and X509_REQ_sign ask of a provider key, and verification
// with the public half by the default provider.
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "keyserver/hash.h"
#include "keyserver/key_provider_internal.h"

namespace fg::keyserver::provider {

namespace {

// Carries a signature operation from its init call to the key's Sign or, for verification, to the
// default provider. Each init stores the key object, resets padding and PSS options and then
// applies the caller's parameters; the message variants also choose a hash and start mdctx, and
// their final calls hand the finished digest to sign or verify. md, hash and mdSize change
// together in setDigest, so the length check and the AlgorithmIdentifier describe the same hash.
// The context owns md and mdctx but only borrows the key object, which must outlive its use here.
struct sigCtx {
  bool rsa = true;
  const KeyObject* key = nullptr;
  int padding = RSA_PKCS1_PADDING;
  // The hash: OpenSSL's digest (fetched from the default provider), our identifier and size.
  EVP_MD* md = nullptr;
  HashId hash = kHashNone;
  std::size_t mdSize = 0;
  // PSS: MGF1's hash (only the signing hash is possible) and the salt length as OpenSSL
  // gives it (a length or one of RSA_PSS_SALTLEN_*).
  HashId mgf1 = kHashNone;
  int saltlen = RSA_PSS_SALTLEN_AUTO;
  // EVP_DigestSign: the running hash.
  EVP_MD_CTX* mdctx = nullptr;
};

// Copies nothing; the view is valid only as long as the caller's buffer.
std::string_view view(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The hash of a digest of this length, for ECDSA over a digest with no hash named: ECDSA signs
// the bytes whatever they are.
HashId hashForLength(std::size_t len) {
  // Only the length is known, so 32 bytes are labelled SHA-256 whichever hash made them. Lengths
  // not listed leave the hash unnamed.
  switch (len) {
    case 20: return kHashSHA1;
    case 28: return kHashSHA224;
    case 32: return kHashSHA256;
    case 48: return kHashSHA384;
    case 64: return kHashSHA512;
    default: return kHashNone;
  }
}

// The hash whose DigestInfo the block is, and its digest; MD5+SHA1 for the bare 36 bytes of
// TLS 1.0/1.1. For RSA signing over a block with no hash named.
std::optional<std::pair<HashId, std::string_view>> parseDigestInfo(std::string_view block) {
  // Nothing is parsed as ASN.1. For each hash the end of the block is taken as the digest, its
  // DigestInfo is built anew and the whole is compared, so only the exact encoding that DigestInfo
  // produces matches. A SHA-256 block, for example, is 51 bytes: a 19-byte prefix and the 32-byte
  // digest. The loop needs the identifiers to be consecutive between its two ends.
  for (HashId h = kHashMD4; h <= kHashBLAKE2b_512; ++h) {
    std::size_t size = HashSize(h);
    // A DigestInfo is longer than its digest, so shorter blocks are passed over before substr
    // could be given a wrapped-around offset. MD5+SHA1 has no DigestInfo and is handled after the
    // loop.
    if (h == kHashMD5SHA1 || size == 0 || block.size() <= size) continue;
    std::string_view digest = block.substr(block.size() - size);
    Result<std::string> info = DigestInfo(h, digest);
    // The digest returned is a view into the block, not a copy.
    if (info && *info == block) return std::pair{h, digest};
  }
  // 16 bytes of MD5 followed by 20 of SHA-1.
  if (block.size() == 36) return std::pair{kHashMD5SHA1, block};
  return std::nullopt;
}

// Resolves a name through OpenSSL, so its aliases work too, and gives kHashNone for a digest that
// is unknown to OpenSSL or to HashFromNid. On success with a non-null fetched the caller owns the
// EVP_MD; otherwise it is released here and *fetched stays untouched.
HashId hashOfName(const char* name, EVP_MD** fetched) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) return kHashNone;
  HashId h = HashFromNid(EVP_MD_get_type(md));
  if (h == kHashNone || !fetched) {
    EVP_MD_free(md);
    return h;
  }
  *fetched = md;
  return h;
}

bool setDigest(sigCtx* c, const char* name) {
  EVP_MD* md = nullptr;
  HashId h = hashOfName(name, &md);
  if (h == kHashNone) {
    RaiseError("unsupported digest for a delegating key");
    return false;
  }
  // Naming the running hash again is accepted, so a caller may repeat the digest among its
  // parameters after init.
  if (c->mdctx && c->hash != h) {
    // The running hash of EVP_DigestSign cannot change.
    EVP_MD_free(md);
    RaiseError("the digest of a running signature cannot change");
    return false;
  }
  // The old digest is released only once the new one has passed both checks, so a refused name
  // leaves the context as it was.
  EVP_MD_free(c->md);
  c->md = md;
  c->hash = h;
  c->mdSize = static_cast<std::size_t>(EVP_MD_get_size(md));
  return true;
}

// The longest PSS salt the modulus leaves room for.
int maxSalt(const sigCtx* c) { return (c->key->bits - 1 + 7) / 8 - static_cast<int>(c->mdSize) - 2; }

// The salt length in bytes (-1 for "the digest's length"), or nothing when impossible.
std::optional<int> resolveSalt(const sigCtx* c) {
  // Sign is given -1 for this case; algorithmId turns it into a real length.
  if (c->saltlen == RSA_PSS_SALTLEN_DIGEST) return -1;
  // When signing, AUTO means the same as MAX. A 2048-bit key with SHA-256 leaves 256 - 32 - 2 =
  // 222 bytes of salt. With a 512-bit key and SHA-512 the result is 64 - 64 - 2 = -2, so no salt
  // length is possible.
  if (c->saltlen == RSA_PSS_SALTLEN_AUTO || c->saltlen == RSA_PSS_SALTLEN_MAX) {
    int m = maxSalt(c);
    return m < 0 ? std::nullopt : std::optional<int>(m);
  }
  // Also turns away any other negative constant, which has no meaning here.
  if (c->saltlen < 0 || c->saltlen > maxSalt(c)) return std::nullopt;
  return c->saltlen;
}

// The rsa flag is the only thing that sets RSA and EC contexts apart; the functions both tables
// share branch on it.
void* newCtx(bool rsa) {
  auto* c = new sigCtx;
  c->rsa = rsa;
  return c;
}
void* rsaNewCtx(void*, const char*) { return newCtx(true); }
void* ecNewCtx(void*, const char*) { return newCtx(false); }

// The key object is left alone, as the context does not own it. The OpenSSL frees accept null, so
// a context whose init or duplication stopped halfway can be released here too.
void freeCtx(void* vc) {
  auto* c = static_cast<sigCtx*>(vc);
  EVP_MD_free(c->md);
  EVP_MD_CTX_free(c->mdctx);
  delete c;
}

void* dupCtx(void* vc) {
  const auto* c = static_cast<const sigCtx*>(vc);
  auto* d = new sigCtx(*c);
  // Cleared before anything can fail: freeCtx on the error path would otherwise free the running
  // hash that still belongs to the source context. The reference on md is taken first for the same
  // reason, since freeCtx gives one back.
  d->mdctx = nullptr;
  if (d->md) EVP_MD_up_ref(d->md);
  if (c->mdctx) {
    // Copying the hash state lets both contexts go on separately from the data hashed so far.
    d->mdctx = EVP_MD_CTX_new();
    if (!d->mdctx || EVP_MD_CTX_copy_ex(d->mdctx, c->mdctx) != 1) {
      freeCtx(d);
      return nullptr;
    }
  }
  return d;
}

// Declared ahead because the init functions apply the caller's parameters through it.
int setCtxParams(void* vc, const OSSL_PARAM params[]);

int signInit(void* vc, void* provkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<sigCtx*>(vc);
  c->key = static_cast<const KeyObject*>(provkey);
  // An object imported from public parameters alone can verify but not sign.
  if (!c->key || !c->key->key) {
    RaiseError("the key object holds no private key");
    return 0;
  }
  // Reset before the parameters are applied, so a context used again does not carry over PSS
  // settings from its last operation.
  c->padding = RSA_PKCS1_PADDING;
  c->saltlen = RSA_PSS_SALTLEN_AUTO;
  c->mgf1 = kHashNone;
  return setCtxParams(vc, params);
}

// Turns the context's settings into SignerOptions and has the key sign the digest. EVP_PKEY_sign
// gets here directly, EVP_DigestSign by way of digestSignFinal. Errors are raised on OpenSSL's
// queue, and the result is 0.
int sign(void* vc, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen) {
  auto* c = static_cast<sigCtx*>(vc);
  // A size query: the answer is an upper bound, since a DER-encoded ECDSA signature is often
  // shorter. The real length is stored once the signature is made.
  if (!sig) {
    *siglen = static_cast<size_t>(c->key->maxSize);
    return 1;
  }
  std::string_view digest = view(tbs, tbslen);
  SignerOptions o;
  o.hash = c->hash;
  // With SHA-256 set, for instance, anything but 32 bytes is refused. With no hash named, the
  // branches below have to find one from the input.
  if (c->hash != kHashNone && tbslen != c->mdSize) {
    RaiseError("the digest's length does not match its hash");
    return 0;
  }
  if (!c->rsa) {
    if (o.hash == kHashNone) o.hash = hashForLength(tbslen);
  } else if (c->padding == RSA_PKCS1_PADDING) {
    if (o.hash == kHashNone) {
      // A caller that did the DigestInfo encoding itself: the key signs digests, so read it back.
      auto parsed = parseDigestInfo(digest);
      if (!parsed) {
        RaiseError("RSA PKCS#1 signing needs a digest or a DigestInfo");
        return 0;
      }
      // From here on only the digest inside the block is signed; the key adds the DigestInfo again
      // under the hash found.
      o.hash = parsed->first;
      digest = parsed->second;
    }
  } else if (c->padding == RSA_PKCS1_PSS_PADDING) {
    if (c->key->key->Pkcs1SignaturesOnly()) {
      RaiseError("the key makes no RSASSA-PSS signatures");
      return 0;
    }
    std::optional<int> salt = resolveSalt(c);
    // PSS needs a named hash, because nothing in a bare digest tells which one to use. An MGF1
    // hash that differs from it is refused, as SignerOptions is given a single hash.
    if (o.hash == kHashNone || (c->mgf1 != kHashNone && c->mgf1 != c->hash) || !salt) {
      RaiseError("RSASSA-PSS parameters the key cannot sign with");
      return 0;
    }
    o.pss = true;
    o.pssSaltLength = *salt;
  } else {
    RaiseError("unsupported RSA signature padding for a delegating key");
    return 0;
  }
  Result<std::string> s = c->key->key->Sign(digest, o);
  if (!s) {
    RaiseError(("the key's signature failed: " + s.error().Message()).c_str());
    return 0;
  }
  // Checked against the actual signature, so a buffer smaller than maxSize is enough when the
  // signature fits.
  if (s->size() > sigsize) {
    RaiseError("signature buffer too small");
    return 0;
  }
  std::memcpy(sig, s->data(), s->size());
  *siglen = s->size();
  return 1;
}

int digestSignInit(void* vc, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<sigCtx*>(vc);
  // The old running hash has to go first, because setDigest refuses to change the digest while one
  // exists.
  EVP_MD_CTX_free(c->mdctx);
  c->mdctx = nullptr;
  // The parameters are held back here and applied at the end, when the hash is already running. A
  // digest among them that contradicts mdname therefore fails instead of replacing it.
  if (!signInit(vc, provkey, nullptr)) return 0;
  if (!setDigest(c, mdname && *mdname ? mdname : "SHA256")) return 0;
  c->mdctx = EVP_MD_CTX_new();
  if (!c->mdctx || EVP_DigestInit_ex(c->mdctx, c->md, nullptr) != 1) return 0;
  return setCtxParams(vc, params);
}

// Used by both signing and verification, as hashing the message is the same for each. Fails if no
// init has started a hash.
int digestSignUpdate(void* vc, const unsigned char* data, size_t len) {
  auto* c = static_cast<sigCtx*>(vc);
  return c->mdctx && EVP_DigestUpdate(c->mdctx, data, len) == 1 ? 1 : 0;
}

int digestSignFinal(void* vc, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* c = static_cast<sigCtx*>(vc);
  if (!c->mdctx) return 0;
  // A size query must leave the hash unfinished: callers commonly ask for the length first and
  // then call again with a buffer to get the signature.
  if (!sig) return sign(vc, nullptr, siglen, 0, nullptr, 0);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c->mdctx, d, &n) != 1) return 0;
  return sign(vc, sig, siglen, sigsize, d, n);
}

// Verification, which libssl never asks of our keys, goes to the default provider with the
// public half, under the same parameters.
int verifyInit(void* vc, void* provkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<sigCtx*>(vc);
  c->key = static_cast<const KeyObject*>(provkey);
  // Unlike signInit, this does not ask for a private key, so keys imported from public parameters
  // are accepted.
  if (!c->key) return 0;
  c->padding = RSA_PKCS1_PADDING;
  c->saltlen = RSA_PSS_SALTLEN_AUTO;
  c->mgf1 = kHashNone;
  return setCtxParams(vc, params);
}

int verify(void* vc, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen) {
  const auto* c = static_cast<const sigCtx*>(vc);
  // The public copy is made anew for each verification and freed before returning.
  EVP_PKEY* pub = DefaultProviderPublicKey(*c->key);
  EVP_PKEY_CTX* v = pub ? EVP_PKEY_CTX_new_from_pkey(nullptr, pub, "provider=default") : nullptr;
  EVP_MD* mgf1 = c->mgf1 != kHashNone ? EVP_MD_fetch(nullptr, std::string(HashOpenSslName(c->mgf1)).c_str(), nullptr) : nullptr;
  // Without a hash no digest is set, and the default provider then takes the input as it stands.
  bool ok = v && EVP_PKEY_verify_init(v) == 1 && (!c->md || EVP_PKEY_CTX_set_signature_md(v, c->md) == 1);
  if (ok && c->rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(v, c->padding) == 1;
    // The salt constant is passed on unresolved. For verification AUTO means that the length is
    // recovered from the signature, not the maximum that resolveSalt would choose.
    if (ok && c->padding == RSA_PKCS1_PSS_PADDING)
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(v, c->saltlen) == 1 && (!mgf1 || EVP_PKEY_CTX_set_rsa_mgf1_md(v, mgf1) == 1);
  }
  // EVP_PKEY_verify can also return a negative value on error; that and a mismatch both become 0.
  ok = ok && EVP_PKEY_verify(v, sig, siglen, tbs, tbslen) == 1;
  EVP_MD_free(mgf1);
  EVP_PKEY_CTX_free(v);
  EVP_PKEY_free(pub);
  return ok ? 1 : 0;
}

// Same order as digestSignInit, and for the same reasons: drop the old hash, set the new one, then
// apply the parameters.
int digestVerifyInit(void* vc, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
  auto* c = static_cast<sigCtx*>(vc);
  EVP_MD_CTX_free(c->mdctx);
  c->mdctx = nullptr;
  if (!verifyInit(vc, provkey, nullptr)) return 0;
  if (!setDigest(c, mdname && *mdname ? mdname : "SHA256")) return 0;
  c->mdctx = EVP_MD_CTX_new();
  if (!c->mdctx || EVP_DigestInit_ex(c->mdctx, c->md, nullptr) != 1) return 0;
  return setCtxParams(vc, params);
}

// Finishes the hash and passes the digest on to verify, which finds the matching hash already set
// in the context.
int digestVerifyFinal(void* vc, const unsigned char* sig, size_t siglen) {
  auto* c = static_cast<sigCtx*>(vc);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!c->mdctx || EVP_DigestFinal_ex(c->mdctx, d, &n) != 1) return 0;
  return verify(vc, sig, siglen, d, n);
}

// Recognises more modes than the key can sign with; setCtxParams refuses the others, and -1 for an
// unknown name along with them.
int paddingFromName(std::string_view s) {
  if (s == OSSL_PKEY_RSA_PAD_MODE_PKCSV15) return RSA_PKCS1_PADDING;
  if (s == OSSL_PKEY_RSA_PAD_MODE_PSS) return RSA_PKCS1_PSS_PADDING;
  if (s == OSSL_PKEY_RSA_PAD_MODE_NONE) return RSA_NO_PADDING;
  if (s == OSSL_PKEY_RSA_PAD_MODE_X931) return RSA_X931_PADDING;
  return -1;
}

// The salt length may come as an integer or as text. An integer is taken as it is, including the
// negative RSA_PSS_SALTLEN_* constants, and resolveSalt judges it when signing.
std::optional<int> saltFromParam(const OSSL_PARAM* p) {
  if (p->data_type != OSSL_PARAM_UTF8_STRING) {
    int v = 0;
    if (OSSL_PARAM_get_int(p, &v) != 1) return std::nullopt;
    return v;
  }
  std::string_view s(static_cast<const char*>(p->data));
  if (s == OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) return RSA_PSS_SALTLEN_DIGEST;
  if (s == OSSL_PKEY_RSA_PSS_SALT_LEN_MAX) return RSA_PSS_SALTLEN_MAX;
  if (s == OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO) return RSA_PSS_SALTLEN_AUTO;
  char* end = nullptr;
  long v = std::strtol(static_cast<const char*>(p->data), &end, 10);
  // The whole string must be a number from 0 to 1024: "32" gives 32, while "32x", text without
  // digits and "-5" are refused. The special lengths can thus be given in text only by their
  // names.
  if (end == p->data || *end || v < 0 || v > 1024) return std::nullopt;
  return static_cast<int>(v);
}

int setCtxParams(void* vc, const OSSL_PARAM params[]) {
  auto* c = static_cast<sigCtx*>(vc);
  // The message init functions pass null on purpose to get the resets alone.
  if (!params) return 1;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
  if (p) {
    if (p->data_type != OSSL_PARAM_UTF8_STRING || !setDigest(c, static_cast<const char*>(p->data))) return 0;
  }
  // The remaining parameters concern RSA padding, so an EC context ignores them.
  if (!c->rsa) return 1;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE))) {
    int pad = -1;
    if (p->data_type == OSSL_PARAM_UTF8_STRING)
      pad = paddingFromName(static_cast<const char*>(p->data));
    else if (OSSL_PARAM_get_int(p, &pad) != 1)
      pad = -1;
    // Also catches the -1 of an unknown name or an unreadable value. The old padding stays in
    // place on refusal.
    if (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_PSS_PADDING) {
      RaiseError("unsupported RSA signature padding for a delegating key");
      return 0;
    }
    // Refusing here lets a caller learn at setup, before any data is hashed, that PSS will not
    // work. The null checks are needed because parameters can be set before an init or on a key
    // that is only public.
    if (pad == RSA_PKCS1_PSS_PADDING && c->key && c->key->key && c->key->key->Pkcs1SignaturesOnly()) {
      RaiseError("the key makes no RSASSA-PSS signatures");
      return 0;
    }
    c->padding = pad;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN))) {
    std::optional<int> s = saltFromParam(p);
    if (!s) return 0;
    c->saltlen = *s;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST))) {
    if (p->data_type != OSSL_PARAM_UTF8_STRING) return 0;
    // Only the identifier is kept, so the fetched digest is released at once. Whether it equals
    // the signing hash is left to sign, since that hash may still be set later.
    c->mgf1 = hashOfName(static_cast<const char*>(p->data), nullptr);
    if (c->mgf1 == kHashNone) return 0;
  }
  return 1;
}

const OSSL_PARAM* rsaSettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_PROPERTIES, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

// Padding and PSS names are left out because setCtxParams returns before reading them for EC.
const OSSL_PARAM* ecSettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

// DER of an X509_ALGOR, freed here.
std::optional<std::string> algorDer(X509_ALGOR* a) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which is why it is freed after the copy. A null
  // X509_ALGOR is accepted and gives nothing, so callers need not check first.
  int n = a ? i2d_X509_ALGOR(a, &der) : -1;
  X509_ALGOR_free(a);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// RSASSA-PSS-params with the hash for both the digest and MGF1 and the salt length; SHA-1 and
// a 20-byte salt are the defaults and left out.
std::optional<std::string> pssAlgorithmId(const sigCtx* c, int salt) {
  RSA_PSS_PARAMS* pss = RSA_PSS_PARAMS_new();
  X509_ALGOR* mdAlg = X509_ALGOR_new();
  bool ok = pss && mdAlg;
  if (ok) X509_ALGOR_set_md(mdAlg, c->md);
  // For other hashes both fields are written: the hash itself, and MGF1 with that hash's own
  // AlgorithmIdentifier packed inside as its parameter.
  if (ok && c->hash != kHashSHA1) {
    ASN1_STRING* mgfParam = nullptr;
    pss->hashAlgorithm = X509_ALGOR_dup(mdAlg);
    pss->maskGenAlgorithm = X509_ALGOR_new();
    ok = pss->hashAlgorithm && pss->maskGenAlgorithm &&
         ASN1_item_pack(mdAlg, ASN1_ITEM_rptr(X509_ALGOR), &mgfParam) != nullptr &&
         X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, mgfParam) == 1;
    // X509_ALGOR_set0 takes over the string only when it succeeds, so it is freed here only on
    // failure. The same rule applies to packed below.
    if (!ok) ASN1_STRING_free(mgfParam);
  }
  if (ok && salt != 20) {
    pss->saltLength = ASN1_INTEGER_new();
    ok = pss->saltLength && ASN1_INTEGER_set(pss->saltLength, salt) == 1;
  }
  X509_ALGOR_free(mdAlg);
  ASN1_STRING* packed = nullptr;
  ok = ok && ASN1_item_pack(pss, ASN1_ITEM_rptr(RSA_PSS_PARAMS), &packed) != nullptr;
  // The packed string holds the finished DER, so the structure is no longer needed.
  RSA_PSS_PARAMS_free(pss);
  if (!ok) {
    ASN1_STRING_free(packed);
    return std::nullopt;
  }
  X509_ALGOR* a = X509_ALGOR_new();
  if (!a || X509_ALGOR_set0(a, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, packed) != 1) {
    ASN1_STRING_free(packed);
    X509_ALGOR_free(a);
    return std::nullopt;
  }
  return algorDer(a);
}

std::optional<std::string> algorithmId(const sigCtx* c) {
  if (!c->md) return std::nullopt;
  if (c->rsa && c->padding == RSA_PKCS1_PSS_PADDING) {
    // Resolved by the same function that sign uses, so the certificate states the salt length the
    // signature really has: 222 for a 2048-bit key with SHA-256 and AUTO.
    std::optional<int> salt = resolveSalt(c);
    if (!salt) return std::nullopt;
    // The encoding needs a real number, so -1 becomes the digest's size, 32 for SHA-256.
    return pssAlgorithmId(c, *salt < 0 ? static_cast<int>(c->mdSize) : *salt);
  }
  int sigNid = NID_undef;
  // Finds the combined identifier for hash and key type, such as sha256WithRSAEncryption or
  // ecdsa-with-SHA256. A pair that OpenSSL has no identifier for gives nothing.
  if (!OBJ_find_sigid_by_algs(&sigNid, EVP_MD_get_type(c->md), c->rsa ? NID_rsaEncryption : NID_X9_62_id_ecPublicKey))
    return std::nullopt;
  X509_ALGOR* a = X509_ALGOR_new();
  // RSA PKCS#1 identifiers carry an explicit NULL parameter, while ECDSA ones leave the parameter
  // out.
  if (!a || X509_ALGOR_set0(a, OBJ_nid2obj(sigNid), c->rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) != 1) {
    X509_ALGOR_free(a);
    return std::nullopt;
  }
  return algorDer(a);
}

int getCtxParams(void* vc, OSSL_PARAM params[]) {
  const auto* c = static_cast<const sigCtx*>(vc);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
  if (p) {
    // The identifier depends on digest, padding and salt, so these must be set before it is asked
    // for; a combination that cannot be described makes the call fail.
    std::optional<std::string> aid = algorithmId(c);
    if (!aid || !OSSL_PARAM_set_octet_string(p, aid->data(), aid->size())) return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) &&
      !OSSL_PARAM_set_utf8_string(p, c->md ? EVP_MD_get0_name(c->md) : ""))
    return 0;
  if (!c->rsa) return 1;
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE))) {
    const char* name = c->padding == RSA_PKCS1_PSS_PADDING ? OSSL_PKEY_RSA_PAD_MODE_PSS : OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
    // Answers in the type the caller provided, a name or OpenSSL's number.
    if (p->data_type == OSSL_PARAM_UTF8_STRING ? !OSSL_PARAM_set_utf8_string(p, name) : !OSSL_PARAM_set_int(p, c->padding))
      return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN))) {
    if (p->data_type == OSSL_PARAM_UTF8_STRING) {
      // The three special values come back as their names and any other length as decimal text,
      // the forms that saltFromParam reads.
      const char* name = c->saltlen == RSA_PSS_SALTLEN_DIGEST ? OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST
                         : c->saltlen == RSA_PSS_SALTLEN_MAX  ? OSSL_PKEY_RSA_PSS_SALT_LEN_MAX
                         : c->saltlen == RSA_PSS_SALTLEN_AUTO ? OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO
                                                              : nullptr;
      std::string number = std::to_string(c->saltlen);
      if (!OSSL_PARAM_set_utf8_string(p, name ? name : number.c_str())) return 0;
    } else if (!OSSL_PARAM_set_int(p, c->saltlen)) {
      return 0;
    }
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST))) {
    // With no MGF1 hash set, the signing hash is reported, as that is the one PSS uses.
    HashId h = c->mgf1 != kHashNone ? c->mgf1 : c->hash;
    if (!OSSL_PARAM_set_utf8_string(p, std::string(HashOpenSslName(h)).c_str())) return 0;
  }
  return 1;
}

const OSSL_PARAM* rsaGettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

const OSSL_PARAM* ecGettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

}  // namespace

// The update entry for verification is digestSignUpdate as well. Contexts come from rsaNewCtx,
// which sets the flag that the shared functions branch on.
const OSSL_DISPATCH kRsaSignatureFunctions[] = {
    Fn(OSSL_FUNC_SIGNATURE_NEWCTX, rsaNewCtx),
    Fn(OSSL_FUNC_SIGNATURE_FREECTX, freeCtx),
    Fn(OSSL_FUNC_SIGNATURE_DUPCTX, dupCtx),
    Fn(OSSL_FUNC_SIGNATURE_SIGN_INIT, signInit),
    Fn(OSSL_FUNC_SIGNATURE_SIGN, sign),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, digestSignInit),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, digestSignUpdate),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, digestSignFinal),
    Fn(OSSL_FUNC_SIGNATURE_VERIFY_INIT, verifyInit),
    Fn(OSSL_FUNC_SIGNATURE_VERIFY, verify),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, digestVerifyInit),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, digestSignUpdate),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, digestVerifyFinal),
    Fn(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, getCtxParams),
    Fn(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, rsaGettableCtxParams),
    Fn(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, setCtxParams),
    Fn(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, rsaSettableCtxParams),
    {0, nullptr},
};

// Differs from the RSA table only in how contexts are made and in the two parameter lists.
const OSSL_DISPATCH kEcSignatureFunctions[] = {
    Fn(OSSL_FUNC_SIGNATURE_NEWCTX, ecNewCtx),
    Fn(OSSL_FUNC_SIGNATURE_FREECTX, freeCtx),
    Fn(OSSL_FUNC_SIGNATURE_DUPCTX, dupCtx),
    Fn(OSSL_FUNC_SIGNATURE_SIGN_INIT, signInit),
    Fn(OSSL_FUNC_SIGNATURE_SIGN, sign),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, digestSignInit),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, digestSignUpdate),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, digestSignFinal),
    Fn(OSSL_FUNC_SIGNATURE_VERIFY_INIT, verifyInit),
    Fn(OSSL_FUNC_SIGNATURE_VERIFY, verify),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, digestVerifyInit),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, digestSignUpdate),
    Fn(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, digestVerifyFinal),
    Fn(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, getCtxParams),
    Fn(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, ecGettableCtxParams),
    Fn(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, setCtxParams),
    Fn(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, ecSettableCtxParams),
    {0, nullptr},
};

}  // namespace fg::keyserver::provider
