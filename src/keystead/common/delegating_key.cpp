// OpenSSL key objects whose private half lives elsewhere (a token, the daemon's remote-crypto
// routes). OpenSSL 3.0 treats an RSA or EC_KEY whose method table is not its own as a "foreign"
// key and keeps every operation on it on the legacy path, which ends in the method table: so
// the tables below are the one route by which OpenSSL (libssl's handshakes, CSR signing) reaches
// our PrivateKey. Those tables are deprecated API; this file alone is allowed to use them.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "keystead/common/key.h"

namespace fg::keystead {

namespace {

using KeyRef = std::shared_ptr<const PrivateKey>;

// The key rides in the RSA / EC_KEY's ex_data as a heap shared_ptr, released with the object.
void freeKeyRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<KeyRef*>(ptr); }

int rsaIndex() {
  static const int idx = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeyRef);
  return idx;
}
int ecIndex() {
  static const int idx = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeyRef);
  return idx;
}

const PrivateKey* keyOf(const RSA* rsa) {
  auto* ref = static_cast<KeyRef*>(RSA_get_ex_data(rsa, rsaIndex()));
  return ref ? ref->get() : nullptr;
}
const PrivateKey* keyOf(const EC_KEY* ec) {
  auto* ref = static_cast<KeyRef*>(EC_KEY_get_ex_data(ec, ecIndex()));
  return ref ? ref->get() : nullptr;
}

std::string_view view(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Copies an answer into OpenSSL's buffer (at most cap bytes) and cleanses our copy.
int give(std::string& out, unsigned char* to, std::size_t cap) {
  if (out.size() > cap) {
    OPENSSL_cleanse(out.data(), out.size());
    return -1;
  }
  std::memcpy(to, out.data(), out.size());
  int n = static_cast<int>(out.size());
  OPENSSL_cleanse(out.data(), out.size());
  return n;
}

// The hash whose DigestInfo the block is, and its digest; MD5+SHA1 for the bare 36 bytes of
// TLS 1.0/1.1. Nothing when the block is neither.
std::optional<std::pair<HashId, std::string>> parseDigestInfo(std::string_view block) {
  for (HashId h = kHashMD4; h <= kHashBLAKE2b_512; ++h) {
    std::size_t size = HashSize(h);
    if (h == kHashMD5SHA1 || size == 0 || block.size() <= size) continue;
    std::string_view digest = block.substr(block.size() - size);
    Result<std::string> info = DigestInfo(h, digest);
    if (info && *info == block) return std::pair{h, std::string(digest)};
  }
  if (block.size() == 36) return std::pair{kHashMD5SHA1, std::string(block)};
  return std::nullopt;
}

// EMSA-PKCS1-v1_5 (block type 1) of data for a modulus of k bytes.
std::optional<std::string> padType1(std::string_view data, std::size_t k) {
  if (data.size() + 11 > k) return std::nullopt;
  std::string em(k, '\xff');
  em[0] = 0;
  em[1] = 1;
  em[k - data.size() - 1] = 0;
  std::memcpy(em.data() + k - data.size(), data.data(), data.size());
  return em;
}

// Decrypts a TLS premaster secret (PKCS#1 v1.5, 48 bytes) into out. Whatever goes wrong, out
// holds 48 random bytes and the peer learns nothing from us: the check runs without branches on
// the decrypted bytes, and the handshake fails later at the Finished message.
void tlsPremaster(const PrivateKey& key, std::string_view ct, unsigned char out[48]) {
  unsigned char random[48];
  if (RAND_bytes(random, sizeof random) != 1) RAND_priv_bytes(random, sizeof random);
  std::memcpy(out, random, 48);
  if (key.HasRawRsa()) {
    Result<std::string> em = key.RawRsa(ct);
    if (!em) return;
    const std::size_t k = em->size();
    if (k < 11 + 48) {
      OPENSSL_cleanse(em->data(), em->size());
      return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(em->data());
    // good stays 0 while the block reads 00 02 PS(nonzero) 00 M(48).
    unsigned bad = p[0] | (p[1] ^ 2u) | p[k - 49];
    for (std::size_t i = 2; i < k - 49; ++i) bad |= static_cast<unsigned>(p[i] == 0);
    // All ones when good, zero otherwise.
    const unsigned isBad = ((bad | (0u - bad)) >> 31) & 1u;
    const auto mask = static_cast<unsigned char>(isBad - 1u);
    for (std::size_t i = 0; i < 48; ++i)
      out[i] = static_cast<unsigned char>((p[k - 48 + i] & mask) | (random[i] & ~mask));
    OPENSSL_cleanse(em->data(), em->size());
    return;
  }
  DecrypterOptions opts;
  opts.sessionKeyLen = 48;
  Result<std::string> pt = key.Decrypt(ct, opts);
  if (pt && pt->size() == 48) std::memcpy(out, pt->data(), 48);
  if (pt) OPENSSL_cleanse(pt->data(), pt->size());
}

// --- RSA -------------------------------------------------------------------------------------

int rsaSign(int type, const unsigned char* m, unsigned int mlen, unsigned char* sig, unsigned int* siglen,
            const RSA* rsa) {
  const PrivateKey* key = keyOf(rsa);
  HashId h = HashFromNid(type);
  if (!key || h == kHashNone) return 0;
  SignerOptions opts;
  opts.hash = h;
  Result<std::string> s = key->Sign(view(m, mlen), opts);
  if (!s) return 0;
  int n = give(*s, sig, static_cast<std::size_t>(RSA_size(rsa)));
  if (n < 0) return 0;
  *siglen = static_cast<unsigned>(n);
  return 1;
}

int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const PrivateKey* key = keyOf(rsa);
  if (!key || flen < 0) return -1;
  const auto k = static_cast<std::size_t>(RSA_size(rsa));
  std::string_view data = view(from, static_cast<std::size_t>(flen));
  Result<std::string> s = Fail("unsupported padding");
  if (padding == RSA_NO_PADDING) {
    if (!key->HasRawRsa() || data.size() != k) return -1;
    s = key->RawRsa(data);
  } else if (padding == RSA_PKCS1_PADDING) {
    if (key->HasRawRsa()) {
      std::optional<std::string> em = padType1(data, k);
      if (!em) return -1;
      s = key->RawRsa(*em);
    } else {
      // Without the raw operation the key signs digests: read the DigestInfo back.
      auto parsed = parseDigestInfo(data);
      if (!parsed) return -1;
      SignerOptions opts;
      opts.hash = parsed->first;
      s = key->Sign(parsed->second, opts);
    }
  } else {
    return -1;
  }
  if (!s) return -1;
  return give(*s, to, k);
}

int rsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const PrivateKey* key = keyOf(rsa);
  if (!key || flen < 0) return -1;
  const auto k = static_cast<std::size_t>(RSA_size(rsa));
  std::string_view ct = view(from, static_cast<std::size_t>(flen));
  Result<std::string> pt = Fail("unsupported padding");
  switch (padding) {
    // Reached by RSA_private_decrypt only: OpenSSL 3.0's legacy EVP route refuses this padding
    // when it is set, so libssl's RSA key exchange cannot use a delegating key.
    case RSA_PKCS1_WITH_TLS_PADDING: {
      unsigned char pms[48];
      tlsPremaster(*key, ct, pms);
      std::memcpy(to, pms, 48);
      OPENSSL_cleanse(pms, sizeof pms);
      return 48;
    }
    case RSA_NO_PADDING:
      if (!key->HasRawRsa()) return -1;
      pt = key->RawRsa(ct);
      break;
    case RSA_PKCS1_PADDING:
      pt = key->Decrypt(ct, DecrypterOptions{});
      break;
    case RSA_PKCS1_OAEP_PADDING: {
      // The legacy call's OAEP: SHA-1 for the digest and MGF1, no label.
      DecrypterOptions opts;
      opts.scheme = DecrypterOptions::Scheme::Oaep;
      opts.oaepHash = kHashSHA1;
      pt = key->Decrypt(ct, opts);
      break;
    }
    default:
      return -1;
  }
  if (!pt) return -1;
  return give(*pt, to, k);
}

const RSA_METHOD* rsaMethod() {
  static const RSA_METHOD* m = [] {
    RSA_METHOD* meth = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(meth, "fg keystead delegating RSA");
    RSA_meth_set_sign(meth, rsaSign);
    RSA_meth_set_priv_enc(meth, rsaPrivEnc);
    RSA_meth_set_priv_dec(meth, rsaPrivDec);
    return meth;
  }();
  return m;
}

// --- EC --------------------------------------------------------------------------------------

// The hash a digest of this length most likely came from; ECDSA signs the bytes whatever it is.
HashId hashForLength(int len) {
  switch (len) {
    case 20: return kHashSHA1;
    case 28: return kHashSHA224;
    case 32: return kHashSHA256;
    case 48: return kHashSHA384;
    case 64: return kHashSHA512;
    default: return kHashNone;
  }
}

Result<std::string> ecSignDer(const unsigned char* dgst, int dlen, const EC_KEY* ec) {
  const PrivateKey* key = keyOf(ec);
  if (!key || dlen < 0) return Fail("no key");
  SignerOptions opts;
  opts.hash = hashForLength(dlen);
  return key->Sign(view(dgst, static_cast<std::size_t>(dlen)), opts);
}

int ecSign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen, const BIGNUM*,
           const BIGNUM*, EC_KEY* ec) {
  Result<std::string> der = ecSignDer(dgst, dlen, ec);
  if (!der) return 0;
  int n = give(*der, sig, static_cast<std::size_t>(ECDSA_size(ec)));
  if (n < 0) return 0;
  *siglen = static_cast<unsigned>(n);
  return 1;
}

ECDSA_SIG* ecSignSig(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
  Result<std::string> der = ecSignDer(dgst, dlen, ec);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
}

// No nonce is made here: the key holder makes its own.
int ecSignSetup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) { return 1; }

const EC_KEY_METHOD* ecMethod() {
  static const EC_KEY_METHOD* m = [] {
    EC_KEY_METHOD* meth = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    EC_KEY_METHOD_set_sign(meth, ecSign, ecSignSetup, ecSignSig);
    return meth;
  }();
  return m;
}

int curveNid(std::string_view curve) {
  if (curve == "P-224") return NID_secp224r1;
  if (curve == "P-256") return NID_X9_62_prime256v1;
  if (curve == "P-384") return NID_secp384r1;
  if (curve == "P-521") return NID_secp521r1;
  return NID_undef;
}

BIGNUM* bn(std::string_view bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

Result<EVP_PKEY*> rsaPkey(const KeyRef& key) {
  const PublicKey& pub = key->Public();
  if (pub.n.empty() || pub.e == 0) return Fail("the RSA public key is incomplete");
  RSA* rsa = RSA_new();
  if (!rsa) return Fail("RSA_new failed");
  BIGNUM* n = bn(pub.n);
  BIGNUM* e = BN_new();
  if (!n || !e || !BN_set_word(e, pub.e) || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return Fail("cannot set the RSA public key");
  }
  if (RSA_set_method(rsa, rsaMethod()) != 1 || RSA_set_ex_data(rsa, rsaIndex(), new KeyRef(key)) != 1) {
    RSA_free(rsa);
    return Fail("cannot attach the key to the RSA object");
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (!pkey || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
    EVP_PKEY_free(pkey);
    RSA_free(rsa);
    return Fail("cannot make the RSA key object");
  }
  return pkey;
}

Result<EVP_PKEY*> ecPkey(const KeyRef& key) {
  const PublicKey& pub = key->Public();
  int nid = curveNid(pub.curve);
  if (nid == NID_undef) return Failf("unsupported curve {:?}", pub.curve);
  EC_KEY* ec = EC_KEY_new_by_curve_name(nid);
  if (!ec) return Fail("EC_KEY_new_by_curve_name failed");
  BIGNUM* x = bn(pub.x);
  BIGNUM* y = bn(pub.y);
  int ok = x && y && EC_KEY_set_public_key_affine_coordinates(ec, x, y) == 1;
  BN_free(x);
  BN_free(y);
  if (!ok) {
    EC_KEY_free(ec);
    return Fail("the EC public point is not on the curve");
  }
  if (EC_KEY_set_method(ec, ecMethod()) != 1 || EC_KEY_set_ex_data(ec, ecIndex(), new KeyRef(key)) != 1) {
    EC_KEY_free(ec);
    return Fail("cannot attach the key to the EC object");
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (!pkey || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return Fail("cannot make the EC key object");
  }
  return pkey;
}

}  // namespace

Result<void*> DelegatingEvpPkey(std::shared_ptr<const PrivateKey> key) {
  if (!key) return Fail("no key");
  Result<EVP_PKEY*> pkey = key->Type() == KeyType::Rsa ? rsaPkey(key) : ecPkey(key);
  if (!pkey) return Fail(Error::Wrap("delegating key object", pkey.error()));
  return static_cast<void*>(*pkey);
}

}  // namespace fg::keystead
