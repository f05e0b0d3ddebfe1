// Key management of the key provider: key objects made from a PrivateKey (through
// EVP_PKEY_fromdata with the key's address) or, for comparisons, imported from the public half
// of another provider's key; the public parameters libssl and X509_check_private_key ask for.
// The private half is never exported: there is none here to export.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <string_view>

#include "keyserver/key_provider_internal.h"

namespace fg::keyserver::provider {

namespace {

// Gives OpenSSL its view of RSA and EC keys through two dispatch tables that share most of their
// functions. A key object starts with only its type set, is filled by keyImport from a referenced
// PrivateKey or from plain public parameters, and then goes through complete, which derives sizes,
// strength and, for EC, the encoded point and group name. The queries, comparison and export read
// those derived fields, so an object that complete has not accepted counts as having no public
// half. DefaultProviderPublicKey takes the same public parameters the other way, into a key that
// the default provider can use.
constexpr int kKeypair = OSSL_KEYMGMT_SELECT_KEYPAIR;

// Maps only these four names; any other gives NID_undef, which complete turns into a failed
// import.
int curveNid(std::string_view curve) {
  if (curve == "P-224") return NID_secp224r1;
  if (curve == "P-256") return NID_X9_62_prime256v1;
  if (curve == "P-384") return NID_secp384r1;
  if (curve == "P-521") return NID_secp521r1;
  return NID_undef;
}

// The inverse of curveNid, and the two lists must stay in step: importEc stores the name returned
// here and complete maps it back. The empty string for any other curve makes importEc refuse it.
std::string curveName(int nid) {
  switch (nid) {
    case NID_secp224r1: return "P-224";
    case NID_X9_62_prime256v1: return "P-256";
    case NID_secp384r1: return "P-384";
    case NID_secp521r1: return "P-521";
    default: return "";
  }
}

// Size of a whole DER element: one tag byte, the length field and the content. Content under 128
// bytes needs one length byte, up to 255 two, and beyond that three, which reach to 65535. For
// example, 33 bytes of content take 35 in all.
std::size_t derLength(std::size_t content) {
  std::size_t lenBytes = content < 0x80 ? 1 : content < 0x100 ? 2 : 3;
  return 1 + lenBytes + content;
}

// Big-endian with no leading zero bytes, so the number zero gives an empty string and an EC
// coordinate can come out shorter than its field.
std::string bnBytes(const BIGNUM* b) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Restores the fixed width that bnBytes drops: 31 bytes padded to 32 gain one zero in front.
// Longer input is returned whole, never cut, so complete has to check the coordinate sizes itself.
std::string padLeft(std::string_view bytes, std::size_t size) {
  if (bytes.size() >= size) return std::string(bytes);
  return std::string(size - bytes.size(), '\0') + std::string(bytes);
}

// Derives what OpenSSL asks of the key from its public half; false when it is incomplete or
// (EC) the point is not on the curve.
bool complete(KeyObject& k) {
  if (k.pub.type == KeyType::Rsa) {
    // Leading zeros are skipped in this view alone, so that bits and maxSize measure the number
    // and not its encoding; k.pub.n keeps its bytes.
    std::string_view n = k.pub.n;
    while (!n.empty() && n.front() == '\0') n.remove_prefix(1);
    if (n.empty() || k.pub.e == 0) return false;
    // Finds the highest set bit of the first byte. A 256-byte modulus starting with 0xC0 leaves
    // top at 8 and gives 255 * 8 + 8 = 2048 bits; a 129-byte one starting with 0x01 gives 128 * 8
    // + 1 = 1025.
    int top = 8;
    while (top > 0 && !(static_cast<unsigned char>(n.front()) & (1u << (top - 1)))) --top;
    k.bits = static_cast<int>((n.size() - 1) * 8) + top;
    k.securityBits = BN_security_bits(k.bits, -1);
    // An RSA signature is as long as the modulus, so this is the exact size and not just a bound.
    k.maxSize = static_cast<int>(n.size());
    return true;
  }
  const int nid = curveNid(k.pub.curve);
  if (nid == NID_undef) return false;
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  if (!g) return false;
  // Field size rounded up to whole bytes: P-521 gives (521 + 7) / 8 = 66.
  const auto field = static_cast<std::size_t>((EC_GROUP_get_degree(g) + 7) / 8);
  const int orderBits = EC_GROUP_order_bits(g);
  // Uncompressed encoding: the byte 0x04, then X and Y at full field width, 65 bytes in all for
  // P-256. Without the padding a short X would shift where Y begins.
  k.point = "\x04" + padLeft(k.pub.x, field) + padLeft(k.pub.y, field);
  EC_POINT* pt = EC_POINT_new(g);
  // The size checks matter because padLeft lets overlong coordinates through; the decoding then
  // rejects a point that does not satisfy the curve equation.
  const bool onCurve = pt && k.pub.x.size() <= field && k.pub.y.size() <= field &&
                       EC_POINT_oct2point(g, pt, reinterpret_cast<const unsigned char*>(k.point.data()),
                                          k.point.size(), nullptr) == 1;
  EC_POINT_free(pt);
  EC_GROUP_free(g);
  if (!onCurve) return false;
  // OpenSSL's short name, such as prime256v1 for P-256, is what goes out as the group name;
  // k.pub.curve keeps the NIST form.
  k.group = OBJ_nid2sn(nid);
  k.bits = orderBits;
  // As OpenSSL rates curves by the size of their order.
  k.securityBits = orderBits >= 512 ? 256 : orderBits >= 384 ? 192 : orderBits >= 256 ? 128 : orderBits >= 224 ? 112 : 80;
  // DER SEQUENCE of two INTEGERs of up to the order's size plus a sign byte.
  const std::size_t integer = derLength(static_cast<std::size_t>((orderBits + 7) / 8) + 1);
  // The longest DER signature on the curve. For P-256 each INTEGER has 33 bytes of content and
  // takes 35, so the SEQUENCE holds 70 and takes 72; for P-521 it is 67, 69, 138 and, with a
  // longer length field, 141.
  k.maxSize = static_cast<int>(derLength(2 * integer));
  return true;
}

// The public half from another provider's parameters.
bool importRsa(KeyObject& k, const OSSL_PARAM params[]) {
  BIGNUM *n = nullptr, *e = nullptr;
  const OSSL_PARAM* pn = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
  const OSSL_PARAM* pe = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
  // Both numbers start as null, so OpenSSL allocates them. An exponent over 8 bytes is refused
  // because the loop below packs it into an integer.
  bool ok = pn && pe && OSSL_PARAM_get_BN(pn, &n) == 1 && OSSL_PARAM_get_BN(pe, &e) == 1 && BN_num_bytes(e) <= 8;
  if (ok) {
    k.pub.n = bnBytes(n);
    k.pub.e = 0;
    // Folds the big-endian bytes together: 01 00 01 goes through 1 and 256 to 65537.
    for (unsigned char c : bnBytes(e)) k.pub.e = (k.pub.e << 8) | c;
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

// Reads the curve first and the point only when the selection includes the public key, so an
// import of bare domain parameters succeeds with just the curve name set.
bool importEc(KeyObject& k, int selection, const OSSL_PARAM params[]) {
  char name[64] = {};
  char* np = name;
  const OSSL_PARAM* pg = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  // np points at the local buffer, so the name is copied there, and one that does not fit fails
  // the import.
  if (!pg || OSSL_PARAM_get_utf8_string(pg, &np, sizeof name) != 1) return false;
  // Other providers may name the curve in OpenSSL's way (prime256v1) or in NIST's (P-256). The
  // object lookup knows the first and the NIST lookup the second; curveName then brings both to
  // one spelling, which keyMatch relies on.
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  k.pub.curve = curveName(nid);
  if (k.pub.curve.empty()) return false;
  if (!(selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY)) return true;
  const OSSL_PARAM* pp = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  // Points into the caller's parameters and is not freed here.
  const void* enc = nullptr;
  std::size_t encLen = 0;
  if (!pp || OSSL_PARAM_get_octet_string_ptr(pp, &enc, &encLen) != 1) return false;
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  EC_POINT* pt = g ? EC_POINT_new(g) : nullptr;
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  // Decoding to affine coordinates accepts a compressed point as well as an uncompressed one.
  // Since complete encodes the coordinates anew, the same key compares equal whichever form it
  // arrived in.
  const bool ok = pt && x && y &&
                  EC_POINT_oct2point(g, pt, static_cast<const unsigned char*>(enc), encLen, nullptr) == 1 &&
                  EC_POINT_get_affine_coordinates(g, pt, x, y, nullptr) == 1;
  if (ok) {
    k.pub.x = bnBytes(x);
    k.pub.y = bnBytes(y);
  }
  BN_free(x);
  BN_free(y);
  EC_POINT_free(pt);
  EC_GROUP_free(g);
  return ok;
}

// The type set here is what keyImport later checks a referenced key against and what chooses its
// RSA or EC branch.
void* rsaNew(void*) {
  auto* k = new KeyObject;
  k->pub.type = KeyType::Rsa;
  return k;
}

void* ecNew(void*) {
  auto* k = new KeyObject;
  k->pub.type = KeyType::Ec;
  return k;
}

void keyFree(void* kd) { delete static_cast<KeyObject*>(kd); }

// Copies the whole object whatever the selection says, so a duplicate can sign if its source can.
void* keyDup(const void* kd, int) { return new KeyObject(*static_cast<const KeyObject*>(kd)); }

// Each part named in the selection must be present; a selection that names none of them gets 1.
int keyHas(const void* kd, int selection) {
  const auto* k = static_cast<const KeyObject*>(kd);
  if (!k) return 0;
  // complete sets bits only once it has accepted the key, so an EC object that holds just a curve
  // has no public key yet.
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && k->bits == 0) return 0;
  // The private half is the key's: present wherever the key is.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !k->key) return 0;
  // RSA has no domain parameters, so the question passes for an RSA object.
  if ((selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) && k->pub.type == KeyType::Ec && k->pub.curve.empty())
    return 0;
  return 1;
}

// Compares public halves even when the selection names the private one. That lets a certificate's
// public key, imported from another provider, be matched with a key that signs here.
int keyMatch(const void* kd1, const void* kd2, int selection) {
  const auto* a = static_cast<const KeyObject*>(kd1);
  const auto* b = static_cast<const KeyObject*>(kd2);
  if (a->pub.type != b->pub.type) return 0;
  if (a->pub.type == KeyType::Ec && a->pub.curve != b->pub.curve) return 0;
  if (!(selection & kKeypair)) return 1;
  // Requiring a derived size, or for EC a non-empty point, keeps two objects without a key from
  // matching each other.
  if (a->pub.type == KeyType::Rsa) return a->maxSize > 0 && a->pub.e == b->pub.e && a->pub.n == b->pub.n;
  return !a->point.empty() && a->point == b->point;
}

int keyImport(void* kd, int selection, const OSSL_PARAM params[]) {
  auto* k = static_cast<KeyObject*>(kd);
  // The key reference takes precedence over ordinary parameters, and the selection plays no part
  // in it.
  if (const OSSL_PARAM* ref = OSSL_PARAM_locate_const(params, kKeyRefParam)) {
    const void* p = nullptr;
    std::size_t n = 0;
    // The octet string holds the bytes of a pointer to a shared_ptr, not key material, hence the
    // exact size check. That shared_ptr must stay alive in this process until the import returns.
    if (OSSL_PARAM_get_octet_string_ptr(ref, &p, &n) != 1 || n != sizeof(void*)) return 0;
    const std::shared_ptr<const PrivateKey>* key = nullptr;
    // Copied bytewise because parameter data need not be aligned for a pointer.
    std::memcpy(&key, p, sizeof key);
    if (!key || !*key || (*key)->Type() != k->pub.type) return 0;
    // Copying the shared_ptr makes the object a co-owner, so the caller may drop its own
    // afterwards.
    k->key = *key;
    k->pub = k->key->Public();
    return complete(*k) ? 1 : 0;
  }
  if (k->pub.type == KeyType::Rsa) {
    if (!(selection & kKeypair)) return 1;
    return importRsa(*k, params) && complete(*k) ? 1 : 0;
  }
  if (!(selection & (kKeypair | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS))) return 1;
  if (!importEc(*k, selection, params)) return 0;
  // Bare domain parameters skip complete, which would fail for want of a point.
  return (selection & kKeypair) ? (complete(*k) ? 1 : 0) : 1;
}

// Also serves as the list of export types in the RSA table, since publicParams produces the same
// names.
const OSSL_PARAM* rsaImportTypes(int) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

const OSSL_PARAM* ecImportTypes(int) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

// The public parts that the selection asks for, as OpenSSL's own key managements take them.
OSSL_PARAM* publicParams(const KeyObject& k, int selection) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool ok = bld != nullptr;
  if (ok && k.pub.type == KeyType::Rsa && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY)) {
    n = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.pub.n.data()), static_cast<int>(k.pub.n.size()), nullptr);
    e = BN_new();
    ok = n && e && BN_set_word(e, k.pub.e) == 1 && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1;
  }
  if (ok && k.pub.type == KeyType::Ec) {
    // The group goes along with a public key even if only the key was asked for, because a point
    // cannot be read without its curve.
    if (selection & (OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS | OSSL_KEYMGMT_SELECT_PUBLIC_KEY))
      ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, k.group.c_str(), 0) == 1;
    if (ok && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY))
      ok = OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size()) == 1;
  }
  // Until this call the builder only refers to the numbers and strings pushed into it, so n and e
  // must not be freed any earlier. The resulting array holds its own copies.
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return params;
}

// Public parts only; a request that includes the private half is refused, so OpenSSL never
// takes a public copy in another provider for a private operation.
int keyExport(void* kd, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) return 0;
  OSSL_PARAM* params = publicParams(*static_cast<const KeyObject*>(kd), selection);
  // The parameters live only for the duration of the callback, whose result becomes that of the
  // export.
  int rc = params ? cb(params, cbarg) : 0;
  OSSL_PARAM_free(params);
  return rc;
}

// Goes through a BIGNUM because OSSL_PARAM integers are in native byte order, while the stored
// bytes are big-endian.
int setBn(OSSL_PARAM* p, std::string_view bytes) {
  BIGNUM* b = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  int ok = b && OSSL_PARAM_set_BN(p, b);
  BN_free(b);
  return ok;
}

// Fills in just the parameters the caller asks for and stops with 0 at the first that cannot be
// written, for instance because its buffer is too small.
int keyGetParams(void* kd, OSSL_PARAM params[]) {
  const auto* k = static_cast<const KeyObject*>(kd);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, k->bits)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, k->securityBits)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) && !OSSL_PARAM_set_int(p, k->maxSize)) return 0;
  // The same for each key type and size, and the same hash that digestSignInit falls back to when
  // none is named.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) && !OSSL_PARAM_set_utf8_string(p, "SHA256"))
    return 0;
  if (k->pub.type == KeyType::Rsa) {
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_N)) && !setBn(p, k->pub.n)) return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_E))) {
      BIGNUM* e = BN_new();
      int ok = e && BN_set_word(e, k->pub.e) && OSSL_PARAM_set_BN(p, e);
      BN_free(e);
      if (!ok) return 0;
    }
    return 1;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) && !OSSL_PARAM_set_utf8_string(p, k->group.c_str()))
    return 0;
  // Both names give the same uncompressed point.
  for (const char* name : {OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY})
    if ((p = OSSL_PARAM_locate(params, name)) && !OSSL_PARAM_set_octet_string(p, k->point.data(), k->point.size()))
      return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_PUB_X)) && !setBn(p, k->pub.x)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_PUB_Y)) && !setBn(p, k->pub.y)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT)) &&
      !OSSL_PARAM_set_utf8_string(p, OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED))
    return 0;
  // The four curves of curveNid are all over prime fields.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_FIELD_TYPE)) && !OSSL_PARAM_set_utf8_string(p, SN_X9_62_prime_field))
    return 0;
  return 1;
}

// Must stay in step with the RSA side of keyGetParams, as callers use this list to learn what they
// can ask for.
const OSSL_PARAM* rsaGettableParams(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

const OSSL_PARAM* ecGettableParams(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_X, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_Y, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_FIELD_TYPE, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

// Leads from a key to the names of this provider's signature and cipher implementations. After
// null, OpenSSL looks for an implementation under the key type's own name.
const char* rsaOperationName(int op) {
  if (op == OSSL_OP_SIGNATURE) return kRsaSignatureName;
  if (op == OSSL_OP_ASYM_CIPHER) return kRsaCipherName;
  return nullptr;
}

const char* ecOperationName(int op) { return op == OSSL_OP_SIGNATURE ? kEcSignatureName : nullptr; }

}  // namespace

// Returns a new key that the caller must free, or null on failure. The property query keeps
// OpenSSL from choosing this provider's own key management for the copy, which would bring
// verification back here.
EVP_PKEY* DefaultProviderPublicKey(const KeyObject& k) {
  OSSL_PARAM* params = publicParams(k, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  EVP_PKEY_CTX* ctx =
      params ? EVP_PKEY_CTX_new_from_name(nullptr, k.pub.type == KeyType::Rsa ? "RSA" : "EC", "provider=default") : nullptr;
  EVP_PKEY* pkey = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    pkey = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey;
}

// With no entries for generating or loading, key objects come only from NEW followed by IMPORT, or
// from DUP. The zero entry ends the table.
const OSSL_DISPATCH kRsaKeymgmtFunctions[] = {
    Fn(OSSL_FUNC_KEYMGMT_NEW, rsaNew),
    Fn(OSSL_FUNC_KEYMGMT_FREE, keyFree),
    Fn(OSSL_FUNC_KEYMGMT_DUP, keyDup),
    Fn(OSSL_FUNC_KEYMGMT_HAS, keyHas),
    Fn(OSSL_FUNC_KEYMGMT_MATCH, keyMatch),
    Fn(OSSL_FUNC_KEYMGMT_IMPORT, keyImport),
    Fn(OSSL_FUNC_KEYMGMT_EXPORT, keyExport),
    Fn(OSSL_FUNC_KEYMGMT_GET_PARAMS, keyGetParams),
    Fn(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, rsaImportTypes),
    Fn(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, rsaImportTypes),
    Fn(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, rsaGettableParams),
    Fn(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, rsaOperationName),
    {0, nullptr},
};

const OSSL_DISPATCH kEcKeymgmtFunctions[] = {
    Fn(OSSL_FUNC_KEYMGMT_NEW, ecNew),
    Fn(OSSL_FUNC_KEYMGMT_FREE, keyFree),
    Fn(OSSL_FUNC_KEYMGMT_DUP, keyDup),
    Fn(OSSL_FUNC_KEYMGMT_HAS, keyHas),
    Fn(OSSL_FUNC_KEYMGMT_MATCH, keyMatch),
    Fn(OSSL_FUNC_KEYMGMT_IMPORT, keyImport),
    Fn(OSSL_FUNC_KEYMGMT_EXPORT, keyExport),
    Fn(OSSL_FUNC_KEYMGMT_GET_PARAMS, keyGetParams),
    Fn(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, ecImportTypes),
    Fn(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, ecImportTypes),
    Fn(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, ecGettableParams),
    Fn(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ecOperationName),
    {0, nullptr},
};

}  // namespace fg::keyserver::provider
