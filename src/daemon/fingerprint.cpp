#include "daemon/fingerprint.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "commons/base64.h"
#include "commons/fd.h"
#include "commons/sha256.h"
#include "config/key_server.h"

namespace fg::daemon {

namespace {

constexpr const char* kCannotHash = "Unable to load certificate, cannot compute hash";

// ---- PEM -------------------------------------------------------------------------------------
// The bytes of the first "CERTIFICATE" (or the older "X509 CERTIFICATE") block; blocks of other
// kinds before it are skipped. A block that is not well formed, a block with headers (which
// would mean an encrypted body) or a body that is not base64 ends the search with nothing.

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::optional<std::string> firstCertificateDer(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kTail = "-----";
  auto nextLine = [&pem]() -> std::optional<std::string_view> {
    if (pem.empty()) return std::nullopt;
    const auto eol = pem.find('\n');
    std::string_view line = pem.substr(0, eol);
    pem.remove_prefix(eol == std::string_view::npos ? pem.size() : eol + 1);
    return trimRight(line);
  };
  while (auto line = nextLine()) {
    if (!line->starts_with(kBegin) || !line->ends_with(kTail) || line->size() < kBegin.size() + kTail.size()) continue;
    const std::string_view name = line->substr(kBegin.size(), line->size() - kBegin.size() - kTail.size());
    std::string body;
    bool ended = false;
    while (auto l = nextLine()) {
      if (l->starts_with(kEnd)) {
        if (*l != fmt::format("{}{}{}", kEnd, name, kTail)) return std::nullopt;
        ended = true;
        break;
      }
      if (body.empty() && l->find(':') != std::string_view::npos) return std::nullopt;  // headers
      for (char c : *l)
        if (c != ' ' && c != '\t' && c != '\r') body.push_back(c);
    }
    if (!ended) return std::nullopt;
    auto der = commons::Base64Decode(body);
    if (!der) return std::nullopt;
    if (name == "CERTIFICATE" || name == "X509 CERTIFICATE") return std::move(*der);
  }
  return std::nullopt;
}

// ---- DER -------------------------------------------------------------------------------------
// Enough of the encoding to know a certificate: definite, minimal lengths, constructed values
// that their parts fill exactly, and the fields of a certificate in their order.

struct Tlv {
  uint8_t tag = 0;
  std::string_view whole;     // header and contents
  std::string_view contents;
  bool Constructed() const { return (tag & 0x20) != 0; }
};

std::optional<Tlv> readTlv(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  Tlv t;
  t.tag = p[0];
  if ((t.tag & 0x1f) == 0x1f) return std::nullopt;  // no certificate field uses a long tag
  size_t header = 2, length = p[1];
  if (length & 0x80) {
    const size_t n = length & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n || p[2] == 0) return std::nullopt;  // indefinite or not minimal
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | p[2 + i];
    if (length < 0x80) return std::nullopt;
    header += n;
  }
  if (in.size() - header < length) return std::nullopt;
  t.whole = in.substr(0, header + length);
  t.contents = in.substr(header, length);
  in.remove_prefix(header + length);
  return t;
}

// Every constructed value, to the depth certificates reach, is made of whole values.
bool wellFormed(std::string_view in, int depth = 0) {
  if (depth > 32) return false;
  while (!in.empty()) {
    auto t = readTlv(in);
    if (!t || (t->Constructed() && !wellFormed(t->contents, depth + 1))) return false;
  }
  return true;
}

bool isCertificate(const Tlv& cert) {
  if (cert.tag != 0x30 || !wellFormed(cert.contents)) return false;
  std::string_view parts = cert.contents;
  auto tbs = readTlv(parts), alg = readTlv(parts), sig = readTlv(parts);
  if (!tbs || !alg || !sig || !parts.empty() || tbs->tag != 0x30 || alg->tag != 0x30 || sig->tag != 0x03) return false;

  std::string_view f = tbs->contents;
  auto field = readTlv(f);
  if (field && field->tag == 0xa0) field = readTlv(f);  // version
  if (!field || field->tag != 0x02) return false;       // serial number
  for (int i = 0; i < 5; ++i) {                          // signature, issuer, validity, subject, key
    field = readTlv(f);
    if (!field || field->tag != 0x30) return false;
    if (i == 2) {
      std::string_view times = field->contents;
      for (int k = 0; k < 2; ++k) {
        auto t = readTlv(times);
        if (!t || (t->tag != 0x17 && t->tag != 0x18)) return false;
      }
      if (!times.empty()) return false;
    }
    if (i == 4) {
      std::string_view key = field->contents;
      auto keyAlg = readTlv(key), keyBits = readTlv(key);
      if (!keyAlg || !keyBits || keyAlg->tag != 0x30 || keyBits->tag != 0x03 || !key.empty()) return false;
    }
  }
  // Optional issuer and subject unique identifiers and extensions, in that order.
  uint8_t last = 0;
  while (!f.empty()) {
    auto opt = readTlv(f);
    if (!opt) return false;
    const uint8_t number = opt->tag & 0x1f;
    if ((opt->tag & 0xc0) != 0x80 || number < 1 || number > 3 || number <= last) return false;
    last = number;
  }
  return true;
}

}  // namespace

std::string LocationPath(std::string_view location, std::string_view rootDir) {
  if (location.starts_with("file://")) location.remove_prefix(7);
  if (location.empty() || location.starts_with("/") || rootDir.empty()) return std::string(location);
  return fmt::format("{}/{}", rootDir, location);
}

Result<std::string> CertificateFingerprint(const std::string& pemPath) {
  // Only a file that cannot be opened says why; a read that fails is an unreadable certificate.
  const commons::UniqueFd fd(::open(pemPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Error::Wrap(kCannotHash, PathError("open", pemPath, errno)));
  std::string pem;
  char buf[4096];
  for (;;) {
    auto n = commons::ReadSome(fd.Get(), buf);
    if (!n) return Fail(Error(kCannotHash));
    if (*n == 0) break;
    pem.append(buf, *n);
  }
  auto der = firstCertificateDer(pem);
  if (!der) return Fail(Error(kCannotHash));
  std::string_view in = *der;
  auto cert = readTlv(in);
  // Bytes after the certificate are not part of it.
  if (!cert || !isCertificate(*cert)) return Fail(Error(kCannotHash));
  return commons::Sha256Hex(cert->whole);
}

Result<std::string> GetIvrelCertFingerprint() {
  auto rec = std::dynamic_pointer_cast<config::RecordingKeyServerConfigurator>(config::GetKeyServerConfigurator());
  if (!rec || !rec->Recorded()) return Fail(Error(kCannotHash));
  const auto path = LocationPath(rec->Recorded()->IvrelCertificate.CertificatePath, rec->RecordedRootDir());
  return CertificateFingerprint(path);
}

}  // namespace fg::daemon
