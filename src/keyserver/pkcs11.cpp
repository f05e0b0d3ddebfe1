/*
 * Loads a PKCS#11 provider library, opens the token with a given label and offers its private keys
 * as PrivateKey objects whose operations run on the token. Configure builds a contextImpl, which
 * holds the library, the login and a pool of sessions; FindKeyPair looks up a key handle, gathers
 * the public half and returns a tokenKey. Each operation of a tokenKey borrows a session from the
 * pool through a sessionLease, which hands it back when it is destroyed. Keys share ownership of
 * the context, so the library stays loaded while a key exists.
 */
#include "keyserver/pkcs11.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "keyserver/errors.h"

namespace fg::keyserver {

namespace {

std::string rvName(CK_RV rv) {
  switch (rv) {
// The # operator takes the argument as written, before macro expansion, so the text is the
// constant's name and not its number. Codes that are not listed come out in hex, for example "CKR
// 0x80000001".
#define FG_RV(n) \
  case n: return #n;
    FG_RV(CKR_OK)
    FG_RV(CKR_GENERAL_ERROR)
    FG_RV(CKR_ARGUMENTS_BAD)
    FG_RV(CKR_ATTRIBUTE_TYPE_INVALID)
    FG_RV(CKR_DATA_INVALID)
    FG_RV(CKR_DATA_LEN_RANGE)
    FG_RV(CKR_DEVICE_ERROR)
    FG_RV(CKR_ENCRYPTED_DATA_INVALID)
    FG_RV(CKR_ENCRYPTED_DATA_LEN_RANGE)
    FG_RV(CKR_FUNCTION_FAILED)
    FG_RV(CKR_FUNCTION_NOT_SUPPORTED)
    FG_RV(CKR_KEY_HANDLE_INVALID)
    FG_RV(CKR_KEY_TYPE_INCONSISTENT)
    FG_RV(CKR_KEY_FUNCTION_NOT_PERMITTED)
    FG_RV(CKR_MECHANISM_INVALID)
    FG_RV(CKR_MECHANISM_PARAM_INVALID)
    FG_RV(CKR_OBJECT_HANDLE_INVALID)
    FG_RV(CKR_OPERATION_ACTIVE)
    FG_RV(CKR_PIN_INCORRECT)
    FG_RV(CKR_PIN_INVALID)
    FG_RV(CKR_PIN_LEN_RANGE)
    FG_RV(CKR_PIN_EXPIRED)
    FG_RV(CKR_PIN_LOCKED)
    FG_RV(CKR_SESSION_CLOSED)
    FG_RV(CKR_SESSION_COUNT)
    FG_RV(CKR_SESSION_HANDLE_INVALID)
    FG_RV(CKR_SLOT_ID_INVALID)
    FG_RV(CKR_TOKEN_NOT_PRESENT)
    FG_RV(CKR_TOKEN_NOT_RECOGNIZED)
    FG_RV(CKR_USER_NOT_LOGGED_IN)
    FG_RV(CKR_USER_PIN_NOT_INITIALIZED)
    FG_RV(CKR_USER_TYPE_INVALID)
    FG_RV(CKR_BUFFER_TOO_SMALL)
    FG_RV(CKR_CRYPTOKI_NOT_INITIALIZED)
    FG_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED)
    FG_RV(CKR_CANT_LOCK)
    FG_RV(CKR_HOST_MEMORY)
#undef FG_RV
    default: return fmt::format("CKR 0x{:x}", rv);
  }
}

Error rvError(std::string_view call, CK_RV rv) { return Error(fmt::format("{}: {}", call, rvName(rv))); }

// Token labels are fixed-size fields padded with blanks and without a terminator, so the length
// must be passed in. "keys" followed by 28 blanks becomes "keys"; trailing zero bytes are dropped
// as well.
std::string trimLabel(const unsigned char* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Drops leading zero bytes but leaves the last byte in place, so a value of all zeros becomes one
// zero byte and not an empty string. An empty input stays empty.
std::string stripZeros(std::string s) {
  std::size_t i = 0;
  while (i + 1 < s.size() && s[i] == '\0') ++i;
  return s.substr(i);
}

// A DER length at p (after the tag); the content's start and size, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> derLength(std::string_view der, std::size_t at) {
  if (at >= der.size()) return std::nullopt;
  auto b = static_cast<unsigned char>(der[at]);
  // The short form: a byte below 0x80 is the length itself.
  if (b < 0x80) return std::pair{at + 1, std::size_t{b}};
  std::size_t n = b & 0x7f, len = 0;
  // In the long form the low seven bits count the length bytes that follow. Zero of them would be
  // the indefinite form, and more than three is refused. For 81 85 at offset 1, n is 1, the length
  // is 0x85 = 133 and the content starts at 3.
  if (n == 0 || n > 3 || at + 1 + n > der.size()) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[at + 1 + i]);
  return std::pair{at + 1 + n, len};
}

// Writes the shortest DER form: 65 is 41, 136 is 81 88 and 300 is 82 01 2c. Two length bytes are
// the most it writes, so len must stay below 65536; the signatures built here are far shorter.
void appendDerLength(std::string& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
  } else if (len < 0x100) {
    out.push_back('\x81');
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back('\x82');
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  }
}

// ECDSA r||s (each half the size) as DER SEQUENCE { INTEGER r, INTEGER s }.
std::string ecdsaDer(std::string_view raw) {
  auto integer = [](std::string_view v) {
    std::string n = stripZeros(std::string(v));
    // DER integers are signed, so a leading byte with its top bit set needs a zero in front to
    // stay positive. The value 00 80 is stripped to 80, padded to 00 80 and encoded as 02 02 00
    // 80. Reading n[0] relies on a non-empty half, which Sign ensures by refusing an empty
    // signature.
    if (static_cast<unsigned char>(n[0]) & 0x80) n.insert(n.begin(), '\0');
    std::string out("\x02", 1);
    appendDerLength(out, n.size());
    return out + n;
  };
  std::string body = integer(raw.substr(0, raw.size() / 2)) + integer(raw.substr(raw.size() / 2));
  std::string out("\x30", 1);
  appendDerLength(out, body.size());
  return out + body;
}

struct curveInfo {
  std::string_view name;
  std::string_view oid;  // DER, tag and length included
  // Bytes in one coordinate, rounded up to whole bytes: 521 bits need 66. An uncompressed point is
  // 1 + 2 * size bytes long.
  std::size_t size;
};
using namespace std::string_view_literals;
// The sv suffix matters: some of these encodings contain a zero byte, at which a conversion from a
// plain C string would stop.
constexpr std::array<curveInfo, 4> kCurves{{
    {"P-224", "\x06\x05\x2b\x81\x04\x00\x21"sv, 28},
    {"P-256", "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv, 32},
    {"P-384", "\x06\x05\x2b\x81\x04\x00\x22"sv, 48},
    {"P-521", "\x06\x05\x2b\x81\x04\x00\x23"sv, 66},
}};

// The PKCS#11 hash mechanism and MGF1 of a hash.
std::optional<std::pair<CK_MECHANISM_TYPE, CK_RSA_PKCS_MGF_TYPE>> hashMech(HashId h) {
  switch (h) {
    case kHashSHA1: return std::pair{CKM_SHA_1, CKG_MGF1_SHA1};
    case kHashSHA224: return std::pair{CKM_SHA224, CKG_MGF1_SHA224};
    case kHashSHA256: return std::pair{CKM_SHA256, CKG_MGF1_SHA256};
    case kHashSHA384: return std::pair{CKM_SHA384, CKG_MGF1_SHA384};
    case kHashSHA512: return std::pair{CKM_SHA512, CKG_MGF1_SHA512};
    // The callers turn this into an error before the token is asked.
    default: return std::nullopt;
  }
}

class contextImpl;

// A session borrowed from the pool for one operation, given back when it goes.
class sessionLease {
 public:
  // Holds a plain pointer, so the context must outlive the lease. A tokenKey ensures this through
  // its shared pointer.
  sessionLease(const contextImpl* c, CK_SESSION_HANDLE h) : c_(c), h_(h) {}
  ~sessionLease();
  // A copy would give the same handle back twice, and two operations could then share one session.
  sessionLease(const sessionLease&) = delete;
  sessionLease& operator=(const sessionLease&) = delete;
  CK_SESSION_HANDLE get() const { return h_; }
  // The session is broken (closed under us): do not pool it again.
  void drop() { broken_ = true; }

 private:
  const contextImpl* c_;
  CK_SESSION_HANDLE h_;
  bool broken_ = false;
};

class contextImpl final : public Context, public std::enable_shared_from_this<contextImpl> {
 public:
  ~contextImpl() override {
    // Sessions are closed first, then the library is finalized and last unloaded, since the
    // function list points into it. C_Finalize acts on the whole process, so it is called only
    // when this context did the initializing. A half-finished open() is cleaned up here too.
    if (fl_) {
      for (CK_SESSION_HANDLE h : pool_) fl_->C_CloseSession(h);
      if (ownsInit_) fl_->C_Finalize(nullptr);
    }
    if (lib_) dlclose(lib_);
  }

  Status open(const Settings& s) {
    lib_ = dlopen(s.P11Provider.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return Failf("load PKCS#11 provider {}: {}", s.P11Provider, dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    if (!getList) return Failf("PKCS#11 provider {} has no C_GetFunctionList", s.P11Provider);
    if (CK_RV rv = getList(&fl_); rv != CKR_OK) return Fail(rvError("C_GetFunctionList", rv));
    CK_C_INITIALIZE_ARGS args{};
    // Tells the provider that several threads may call it and that it may use the system's own
    // locks. tokenKey operations rely on this, as they run in parallel on different sessions.
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = fl_->C_Initialize(&args);
    if (rv == CKR_OK) {
      ownsInit_ = true;
    } else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      // With the list cleared, the destructor makes no calls into a provider that did not
      // initialize and just unloads it.
      fl_ = nullptr;
      return Fail(rvError("C_Initialize", rv));
    }

    CK_ULONG n = 0;
    // The first call only asks for the number of slots, the second fills the list. CK_TRUE limits
    // both to slots that hold a token.
    if (rv = fl_->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK) return Fail(rvError("C_GetSlotList", rv));
    std::vector<CK_SLOT_ID> slots(n);
    if (rv = fl_->C_GetSlotList(CK_TRUE, slots.data(), &n); rv != CKR_OK) return Fail(rvError("C_GetSlotList", rv));
    // The second call may report fewer slots than the first, if a token was removed in between.
    slots.resize(n);
    bool found = false;
    CK_TOKEN_INFO info{};
    for (CK_SLOT_ID id : slots) {
      // A slot that cannot be read is passed over, so one faulty token does not hide the others.
      // After a match, info still describes the chosen token and its flags decide about the login
      // below.
      if (fl_->C_GetTokenInfo(id, &info) != CKR_OK) continue;
      if (trimLabel(info.label, sizeof info.label) == s.SlotLabel) {
        slot_ = id;
        found = true;
        break;
      }
    }
    if (!found) return Fail(KsError(kErrInvalidConfiguration, fmt::format("no PKCS#11 token labelled {:?}", s.SlotLabel)));

    Result<CK_SESSION_HANDLE> first = openSession();
    if (!first) return Fail(first.error());
    // Pooled before the login, so the destructor also closes it when the login fails. Login state
    // belongs to the application and not to one session: sessions opened later share it, and it
    // ends when the last session is closed.
    pool_.push_back(*first);
    if (info.flags & CKF_LOGIN_REQUIRED) {
      // C_Login takes a pointer to non-const, hence a copy of the PIN, which is wiped right after
      // the call whatever the result.
      std::string pin = s.SlotPin;
      rv = fl_->C_Login(*first, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
      OPENSSL_cleanse(pin.data(), pin.size());
      // Another user of the same library in this process may have logged in already, which serves
      // just as well.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return Fail(rvError("C_Login", rv));
    }
    return Ok();
  }

  Result<std::shared_ptr<const PrivateKey>> FindKeyPair(std::optional<std::string> id,
                                                        std::optional<std::string> label) const override;

  Result<CK_SESSION_HANDLE> openSession() const {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    CK_RV rv = fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv != CKR_OK) return Fail(rvError("C_OpenSession", rv));
    return h;
  }

  Result<std::unique_ptr<sessionLease>> borrow() const {
    {
      // The lock covers only the pool. It is released before openSession, so a slow token does not
      // hold up threads returning sessions. The pool has no upper limit: it grows to the largest
      // number of sessions in use at once.
      std::lock_guard lock(mu_);
      if (!pool_.empty()) {
        CK_SESSION_HANDLE h = pool_.back();
        pool_.pop_back();
        return std::make_unique<sessionLease>(this, h);
      }
    }
    Result<CK_SESSION_HANDLE> h = openSession();
    if (!h) return Fail(h.error());
    return std::make_unique<sessionLease>(this, *h);
  }

  void giveBack(CK_SESSION_HANDLE h, bool broken) const {
    // A broken session is closed instead of pooled, otherwise the next borrower would fail on it
    // as well.
    if (broken) {
      fl_->C_CloseSession(h);
      return;
    }
    std::lock_guard lock(mu_);
    pool_.push_back(h);
  }

  // An attribute's value; nothing when the object does not have it.
  std::optional<std::string> attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) const {
    // With a null buffer the call only reports the value's length; the second call below fetches
    // the bytes into a buffer of that size.
    CK_ATTRIBUTE a{t, nullptr, 0};
    if (fl_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return std::nullopt;
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    if (fl_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return std::nullopt;
    v.resize(a.ulValueLen);
    return v;
  }

  Result<std::vector<CK_OBJECT_HANDLE>> find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE t,
                                             const std::string& value) const {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {t, const_cast<char*>(value.data()), value.size()}};
    if (CK_RV rv = fl_->C_FindObjectsInit(s, tmpl, 2); rv != CKR_OK) return Fail(rvError("C_FindObjectsInit", rv));
    // Room for two handles is enough, since callers need to know only whether there is none, one
    // or more than one.
    std::vector<CK_OBJECT_HANDLE> out(2);
    CK_ULONG n = 0;
    CK_RV rv = fl_->C_FindObjects(s, out.data(), out.size(), &n);
    // Ends the search before the result is checked. A search left open would make the next
    // C_FindObjectsInit on this pooled session fail.
    fl_->C_FindObjectsFinal(s);
    if (rv != CKR_OK) return Fail(rvError("C_FindObjects", rv));
    out.resize(n);
    return out;
  }

  CK_FUNCTION_LIST_PTR fl() const { return fl_; }

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  bool ownsInit_ = false;
  CK_SLOT_ID slot_ = 0;
  mutable std::mutex mu_;
  // The idle sessions, guarded by mu_. Both are mutable because const operations borrow and return
  // sessions.
  mutable std::vector<CK_SESSION_HANDLE> pool_;
};

sessionLease::~sessionLease() { c_->giveBack(h_, broken_); }

// A key that stays on the token: it holds an object handle and a copy of the public half, and each
// operation is sent to the provider.
class tokenKey final : public PrivateKey {
 public:
  tokenKey(std::shared_ptr<const contextImpl> c, CK_OBJECT_HANDLE h, PublicKey pub)
      : c_(std::move(c)), h_(h), pub_(std::move(pub)) {}

  KeyType Type() const override { return pub_.type; }
  const PublicKey& Public() const override { return pub_; }
  bool CanDecrypt() const override { return pub_.type == KeyType::Rsa; }
  bool HasRawRsa() const override { return pub_.type == KeyType::Rsa; }
  Result<void*> EvpPkey() const override { return DelegatingEvpPkey(shared_from_this()); }

  Result<std::string> Sign(std::string_view digest, const SignerOptions& o) const override {
    if (pub_.type == KeyType::Ec) {
      // CKM_ECDSA signs the digest as given and returns r and s side by side, so the result is
      // converted to DER below.
      CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
      Result<std::string> raw = run(m, digest, true);
      if (!raw) return raw;
      // r and s have equal length, so an empty or odd-sized result cannot be split into halves.
      if (raw->empty() || raw->size() % 2) return Fail("C_Sign: malformed ECDSA signature");
      return ecdsaDer(*raw);
    }
    if (o.pss) {
      auto hm = hashMech(o.hash);
      // The token is told which hash was used, so the digest must have exactly that hash's size.
      if (!hm || digest.size() != HashSize(o.hash)) return Failf("PSS with hash function {} is not supported", o.hash);
      // A negative salt length stands for a salt as long as the digest, for example 32 bytes with
      // SHA-256.
      CK_RSA_PKCS_PSS_PARAMS p{hm->first, hm->second,
                               o.pssSaltLength < 0 ? digest.size() : static_cast<CK_ULONG>(o.pssSaltLength)};
      CK_MECHANISM m{CKM_RSA_PKCS_PSS, &p, sizeof p};
      return run(m, digest, true);
    }
    // CKM_RSA_PKCS adds only the padding, so the digest has to be wrapped with its hash identifier
    // beforehand.
    Result<std::string> info = DigestInfo(o.hash, digest);
    if (!info) return info;
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    return run(m, *info, true);
  }

  Result<std::string> Decrypt(std::string_view ct, const DecrypterOptions& o) const override {
    if (pub_.type != KeyType::Rsa) return Fail("EC keys do not decrypt");
    if (o.scheme == DecrypterOptions::Scheme::Pkcs1v15) {
      if (o.sessionKeyLen > 0) return Fail("session-key decryption is not offered by PKCS#11 keys");
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      return run(m, ct, false);
    }
    auto hm = hashMech(o.oaepHash);
    if (!hm) return Failf("OAEP with hash function {} is not supported", o.oaepHash);
    std::string label = o.oaepLabel.value_or("");
    // The parameters point into the local label, which therefore has to live until run() returns.
    // The same hash serves for OAEP itself and for MGF1.
    CK_RSA_PKCS_OAEP_PARAMS p{hm->first, hm->second, CKZ_DATA_SPECIFIED, label.empty() ? nullptr : label.data(),
                              label.size()};
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &p, sizeof p};
    return run(m, ct, false);
  }

  Result<std::string> RawRsa(std::string_view block) const override {
    if (pub_.type != KeyType::Rsa) return Fail("raw RSA on an EC key");
    // The plain RSA private-key operation without padding, reached through C_Decrypt. A 255-byte
    // result for a 256-byte modulus gets one zero byte in front.
    CK_MECHANISM m{CKM_RSA_X_509, nullptr, 0};
    Result<std::string> out = run(m, block, false);
    // Some tokens drop the leading zero bytes: the block is always modulus-sized.
    if (out && out->size() < pub_.n.size()) out->insert(0, pub_.n.size() - out->size(), '\0');
    return out;
  }

 private:
  // One sign (or decrypt) with the mechanism on a borrowed session.
  Result<std::string> run(CK_MECHANISM& m, std::string_view in, bool sign) const {
    // The lease covers both the init call and the operation, since the state set up by the first
    // lives in the session. Each return below gives the session back.
    Result<std::unique_ptr<sessionLease>> lease = c_->borrow();
    if (!lease) return Fail(lease.error());
    CK_SESSION_HANDLE s = (*lease)->get();
    CK_FUNCTION_LIST_PTR fl = c_->fl();
    const char* initName = sign ? "C_SignInit" : "C_DecryptInit";
    const char* opName = sign ? "C_Sign" : "C_Decrypt";
    CK_RV rv = sign ? fl->C_SignInit(s, &m, h_) : fl->C_DecryptInit(s, &m, h_);
    if (rv != CKR_OK) {
      // These two codes mean the session itself is gone, so it must not return to the pool. After
      // other init errors the session is kept.
      if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) (*lease)->drop();
      return Fail(rvError(initName, rv));
    }
    // 1024 bytes hold the result of an RSA key of up to 8192 bits. The call replaces n with the
    // number of bytes written.
    std::string out(1024, '\0');
    auto* data = reinterpret_cast<CK_BYTE*>(const_cast<char*>(in.data()));
    CK_ULONG n = out.size();
    rv = sign ? fl->C_Sign(s, data, in.size(), reinterpret_cast<CK_BYTE*>(out.data()), &n)
              : fl->C_Decrypt(s, data, in.size(), reinterpret_cast<CK_BYTE*>(out.data()), &n);
    if (rv != CKR_OK) {
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(rvError(opName, rv));
    }
    // Only the first n bytes are the result. The working buffer is then wiped, as after a
    // decryption it holds plaintext.
    std::string result(out.data(), n);
    OPENSSL_cleanse(out.data(), out.size());
    return result;
  }

  std::shared_ptr<const contextImpl> c_;
  CK_OBJECT_HANDLE h_;
  PublicKey pub_;
};

Result<std::shared_ptr<const PrivateKey>> contextImpl::FindKeyPair(std::optional<std::string> id,
                                                                   std::optional<std::string> label) const {
  if (id.has_value() == label.has_value())
    return Fail(KsError(kErrInvalidArguments, "give exactly one of a PKCS#11 object id and label"));
  Result<std::unique_ptr<sessionLease>> lease = borrow();
  if (!lease) return Fail(lease.error());
  CK_SESSION_HANDLE s = (*lease)->get();
  const CK_ATTRIBUTE_TYPE by = id ? CKA_ID : CKA_LABEL;
  const std::string& value = id ? *id : *label;
  auto what = [&] { return id ? fmt::format("id {:?}", *id) : fmt::format("label {:?}", *label); };

  Result<std::vector<CK_OBJECT_HANDLE>> priv = find(s, CKO_PRIVATE_KEY, by, value);
  if (!priv) return Fail(priv.error());
  // Only this case carries the not-found tag; a label or id that matches several keys is a
  // different error, because picking one would be arbitrary.
  if (priv->empty()) return Fail(Error(fmt::format("no PKCS#11 private key with {}", what())).Tagged(kErrObjectNotFound));
  if (priv->size() > 1) return Failf("more than one PKCS#11 private key with {}", what());
  const CK_OBJECT_HANDLE key = priv->front();

  std::optional<std::string> typeBytes = attribute(s, key, CKA_KEY_TYPE);
  // The size is checked because the bytes are copied straight into a CK_KEY_TYPE below.
  if (!typeBytes || typeBytes->size() != sizeof(CK_KEY_TYPE)) return Fail("C_GetAttributeValue: no CKA_KEY_TYPE");
  CK_KEY_TYPE type;
  std::memcpy(&type, typeBytes->data(), sizeof type);

  // The public key object shares the private key's CKA_ID.
  std::optional<CK_OBJECT_HANDLE> pubObj;
  // A failed or empty search is no error yet: an RSA key can still supply its public values
  // itself, while an EC key is refused further down.
  if (std::optional<std::string> keyId = attribute(s, key, CKA_ID); keyId && !keyId->empty()) {
    Result<std::vector<CK_OBJECT_HANDLE>> pubs = find(s, CKO_PUBLIC_KEY, CKA_ID, *keyId);
    if (pubs && !pubs->empty()) pubObj = pubs->front();
  }

  PublicKey pub;
  if (type == CKK_RSA) {
    pub.type = KeyType::Rsa;
    // Prefers the public key object and falls back to the private one, which usually carries the
    // modulus as well.
    auto read = [&](CK_ATTRIBUTE_TYPE t) {
      std::optional<std::string> v = pubObj ? attribute(s, *pubObj, t) : std::nullopt;
      return v ? v : attribute(s, key, t);
    };
    std::optional<std::string> n = read(CKA_MODULUS), e = read(CKA_PUBLIC_EXPONENT);
    if (!n || !e || e->size() > 8) return Failf("PKCS#11 key with {}: no RSA public key", what());
    // Without leading zeros the size of n is the modulus length, which RawRsa uses to pad its
    // results.
    pub.n = stripZeros(*n);
    // Folds the big-endian bytes into a number: 01 00 01 becomes 65537. The limit of eight bytes
    // above keeps this within 64 bits.
    for (unsigned char c : *e) pub.e = (pub.e << 8) | c;
  } else if (type == CKK_EC) {
    pub.type = KeyType::Ec;
    if (!pubObj) return Failf("PKCS#11 key with {}: no public key object", what());
    std::optional<std::string> params = attribute(s, *pubObj, CKA_EC_PARAMS);
    std::optional<std::string> point = attribute(s, *pubObj, CKA_EC_POINT);
    if (!params || !point) return Failf("PKCS#11 key with {}: no EC public key", what());
    const curveInfo* curve = nullptr;
    for (const curveInfo& c : kCurves)
      if (*params == c.oid) curve = &c;
    if (!curve) return Failf("PKCS#11 key with {}: unsupported curve", what());
    pub.curve = curve->name;
    // DER OCTET STRING around 04||X||Y; some tokens give the bare point.
    std::string_view raw = *point;
    // A bare point begins with 04 too, the same byte as the OCTET STRING tag, so the size decides
    // first. A wrapped P-256 point has 67 bytes, not 65: 04 41 and then the point. The wrapper is
    // removed only when its length accounts for all the remaining bytes.
    if (raw.size() != 1 + 2 * curve->size && !raw.empty() && raw[0] == '\x04') {
      auto len = derLength(raw, 1);
      if (len && len->first + len->second == raw.size()) raw = raw.substr(len->first);
    }
    if (raw.size() != 1 + 2 * curve->size || raw[0] != '\x04')
      return Failf("PKCS#11 key with {}: malformed EC point", what());
    // X is the first size bytes after the 04 and Y the rest; leading zeros are dropped from each.
    pub.x = stripZeros(std::string(raw.substr(1, curve->size)));
    pub.y = stripZeros(std::string(raw.substr(1 + curve->size)));
  } else {
    return Fail(KsError(kErrUnsupportedObjectType, fmt::format("PKCS#11 key with {} is neither RSA nor EC", what())));
  }
  // The key takes a shared reference to this context, so the context itself must be owned by a
  // shared_ptr, as Configure arranges.
  return std::make_shared<tokenKey>(shared_from_this(), key, std::move(pub));
}

}  // namespace

Result<std::shared_ptr<Context>> Configure(const Settings& settings) {
  auto c = std::make_shared<contextImpl>();
  // On failure c is the only owner, so returning destroys the context and releases whatever open()
  // had acquired so far.
  if (Status s = c->open(settings); !s) return Fail(Error::Wrap("configure PKCS#11", s.error()));
  return c;
}

}  // namespace fg::keyserver
