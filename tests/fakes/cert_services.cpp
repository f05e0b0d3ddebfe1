/*
 * Imitates two HTTPS services: one answers with the list of addresses set for a name, the other
 * signs certificate requests with the test CA. Both register a handler on a server they do not
 * own, record each call, give scripted replies the first say and otherwise use their own serve.
 * The handlers keep this, so the objects must outlive the requests the server passes them. Each
 * class guards its state with mu_, which answer releases before serve locks it again.
 */
#include "fakes/cert_services.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace fg::fakes {
namespace {

using nlohmann::json;

HttpsReply message(int code, const std::string& text) { return {code, json{{"message", text}}.dump()}; }

// A deleter for unique_ptr that calls the given OpenSSL function. F must return void, which is why
// BIO_free_all is used and not BIO_free, which returns int.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

// The BIO reads straight from s without copying it, so the string must outlive the BIO; a
// temporary would not do.
Bio memBio(const std::string& s) { return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Builds an extension from its text form and appends it. X509_add_ext stores a copy, so ext is
// freed here whether or not that worked.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// Faults in the request come back as text starting "bad request: ", which FakeCertwell::serve
// turns into a 400; trouble with the CA itself throws. The prefix must stay the same in both
// places.
std::string SignRequest(const std::string& caCertFile, const std::string& caKeyFile, const std::string& csrPem,
                        std::chrono::seconds validity) {
  const std::string caPem = testing::ReadFile(caCertFile), caKeyPem = testing::ReadFile(caKeyFile);
  Bio cb = memBio(caPem), kb = memBio(caKeyPem), rb = memBio(csrPem);
  X509Ptr ca(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Pkey caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!ca || !caKey) throw std::runtime_error("the test CA's files do not load");
  Req req(PEM_read_bio_X509_REQ(rb.get(), nullptr, nullptr, nullptr));
  // A failed read leaves entries in OpenSSL's per-thread error queue, where a later TLS call on
  // this thread could mistake them for its own.
  ERR_clear_error();
  if (!req) return "bad request: no certificate request";
  // The key belongs to req and is not freed here. Verifying the request with it shows that the
  // sender holds the matching private key.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return "bad request: the request's signature does not verify";
  }
  X509Ptr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
  // A client whose clock is up to a minute slow still finds the certificate valid. The end is
  // counted from now, so 3600 seconds of validity span 3660 in all; zero or a negative value gives
  // a certificate that has already run out.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()));
  X509_set_pubkey(cert.get(), pub);
  // Of the requested extensions just the alternative names are copied; a request asking for
  // CA:TRUE still gets CA:FALSE below. exts is null when there are none, which both the loop and
  // the free accept.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == NID_subject_alt_name) X509_add_ext(cert.get(), e, -1);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers every field and extension set before it.
  if (!addExt(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE") ||
      !addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("the test CA cannot sign");
  }
  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* p = nullptr;
  // p points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before out is freed.
  const long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

FakeConnectivityInfo::FakeConnectivityInfo(FakeHttpsServer& server) {
  server.HandlePrefix(kConnectivityInfoPrefix, [this](const HttpsRequest& r) { return answer(r); });
}

namespace {

// Ids count from "1" in list order. An empty list still gives a non-empty body, so SetDefault with
// no addresses leads to a 200 with an empty list, not a 404.
std::string listBody(const std::vector<std::pair<std::string, int>>& addresses) {
  json list = json::array();
  int id = 0;
  for (const auto& [host, port] : addresses) {
    list.push_back({{"Id", std::to_string(++id)}, {"HostAddress", host}, {"PortNumber", port}, {"Metadata", ""}});
  }
  return json{{"ConnectivityInfo", list}}.dump();
}

// Drops the query first, then the prefix, so that a query does not become part of the lookup key.
std::string thingOf(const HttpsRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  return path.substr(std::string(kConnectivityInfoPrefix).size());
}

}  // namespace

void FakeConnectivityInfo::Set(const std::string& thing, const std::vector<std::pair<std::string, int>>& addresses) {
  std::string body = listBody(addresses);
  std::lock_guard l(mu_);
  lists_[thing] = std::move(body);
}

void FakeConnectivityInfo::SetDefault(const std::vector<std::pair<std::string, int>>& addresses) {
  std::string body = listBody(addresses);
  std::lock_guard l(mu_);
  default_ = std::move(body);
}

std::vector<std::string> FakeConnectivityInfo::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

HttpsReply FakeConnectivityInfo::answer(const HttpsRequest& r) {
  {
    std::lock_guard l(mu_);
    // Recorded whatever the outcome, including scripted replies, wrong methods and unknown names.
    calls_.push_back(thingOf(r));
  }
  return replies_.Answer(r, [this](const HttpsRequest& req) { return serve(req); });
}

HttpsReply FakeConnectivityInfo::serve(const HttpsRequest& r) {
  if (r.method != "GET") return message(405, "Method not allowed");
  const std::string thing = thingOf(r);
  std::lock_guard l(mu_);
  // A list set for the name wins over the default; an empty default_ means that none was set.
  auto it = lists_.find(thing);
  if (it != lists_.end()) return {200, it->second};
  if (!default_.empty()) return {200, default_};
  return message(404, "No connectivity information");
}

FakeCertwell::FakeCertwell(FakeHttpsServer& server, const TestCa& ca) : ca_(ca) {
  server.Handle(kCertwellPath, [this](const HttpsRequest& r) { return answer(r); });
}

void FakeCertwell::SetValidity(std::chrono::seconds validity) {
  std::lock_guard l(mu_);
  validity_ = validity;
}

std::vector<std::string> FakeCertwell::Issued() const {
  std::lock_guard l(mu_);
  return issued_;
}

std::size_t FakeCertwell::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

HttpsReply FakeCertwell::answer(const HttpsRequest& r) {
  {
    std::lock_guard l(mu_);
    ++calls_;
  }
  return replies_.Answer(r, [this](const HttpsRequest& req) { return serve(req); });
}

HttpsReply FakeCertwell::serve(const HttpsRequest& r) {
  std::chrono::seconds validity;
  {
    std::lock_guard l(mu_);
    // Copied out so that the lock is not held while files are read and the certificate is signed.
    validity = validity_;
  }
  if (r.method != "POST") return message(405, "Method not allowed");
  // Invalid JSON gives a value that is not an object instead of an exception, so it ends in the
  // same 400 as a missing csr.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("csr") || !body["csr"].is_string()) return message(400, "bad request: no csr");
  std::string pem = SignRequest(ca_.CaFile(), ca_.CaKeyFile(), body["csr"].get<std::string>(), validity);
  // A PEM certificate starts with "-----BEGIN", so it cannot be taken for an error text.
  if (pem.starts_with("bad request: ")) return message(400, pem);
  std::lock_guard l(mu_);
  // Just the certificates signed here are listed, so Calls can be larger than the size of Issued.
  issued_.push_back(pem);
  return {200, json{{"certificate", pem}}.dump()};
}

}  // namespace fg::fakes
