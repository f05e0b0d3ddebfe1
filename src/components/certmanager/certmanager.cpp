/*
 * Keeps the server certificate and its key on disk in step with the core's addresses and the
 * certificate's expiry. A renewal fetches connectivity information, builds a signing request,
 * obtains a certificate, replaces the files and notifies the message broker. Shadow versions,
 * expiry rounds and file rounds all lead to doGenerateNewCertificate, which must run with
 * certMutex_ held because it reads and writes the current certificate and the renewal time. Handle
 * only queues notices; Run or ListenToCloudShadowUpdates acts on them later. At start, staged
 * files are recovered before the current certificate is loaded.
 */
#include "components/certmanager/certmanager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "components/certmanager/logger.h"
#include "commons/file.h"
#include "commons/json_writer.h"
#include "keyserver/errors.h"
#include "keyserver/tls.h"
#include "logging/logging.h"
#include "ipcwire/client_context.h"
#include "retry/retry.h"

namespace fg::components::certmanager {
namespace {

using logging::NamedErrorString;
using logging::String;

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below need no
// cleanup of their own.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a stale cause. The fallback serves when the queue is empty.
std::string opensslError(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The BIO reads the caller's memory without copying it, so data must outlive the returned Bio.
Bio memBio(std::string_view data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// The pointer belongs to the BIO, so the bytes are copied out before the BIO is freed.
std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Writes the key in the traditional form of its type ("BEGIN RSA PRIVATE KEY", "BEGIN EC PRIVATE
// KEY") and unencrypted, as no cipher is given.
Result<std::string> keyPem(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(opensslError("cannot encode the key"));
  }
  return bioText(out.get());
}

// The parsed fields are UTC, hence timegm and not mktime. A missing or unreadable time becomes the
// default WallTime; as a NotAfter, that makes a renewal due at once.
WallTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return WallTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The canonical text of an IP literal, none for anything else.
std::optional<std::string> ipText(std::string_view s) {
  // inet_pton needs a terminated string, hence the copy. Going through binary and back gives one
  // spelling per address: "2001:DB8:0:0::1" becomes "2001:db8::1", which can be compared with the
  // texts parseDer produces.
  const std::string text(s);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

Result<ParsedCert> parseDer(std::string der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate one. It points into der,
  // which is why der is moved into the result only at the end.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fail(Error::Wrap("unable to parse x509 certificate", Error(opensslError("invalid certificate"))));
  ParsedCert c;
  c.NotBefore = asn1Time(X509_get0_notBefore(x.get()));
  c.NotAfter = asn1Time(X509_get0_notAfter(x.get()));
  // The result is null when the certificate has no alternative names; the loop then does not run
  // and both lists stay empty.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      c.DnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      char out[INET6_ADDRSTRLEN];
      // An address is 4 bytes for IPv4 or 16 for IPv6; an entry of any other length is skipped
      // without failing the certificate.
      if ((len == 4 || len == 16) && inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), out, sizeof out)) {
        c.IpAddresses.emplace_back(out);
      }
    }
  }
  c.Der = std::move(der);
  return c;
}

// Writes "<path>.new" whole: mode 0600, the real user and group, synced. The staged file is
// replaced when one was left behind.
Status writeStaged(const std::string& path, std::string_view data) {
  const std::string staged = path + ".new";
  // A leftover file has to go first, since O_EXCL below refuses an existing name. ENOENT is the
  // usual case and no error.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlink", staged));
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(PathError("open", staged));
  // The argument is built before the lambda runs, so the close and unlink inside cannot disturb
  // the errno it reports.
  auto fail = [&](Error e) {
    ::close(fd);
    (void)::unlink(staged.c_str());  // nothing half-written stays behind
    return Fail(std::move(e));
  };
  // A new file belongs to the effective user, which can differ from the real one, so the owner is
  // set explicitly.
  if (::fchown(fd, ::getuid(), ::getgid()) != 0) {
    return fail(Error::Wrap("unable to change owner of file", PathError("chown", staged)));
  }
  // The mode passed to open is narrowed by the umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    return fail(Error::Wrap("unable to change permissions of file", PathError("chmod", staged)));
  }
  // write may take only part of the data. With 1000 bytes and a first return of 600, the next call
  // starts at offset 600 with 400 left. An interrupted call wrote nothing and is repeated.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PathError("write", staged));
    done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(PathError("fsync", staged));
  // close can still report a write error. It does not go through fail, which would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    (void)::unlink(staged.c_str());
    return Fail(PathError("close", staged));
  }
  return Ok();
}

// "/a/b.pem" gives "/a", "/b.pem" gives "/" and "b.pem" gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncing a file does not make its directory entry durable. Creations, removals and renames need
// the directory itself synced.
Status syncDir(const std::string& path) {
  const std::string dir = dirOf(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir));
  const int rc = ::fsync(fd);
  // errno is saved because the close that follows may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("fsync", dir, err));
  return Ok();
}

// rename replaces the target in one step, so a reader opens either the old file or the new one,
// never a mixture.
Status renameStaged(const std::string& path) {
  const std::string staged = path + ".new";
  if (::rename(staged.c_str(), path.c_str()) != 0) return Fail(PathError("rename", staged));
  return Ok();
}

// lstat does not follow links, so a dangling symbolic link counts as existing and
// RecoverStagedFiles removes it. Any failure of lstat reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the error or one it wraps says not to try again.
bool doNotRetry(const Error& err) {
  // One explicit "no" anywhere in the chain decides. An error that says nothing, or says to retry,
  // does not end the walk.
  for (const Error* e = &err; e; e = e->Cause()) {
    if (auto v = e->ShouldRetry(); v && !*v) return true;
  }
  return false;
}

// found tells a missing key from an empty value. The returned view points into custom and is valid
// only as long as that map is.
std::string_view customValue(const ipcwire::CustomValues& custom, std::string_view key, bool& found) {
  auto it = custom.find(key);
  found = it != custom.end();
  return found ? std::string_view(it->second) : std::string_view();
}

}  // namespace

Result<std::string> CreateECDSAKey(std::string_view curve) {
  const char* name = nullptr;
  // Maps the short name to the spelling OpenSSL takes, for example "P256" to "P-256". Anything
  // else leaves name null and is rejected before a key is made.
  if (curve == "P224") name = "P-224";
  if (curve == "P256") name = "P-256";
  if (curve == "P384") name = "P-384";
  if (curve == "P521") name = "P-521";
  if (!name) return Failf("unrecognized elliptic curve: {}", commons::JsonString(curve));
  Pkey key(EVP_EC_gen(name));
  if (!key) return Fail(opensslError("cannot make an EC key"));
  return keyPem(key.get());
}

// size means modulus bits for RSA but selects the curve for ECDSA: ("ECDSA", 256) becomes "P256",
// while ("ECDSA", 255) becomes "P255" and fails as an unrecognized curve.
Result<std::string> CreateKey(std::string_view algorithm, int size) {
  if (algorithm == "RSA") {
    // The lower bound also keeps a negative size from turning into a huge one in the cast to
    // unsigned.
    if (size < 1024 || size > 16384) return Failf("unsupported RSA key size {}", size);
    Pkey key(EVP_RSA_gen(static_cast<unsigned>(size)));
    if (!key) return Fail(opensslError("cannot make an RSA key"));
    return keyPem(key.get());
  }
  if (algorithm == "ECDSA") return CreateECDSAKey(fmt::format("P{}", size));
  return Failf("unsupported encryption {}", algorithm);
}

// Works from the key's EVP handle alone, so a freshly made key and the remote key take the same
// path and no private PEM is needed here.
Result<std::string> CreateCSR(const httpclient::PrivateKey& key, std::string_view commonName,
                              const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
  auto raw = key.EvpPkey();
  if (!raw) return Fail(raw.error());
  // Takes ownership of the returned handle, which is freed on every way out.
  Pkey pkey(static_cast<EVP_PKEY*>(*raw));
  // Asking by name also covers keys held by an OpenSSL provider, which may have no legacy type
  // number.
  if (EVP_PKEY_is_a(pkey.get(), "RSA") != 1 && EVP_PKEY_is_a(pkey.get(), "EC") != 1) {
    return Fail("only RSA and ECDSA keys supported");
  }
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // The value 0 encodes version 1, the only version the PKCS #10 request format defines.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Fail(opensslError("cannot make a request"));
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The order of this table is the order in the subject, since the -1 below appends each entry and
  // the 0 starts a new name component for it.
  const std::pair<const char*, std::string_view> entries[] = {
      {"C", kSubjectCountry},   {"O", kSubjectOrganization}, {"OU", kSubjectOrganizationalUnit},
      {"L", kSubjectLocality},  {"ST", kSubjectProvince},    {"CN", commonName},
  };
  for (const auto& [field, value] : entries) {
    // OpenSSL enforces the length limits of the fields here; a common name longer than 64
    // characters fails, for instance.
    if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return Fail(opensslError(fmt::format("cannot set the subject's {}", field)));
    }
  }
  // With neither kind of name, the request carries no alternative-name extension at all.
  if (!dnsNames.empty() || !ipAddresses.empty()) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
    for (const auto& dns : dnsNames) {
      GENERAL_NAME* n = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (!n || !s || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
        // s is not attached to n yet, so both must be freed separately; either may be null, which
        // both functions accept. Once GENERAL_NAME_set0_value has run, n owns s, and after the
        // push the stack owns n.
        GENERAL_NAME_free(n);
        ASN1_IA5STRING_free(s);
        return Fail(opensslError("cannot add a DNS name"));
      }
      GENERAL_NAME_set0_value(n, GEN_DNS, s);
      sk_GENERAL_NAME_push(names.get(), n);
    }
    for (const auto& ip : ipAddresses) {
      unsigned char buf[16];
      int len = 0;
      if (inet_pton(AF_INET, ip.c_str(), buf) == 1) len = 4;
      else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) len = 16;
      else return Failf("not an IP address: {}", ip);
      GENERAL_NAME* n = GENERAL_NAME_new();
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      if (!n || !s || ASN1_OCTET_STRING_set(s, buf, len) != 1) {
        GENERAL_NAME_free(n);
        ASN1_OCTET_STRING_free(s);
        return Fail(opensslError("cannot add an IP address"));
      }
      GENERAL_NAME_set0_value(n, GEN_IPADD, s);
      sk_GENERAL_NAME_push(names.get(), n);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    const bool ok = exts && X509V3_add1_i2d(&exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
                    X509_REQ_add_extensions(req.get(), exts) == 1;
    // The request holds its own encoding of the extensions, so the stack is freed whether or not
    // adding them worked.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return Fail(opensslError("cannot add the alternative names"));
  }
  // The signature covers the subject, the public key and the extensions, so all of them must be in
  // place before signing.
  if (X509_REQ_set_pubkey(req.get(), pkey.get()) != 1) return Fail(opensslError("cannot set the public key"));
  // X509_REQ_sign returns the signature's size on success, so the test is for zero or less and not
  // for 1.
  if (X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) <= 0) return Fail(opensslError("cannot sign the request"));
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return Fail(opensslError("cannot encode the request"));
  return bioText(out.get());
}

// Reads only the first PEM block, whatever its label, and leaves it to parseDer to reject what is
// no certificate. In a file with a chain, the dates and names are those of the first certificate.
// The path serves the error text only.
Result<ParsedCert> ReadCertFromBytes(std::string_view pem, std::string_view path) {
  Bio in = memBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Failf("unable to parse certificate PEM located at {}. ({} bytes of no PEM)", path, pem.size());
  }
  // The bytes are copied into der first, since OpenSSL allocated all three buffers and they are
  // freed right after.
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return parseDer(std::move(der));
}

Result<ParsedCert> ReadCert(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return Fail(Error::Wrap("unable to read certificate", text.error()));
  return ReadCertFromBytes(*text, path);
}

void ParseConnectivityInfo(const cloudclients::connectivity::ConnectivityInfoMessage& info, std::vector<std::string>& dns,
                           std::vector<std::string>& ips) {
  for (const auto& item : info.ConnectivityInfo) {
    if (ipText(item.HostAddress)) {
      ips.push_back(item.HostAddress);
    } else {
      dns.push_back(item.HostAddress);
    }
  }
}

// Names the certificate holds beyond the wanted ones do no harm. Without a certificate the answer
// is false, which leads to a renewal. The size check counts duplicates: the same address listed
// twice needs two entries in the certificate.
bool CertificateContainsAllSANs(const std::optional<ParsedCert>& cert, const std::vector<std::string>& dns,
                                const std::vector<std::string>& ips) {
  if (!cert || cert->IpAddresses.size() < ips.size() || cert->DnsNames.size() < dns.size()) return false;
  for (const auto& ip : ips) {
    // The wanted address is brought to its canonical text first, because the certificate's
    // addresses are stored that way. DNS names below are compared exactly, including case.
    const auto text = ipText(ip);
    bool found = false;
    for (const auto& have : cert->IpAddresses) found = found || (text && *text == have);
    if (!found) return false;
  }
  for (const auto& name : dns) {
    bool found = false;
    for (const auto& have : cert->DnsNames) found = found || have == name;
    if (!found) return false;
  }
  return true;
}

// The start is exclusive and the end inclusive: a time equal to NotBefore is not valid yet, one
// equal to NotAfter still is.
bool CertificateValidOn(const ParsedCert& cert, WallTime t) { return cert.NotBefore < t && !(cert.NotAfter < t); }

// The day is padded with a space, so the Unix epoch prints as "Thu Jan  1 00:00:00 UTC 1970".
std::string FormatCertTime(WallTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S UTC %Y", &tm);
  return buf;
}

// Without keyPem the key lives elsewhere, so only the certificate is replaced and keyPath is not
// touched.
Status WriteKeyAndCert(const std::string& keyPath, const std::string& certPath,
                       const std::optional<std::string>& keyPem, const std::string& certPem) {
  auto& log = certmanager::Logger();
  // Both files are staged and durable before either is renamed into place, so a crash before
  // the first rename leaves the old pair; the key goes first, and a crash between the renames
  // leaves the staged certificate for RecoverStagedFiles to finish with.
  // The directory entries (renames included) are durable once their directories are synced.
  auto syncDirs = [&]() -> Status {
    if (auto st = syncDir(certPath); !st) return st;
    // The key's directory needs its own sync only when a key was written and it lies in another
    // directory.
    if (keyPem && dirOf(keyPath) != dirOf(certPath)) return syncDir(keyPath);
    return Ok();
  };
  if (keyPem) {
    if (auto st = writeStaged(keyPath, *keyPem); !st) {
      return Fail(Error::Wrap(fmt::format("failed to write key file to {}", keyPath), st.error()));
    }
  }
  if (auto st = writeStaged(certPath, certPem); !st) {
    return Fail(Error::Wrap(fmt::format("failed to write certificate file to {}", certPath), st.error()));
  }
  // This sync must come before the first rename. Otherwise a crash could leave the new key in
  // place while the staged certificate's entry is lost, with nothing to finish from.
  if (auto st = syncDirs(); !st) {
    return Fail(Error::Wrap(fmt::format("failed to write certificate file to {}", certPath), st.error()));
  }
  if (keyPem) {
    if (auto st = renameStaged(keyPath); !st) {
      return Fail(Error::Wrap(fmt::format("failed to write key file to {}", keyPath), st.error()));
    }
    log.Infof("Key pem file has been written to disk", String("keyPath", keyPath));
  }
  // If this fails after the key was renamed, the staged certificate stays beside the new key,
  // which is the state RecoverStagedFiles completes at the next start.
  if (auto st = renameStaged(certPath); !st) {
    return Fail(Error::Wrap(fmt::format("failed to write certificate file to {}", certPath), st.error()));
  }
  if (auto st = syncDirs(); !st) {
    return Fail(Error::Wrap(fmt::format("failed to write certificate file to {}", certPath), st.error()));
  }
  log.Infof("Certificate pem file has been written to disk", String("certPath", certPath));
  return Ok();
}

// Text that does not parse counts as no match. The error queue is cleared because a mismatch is an
// ordinary answer here and must not show up in a later message.
bool KeyMatchesCert(std::string_view keyText, std::string_view certText) {
  Bio kb = memBio(keyText), cb = memBio(certText);
  Pkey key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  const bool match = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return match;
}

// Tells from the files left behind how far a renewal got. Both staged files mean neither was
// renamed: they are removed and the old pair stays. Only the staged certificate, with the key kept
// in a file, means the key is already in place, so the certificate is renamed too. In other cases
// whatever is staged is removed.
void RecoverStagedFiles(const std::string& keyPath, const std::string& certPath, bool keyFileInUse) {
  auto& log = certmanager::Logger();
  const std::string stagedKey = keyPath + ".new", stagedCert = certPath + ".new";
  if (keyFileInUse && exists(stagedCert) && !exists(stagedKey)) {
    // The key was renamed into place, the certificate not yet: finish, when the staged
    // certificate is whole and is the key's.
    auto key = commons::ReadFile(keyPath, O_NOFOLLOW);
    auto cert = commons::ReadFile(stagedCert, O_NOFOLLOW);
    // The conditions run left to right, so the rename happens only after the match. If the rename
    // worked but the sync failed, the loop below finds no staged file left to delete.
    if (key && cert && KeyMatchesCert(*key, *cert) && renameStaged(certPath) && syncDir(certPath)) {
      log.Infof("Finished writing the certificate of an interrupted renewal", String("certPath", certPath));
      return;
    }
  }
  for (const auto& staged : {stagedKey, stagedCert}) {
    if (exists(staged) && ::unlink(staged.c_str()) == 0) {
      log.Infof("Removed a file of an interrupted renewal", String("path", staged));
    }
  }
}

// A client is created only when the hooks give none. One passed in the hooks is not owned here and
// must outlive the manager.
CertManager::CertManager(Settings settings, Hooks hooks, std::shared_ptr<cloudclients::connectivity::ReachbookClientI> reachbook,
                         std::shared_ptr<cloudclients::certificates::CertwellClientI> certwell,
                         std::shared_ptr<const httpclient::HttpClient> httpClient,
                         std::shared_ptr<const keyserver::PrivateKey> remoteKey)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      ownLumoClient_(hooks_.LumoClient ? nullptr : componentruntime::NewClient()),
      lumoClient_(hooks_.LumoClient ? *hooks_.LumoClient : *ownLumoClient_),
      reachbookClient_(std::move(reachbook)),
      certwellClient_(std::move(certwell)),
      remoteKey_(std::move(remoteKey)) {
  // Reads settings_ and hooks_ since the parameters have been moved from. The three callbacks take
  // certMutex_, so the shadow client must not be called with that mutex held.
  certmanager::ShadowClientConfig sc;
  sc.ThingName = settings_.ThingName;
  sc.Endpoint = settings_.HttpEndpoint;
  sc.FunctionZrn = settings_.FunctionZrn;
  sc.CloudSpoolerZrn = settings_.CloudSpoolerZrn;
  sc.OnNetworkReconnect = [this] { return watchCertForExpiryOnce(); };
  sc.OnReachbookVersionUpdate = [this] { return handleReachbookUpdate(); };
  sc.OnCertwellVersionUpdate = [this] { return handleCertwellUpdate(); };
  sc.HttpClient = std::move(httpClient);
  sc.LumoClient = &lumoClient_;
  sc.CheckRetryUnit = hooks_.ShadowCheckRetryUnit;
  sc.Stop = stop_.get_token();
  shadowClient_ = std::make_unique<certmanager::ShadowClient>(std::move(sc));
}

WallTime CertManager::now() const { return hooks_.Now ? hooks_.Now() : std::chrono::system_clock::now(); }

WallTime CertManager::CertRegenTime() const {
  std::lock_guard l(certMutex_);
  return certRegenTime_;
}

// Returns a copy made under the lock, so the caller can keep it while a renewal replaces the
// current one.
std::optional<ParsedCert> CertManager::CurrentCertificate() const {
  std::lock_guard l(certMutex_);
  return currentCertificate_;
}

// A file that is missing or does not parse is no error: the renewal time falls to the default
// WallTime, which any present-day clock has passed, so the next expiry check renews.
void CertManager::LoadCurrentCertificate() {
  std::lock_guard l(certMutex_);
  auto cert = ReadCert(settings_.CertPath);
  if (!cert) {
    currentCertificate_.reset();
    certRegenTime_ = WallTime{};
    return;
  }
  certRegenTime_ = cert->NotAfter - kRenewalMargin;
  currentCertificate_ = std::move(*cert);
}

Result<cloudclients::connectivity::ConnectivityInfoMessage> CertManager::GetConnectivityInfo() {
  if (settings_.ThingName.empty()) return Fail("thing name should not be empty");
  auto resp = reachbookClient_->GetConnectivityInfo({settings_.ThingName, stop_.get_token()});
  if (!resp) return Fail(resp.error());
  return std::move(resp->ConnectivityInfo);
}

// Retries every failed invocation alike. It runs inside a renewal, so certMutex_ stays held during
// the waits, and CurrentCertificate and CertRegenTime block until it ends.
Status CertManager::InvokeMessageBroker() {
  auto ctx = ipcwire::ClientContextBuilder().WithSubject(kReloadSubject).Build().Encode();
  if (!ctx) return Fail(Error::Wrap("unable to marshal lumo context JSON", ctx.error()));
  const componentruntime::InvokeInput in{*ctx, settings_.ConnManagerZrn, std::string(componentruntime::kInvocationRequestResponse), ""};
  Status st = retry::Retry("SendSyncMessage", hooks_.NoticeRetryUnit, 1, 2, 4, 3, 30 * hooks_.NoticeRetryUnit, true,
                           [&]() -> Status {
                             auto out = lumoClient_.Invoke(in);
                             if (!out) return Fail(out.error());
                             return Ok();
                           },
                           stop_.get_token());
  if (!st) return Fail(Error::Wrap("unable to notify message broker of new certificates", st.error()));
  return Ok();
}

Result<ParsedCert> CertManager::generateNewCertificateWithConnectivityInfo(const std::vector<std::string>& dns,
                                                                           const std::vector<std::string>& ips) {
  auto& log = certmanager::Logger();
  // With a remote key, no key is made and newKeyPem stays empty. That alone decides below whether
  // the match check runs and whether a key file is written.
  std::shared_ptr<const httpclient::PrivateKey> key = remoteKey_;
  std::optional<std::string> newKeyPem;
  if (!key) {
    auto pem = CreateKey("RSA", kRsaKeyBits);
    if (!pem) return Fail(Error::Wrap("failed to create private key", pem.error()));
    // Parsing the new PEM gives it the same interface as the remote key, so CreateCSR need not
    // tell them apart.
    auto parsed = httpclient::PemPrivateKey(*pem);
    if (!parsed) return Fail(Error::Wrap("failed to create private key", parsed.error()));
    key = std::move(*parsed);
    newKeyPem = std::move(*pem);
  }
  auto csr = CreateCSR(*key, settings_.ThingName, dns, ips);
  if (!csr) return Fail(Error::Wrap("failed to create CSR", csr.error()));
  log.Debugf("CSR generated", String("csr", *csr));
  auto cert = certwellClient_->GetCertificate({*csr, stop_.get_token()});
  if (!cert) return Fail(Error::Wrap("failed to generate certificate", cert.error()));
  // A certificate that does not parse, or is not for the key, never replaces the files in use.
  auto parsed = ReadCertFromBytes(cert->Certificate, settings_.CertPath);
  if (!parsed) return Fail(parsed.error());
  if (newKeyPem && !KeyMatchesCert(*newKeyPem, cert->Certificate)) {
    return Fail("failed to generate certificate: the certificate is not for the request's key");
  }
  if (auto st = WriteKeyAndCert(settings_.KeyPath, settings_.CertPath, newKeyPem, cert->Certificate); !st) {
    return Fail(st.error());
  }
  // The files are already replaced when this fails. The error makes doGenerateNewCertificate mark
  // a renewal as due, so a later check obtains another certificate and notifies again.
  if (auto st = InvokeMessageBroker(); !st) return Fail(st.error());
  return parsed;
}

// Needs certMutex_ held by the caller. force skips the comparison of names, for cases where the
// certificate must change although the addresses did not.
Status CertManager::doGenerateNewCertificate(bool force) {
  auto& log = certmanager::Logger();
  log.Infof("Starting the workflow of Certificate generation");
  auto info = GetConnectivityInfo();
  if (!info) {
    if (doNotRetry(info.error())) {
      log.Warnf("Non-retryable error occurred. Halting certificate generation attempts.");
      // Stops the expiry and file rounds from asking again. handleReachbookUpdate clears the flag.
      haltCertGenAttempts_ = true;
    }
    // The renewal time is left as it was, unlike after a failed generation below.
    return Fail(Error::Wrap("failed to get connectivity information", info.error()));
  }
  std::vector<std::string> dns, ips;
  ParseConnectivityInfo(*info, dns, ips);
  if (!force && CertificateContainsAllSANs(currentCertificate_, dns, ips)) {
    log.Infof(
        "Server certificate contains a superset of current connectivity information. Skipping certificate "
        "re-generation.");
    return Ok();
  }
  auto cert = generateNewCertificateWithConnectivityInfo(dns, ips);
  if (!cert) {
    log.Errorf("cert generation error", NamedErrorString("errorString", cert.error()));
    // Makes a renewal due at once, so the next expiry check tries again even if the old
    // certificate has long to run.
    certRegenTime_ = WallTime{};
    return Fail(cert.error());
  }
  certRegenTime_ = cert->NotAfter - kRenewalMargin;
  log.Infof("New certificate generated.", String("CertValidFrom", FormatCertTime(cert->NotBefore)),
            String("CertValidTo", FormatCertTime(cert->NotAfter)));
  const WallTime t = now();
  // This only warns; the certificate is already in use and is kept.
  if (!CertificateValidOn(*cert, t)) {
    log.Warnf("Clock drift detected. Current system time is not within certificate validity period. Is your system "
              "time correct?",
              String("SystemTime", FormatCertTime(t)));
  }
  currentCertificate_ = std::move(*cert);
  return Ok();
}

// While attempts are halted this fails before any request goes out, so a caller in a retry loop
// does not reach the cloud.
Status CertManager::generateNewCertificate() {
  if (haltCertGenAttempts_) return Fail("certificate generation attempts are halted");
  return doGenerateNewCertificate(true);
}

// The check and the renewal share one lock. A second caller that waited through a renewal sees the
// new certRegenTime_ and does nothing.
Status CertManager::watchCertForExpiryOnce() {
  std::lock_guard l(certMutex_);
  if (now() > certRegenTime_) {
    certmanager::Logger().Infof("Server certificate is invalid or will expire soon.");
    return generateNewCertificate();
  }
  return Ok();
}

// A new connectivity version lifts the halt, since the information whose request failed has
// changed. It does not force, so the certificate is kept if it already covers all names.
Status CertManager::handleReachbookUpdate() {
  std::lock_guard l(certMutex_);
  if (haltCertGenAttempts_) {
    certmanager::Logger().Infof("Resuming certificate generation attempts.");
    haltCertGenAttempts_ = false;
  }
  return doGenerateNewCertificate(false);
}

// Forced, because the addresses may be unchanged and the comparison of names would then skip the
// renewal. The halt flag is neither checked nor cleared here.
Status CertManager::handleCertwellUpdate() {
  std::lock_guard l(certMutex_);
  return doGenerateNewCertificate(true);
}

void CertManager::tick(std::chrono::nanoseconds period, std::stop_token st, const std::function<void()>& round) {
  using Clock = std::chrono::steady_clock;
  // The loop's own stop request or the manager's, whichever comes first.
  std::stop_source either;
  // The callbacks refer to either and are declared after it, so they are destroyed, and thereby
  // unregistered, before it.
  std::stop_callback fromLoop(st, [&] { either.request_stop(); });
  std::stop_callback fromManager(stop_.get_token(), [&] { either.request_stop(); });
  st = either.get_token();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = Clock::now() + period;
  while (!st.stop_requested()) {
    {
      std::unique_lock l(mu);
      // The predicate is always false, so only the due time or a stop ends the wait, and a
      // spurious wake-up goes back to sleep.
      cv.wait_until(l, st, next, [] { return false; });
    }
    if (st.stop_requested()) return;
    // The next time is counted from the previous due time, not from the round's end, so short
    // rounds cause no drift. With a period of 10 s and a round lasting from 10 to 35, next becomes
    // 20 and is raised to 35: the ticks of 20 and 30 collapse into one run at 35, and the one
    // after is due at 45.
    next += std::chrono::duration_cast<Clock::duration>(period);
    round();
    // A tick that fell due during the round is kept, once.
    if (next < Clock::now()) next = Clock::now();
  }
}

// When nothing is due, the first attempt succeeds and the round ends. certMutex_ is taken for each
// attempt and not across the waits, so a shadow update can renew in between; the next attempt then
// finds nothing due.
void CertManager::expiryRound(std::stop_token st) {
  std::stop_source either;
  std::stop_callback fromLoop(st, [&] { either.request_stop(); });
  std::stop_callback fromManager(stop_.get_token(), [&] { either.request_stop(); });
  if (haltCertGenAttempts_) return;
  (void)retry::RetryNoExpire("Check for cert expiration", hooks_.ExpiryRetryUnit, 1, 2, 30, true,
                             [&] { return watchCertForExpiryOnce(); },
                             either.get_token());  // failures are logged inside
}

void CertManager::fileRound() {
  if (haltCertGenAttempts_) return;
  // Held over the read as well, so a file is not judged while another renewal is replacing it.
  // Only the certificate file is read here.
  std::lock_guard l(certMutex_);
  if (ReadCert(settings_.CertPath)) return;
  certmanager::Logger().Infof("Server certificate is missing or corrupted.");
  (void)generateNewCertificate();  // the expiry watch retries a failure
}

bool CertManager::renewalDue() const {
  std::lock_guard l(certMutex_);
  return now() > certRegenTime_;
}

void CertManager::WatchCertForExpiry(std::stop_token st) {
  tick(hooks_.ExpiryWatchPeriod, st, [&] { expiryRound(st); });
}

void CertManager::WatchCertAndKeyForValidity(std::stop_token st) {
  tick(hooks_.FileWatchPeriod, st, [&] { fileRound(); });
}

// Handles updates, file rounds and expiry checks on one task, so the shadow client's version table
// is never used from two. Only the expiry renewal, which may retry for long, goes to a task of its
// own.
void CertManager::Run(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  std::stop_source either;
  std::stop_callback fromLoop(st, [&] { either.request_stop(); });
  std::stop_callback fromManager(stop_.get_token(), [&] { either.request_stop(); });
  st = either.get_token();
  shadowClient_->SyncConnectionStatusOnStart();
  const auto fileEvery = std::chrono::duration_cast<Clock::duration>(hooks_.FileWatchPeriod);
  const auto expiryEvery = std::chrono::duration_cast<Clock::duration>(hooks_.ExpiryWatchPeriod);
  auto nextFile = Clock::now() + fileEvery;
  auto nextExpiry = Clock::now() + expiryEvery;
  while (!st.stop_requested()) {
    // Waits for an update, but no longer than until the nearer of the two due times.
    if (auto update = shadowUpdateChannels_.NextBefore(std::min(nextFile, nextExpiry), st)) {
      shadowClient_->Apply(*update);
      // Goes back for further updates first. NextBefore hands out queued ones even past the
      // deadline, so the rounds wait until the queues are empty.
      continue;
    }
    if (st.stop_requested()) return;
    if (Clock::now() >= nextFile) {
      nextFile += fileEvery;
      fileRound();
      // A round that fell due during this one is kept, once.
      if (nextFile < Clock::now()) nextFile = Clock::now();
    }
    // Running() is asked before renewalDue(), which takes certMutex_ and would hold up this loop
    // while the renewal task is in the middle of an attempt.
    if (Clock::now() >= nextExpiry) {
      nextExpiry += expiryEvery;
      // Most rounds find nothing due and cost a comparison; one that finds a renewal due (or
      // whose renewal is still being retried) leaves it to the renewal task.
      if (!haltCertGenAttempts_ && renewals_.Running() == 0 && renewalDue()) {
        (void)renewals_.Start("certificate renewal", [this](std::stop_token own) { expiryRound(own); });
      }
      if (nextExpiry < Clock::now()) nextExpiry = Clock::now();
    }
  }
}

// The part of Run that handles updates, without the rounds. It drains the same queues through the
// same shadow client, whose version table has no lock, so it must not run beside Run.
void CertManager::ListenToCloudShadowUpdates(std::stop_token st) {
  std::stop_source either;
  std::stop_callback fromLoop(st, [&] { either.request_stop(); });
  std::stop_callback fromManager(stop_.get_token(), [&] { either.request_stop(); });
  shadowClient_->SyncConnectionStatusOnStart();
  shadowClient_->ListenToUpdates(&shadowUpdateChannels_, either.get_token());
}

// Runs on the invoker's thread and only queues, so the answer says that a notice was accepted, not
// that a renewal worked. The source picks the branch: the spooler sends connection and
// subscription events, "cloud" sends deltas, and any other source gets an empty answer.
Result<std::string> CertManager::Handle(std::string_view input, const componentruntime::Context& ctx) {
  auto& log = certmanager::Logger();
  auto invalid = [&](std::string_view text) -> Result<std::string> {
    const Error err{std::string(text)};
    logging::LogLimited(log, invalidLog_, logging::LogLevel::Error, "invalid lumo message",
                        NamedErrorString("errorString", err));
    return Fail(err);
  };
  // Keeps its own limiter, apart from the one for invalid messages, so a flood of one kind does
  // not use up the other's log lines.
  auto full = [&](std::string_view text) -> Result<std::string> {
    const Error err{std::string(text)};
    logging::LogLimited(log, fullLog_, logging::LogLevel::Error, "cert manager error",
                        NamedErrorString("errorString", err));
    return Fail(err);
  };
  const auto& custom = ctx.ClientContext().Custom();
  if (custom.empty()) return invalid("invalid context provided");
  bool found = false;
  const std::string_view subject = customValue(custom, ipcwire::kSubjectKey, found);
  if (!found) return invalid("unable to fetch subject from input");
  const std::string_view source = customValue(custom, ipcwire::kSourceKey, found);
  if (!found) return invalid("unable to fetch source from input");

  if (source == settings_.CloudSpoolerZrn) {
    if (subject == kPresenceConnectedSubject) {
      log.Infof("Connected to ZANTH Ivrel");
      // A refused connection notice is no error: the one already waiting leads to the same expiry
      // check.
      if (shadowUpdateChannels_.OfferConnect()) {
        log.Debugf("Sent OnConnect notification");
      } else {
        log.Debugf("OnConnect notification already in queue");
      }
      return std::string();
    }
    if (subject == kSubscribeSubject) {
      const std::string_view topic = customValue(custom, ipcwire::kSubscribeTopicKey, found);
      if (!found) return invalid("unable to fetch subscribed topic");
      log.Infof("Topic subscribed", String("topic", topic));
      // A refused topic is reported to the sender, because no waiting entry need stand for it as
      // with connections.
      if (!shadowUpdateChannels_.OfferSubscribe(std::string(topic))) return full("OnSubscribe notification channel full");
      log.Debugf("Sent OnSubscribe notification");
    }
    return std::string();
  }
  if (source == "cloud") {
    log.Infof("Message from cloud", String("topic", subject));
    // A delta larger than any shadow document holds no version worth reading: it is queued
    // empty, so that the queue's memory stays bounded.
    std::string payload = input.size() <= certmanager::kMaxShadowBody ? std::string(input) : std::string();
    // For messages from the cloud the subject is the topic. It is not filtered here; onMessage
    // drops topics that are not one of its delta topics.
    if (!shadowUpdateChannels_.OfferMessage({std::string(subject), std::move(payload)})) {
      return full("OnMessage notification channel full");
    }
  }
  return std::string();
}

// Returns a manager that is loaded but idle: nothing is renewed or consumed until one of its loops
// is started.
Result<std::shared_ptr<CertManager>> NewCertManager(const keyserver::SecurityObjectResolverLoader& loader,
                                                    Settings settings, Hooks hooks) {
  if (settings.ThingName.empty()) return Fail("failed to load thing name");
  // The name goes unescaped into shadow URLs and topics, where a '/' or '?' would change the path,
  // so it is limited to a set that needs no escaping.
  for (char c : settings.ThingName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return Fail("invalid thing name");
  }
  auto tls = hooks.TlsConfig ? hooks.TlsConfig(loader) : keyserver::GenerateIvrelHttpTLSConfig(loader);
  if (!tls) return Fail(tls.error());
  auto http = httpclient::GenerateHttpClient(*tls, settings.HttpTimeout);
  auto reachbook = std::make_shared<cloudclients::connectivity::ReachbookClient>(settings.HttpEndpoint, "https", http);
  auto certwell = std::make_shared<cloudclients::certificates::CertwellClient>(settings.HttpEndpoint, "https", http);
  std::shared_ptr<const keyserver::PrivateKey> remoteKey;
  if (auto key = keyserver::GetMqttPrivateKey(loader); key) {
    remoteKey = std::move(*key);
  } else if (!key.error().Is(keyserver::kErrPrincipalNotConfigured)) {
    return Failf("Keystead error {}", key.error().Message());
  }
  // Must come before LoadCurrentCertificate, which should see a finished certificate, and before
  // any renewal runs, whose staged files it would delete. It also needs settings and remoteKey
  // before they are moved below.
  RecoverStagedFiles(settings.KeyPath, settings.CertPath, remoteKey == nullptr);
  auto manager = std::make_shared<CertManager>(std::move(settings), std::move(hooks), std::move(reachbook),
                                               std::move(certwell), std::move(http), std::move(remoteKey));
  manager->LoadCurrentCertificate();
  return manager;
}

}  // namespace fg::components::certmanager
