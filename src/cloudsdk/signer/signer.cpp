/*
 * Signs an HTTP request in place, through its headers or through its query, and returns the texts
 * it signed. The four signing methods all run prepare, which parses the query and picks the
 * signing time, then fill in the credentials, then run finish. These steps share one Ctx, whose
 * build puts the values to be signed into the query or headers before it forms the canonical
 * string, since a value set later would not be covered. The signature itself goes in last. Body
 * hashing, query encoding and key derivation are free helpers that keep no state between signings.
 */
#include "cloudsdk/signer/signer.h"

#include <cxxabi.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "cloudsdk/protocol/rest.h"
#include "cloudsdk/request/request.h"
#include "cloudsdk/signer/rules_internal.h"
#include "commons/sha256.h"
#include "commons/timefmt.h"
#include "commons/url.h"

namespace fg::cloudsdk::signer {
namespace {

// The query as the signer keeps it: names in byte order, each with its values.
using Query = std::map<std::string, std::vector<std::string>>;

// The query names a presigned signing writes itself. prepare erases them before signing again, so
// that an old signature or token does not become part of the new canonical query; a new signing
// parameter belongs in this list too.
constexpr std::string_view kPresignQueryNames[] = {kAlgorithmQuery, kCredentialQuery,    kDateQuery,
                                                   kExpiresQuery,   kSignedHeadersQuery, kSecurityTokenQuery,
                                                   kSignatureQuery};

// The value of one hex digit in either letter case, so 'b' and 'B' give 11; -1 marks any other
// character and must be checked before the digits are combined.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form component: "+" is a blank, "%XX" a byte; a malformed escape gives nothing.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the "%": in "%4" the index 0 + 2 reaches the size 2, so the
      // escape is cut short and the component is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(hi * 16 + lo);
      // Passes the two digits; the loop's own step passes the third character of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs separated by "&" or ";", name and value split at the first "="; empty pairs and pairs
// that do not decode are dropped. Each name's values are sorted.
Query parseQuery(std::string_view text) {
  Query q;
  while (!text.empty()) {
    size_t end = text.find_first_of("&;");
    std::string_view pair = text.substr(0, end);
    // Without a further separator the rest becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = formUnescape(pair.substr(0, eq));
    // A pair without "=" gets an empty value, so "acl" is later written back as "acl=".
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // The URL's query is rewritten from this map, so a pair dropped here is missing from the sent
    // URL as well as from the signed text.
    if (!name || !value) continue;
    q[*name].push_back(std::move(*value));
  }
  for (auto& [name, values] : q) std::sort(values.begin(), values.end());
  return q;
}

// name=value pairs, names in byte order and the values of a name sorted (the order the service
// compares), every byte but the unreserved ones escaped; a blank is "%20".
std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    // Sorted again here because header values that build moves into the query arrive in header
    // order, not through parseQuery. Pointers are sorted, as the map is const and the values need
    // not be copied.
    std::vector<const std::string*> sorted;
    sorted.reserve(values.size());
    for (const auto& v : values) sorted.push_back(&v);
    std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    const std::string escapedName = protocol::EscapePath(name, true);
    for (const auto* v : sorted) {
      if (!out.empty()) out += '&';
      out += escapedName;
      out += '=';
      out += protocol::EscapePath(*v, true);
    }
  }
  return out;
}

// Two lower-case digits a byte, high half first: 0x0f becomes "0f".
std::string hex(const unsigned char* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return out;
}

using Mac = std::array<unsigned char, 32>;

// Returns the raw 32 bytes, not hex, since each step of the key derivation uses the previous
// result as its key.
Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Borrows the array's bytes, so the Mac must outlive the view; build keeps each link of the key
// chain in a named local.
std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The lower-case hex SHA-256 of the body from its current position, which it is left at. A body
// held in memory is hashed in place; any other is streamed through the hash, bounded by its
// remaining length when that is known. A read that fails, or ends before that length, fails the
// signing: a digest of part of the body would sign bytes other than those sent.
Result<std::string> bodySha256(body::Reader& body) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start the digest");
  // Ends the digest, so each path through the function calls it once, after its last update.
  auto finish = [&]() -> Result<std::string> {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return Fail("sha256: cannot finish the digest");
    return hex(out, len);
  };
  // The reader's position is only read here, so nothing has to be restored. With 10 bytes held and
  // the position at 4, the last 6 are hashed; the clamp makes a position past the end hash
  // nothing.
  if (auto* bytes = dynamic_cast<const body::BytesReader*>(&body)) {
    const std::string& all = bytes->Bytes();
    const auto at = static_cast<size_t>(std::clamp<int64_t>(bytes->Position(), 0, int64_t(all.size())));
    EVP_DigestUpdate(md.get(), all.data() + at, all.size() - at);
    return finish();
  }

  // Seeking by 0 from the current position only reports it; the body is returned there at the end.
  auto start = body.Seek(0, body::Whence::Current);
  if (!start) return Fail(start.error());
  // The remaining length; unknown (read to the end) when it cannot be measured.
  std::optional<int64_t> remaining;
  if (auto len = body::SeekerLen(body); len && *len >= 0) {
    remaining = *len;
  } else if (auto back = body.Seek(*start, body::Whence::Start); !back) {
    // A failed measurement may have moved the position, so hashing must not begin until the body
    // is back at the start point.
    return Fail(back.error());
  }
  std::string buf(64 * 1024, '\0');
  int64_t read = 0;
  for (;;) {
    size_t want = buf.size();
    if (remaining) {
      // Also covers a remaining length of 0, which ends the loop without a read.
      if (read >= *remaining) break;
      // Keeps a read from running past the measured length: with 100000 bytes left, full reads
      // take 65536 and then 34464. Short reads are fine, as the count goes by what was returned.
      want = static_cast<size_t>(std::min<int64_t>(*remaining - read, static_cast<int64_t>(buf.size())));
    }
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) return Fail(Error::Wrap("read the request body to sign it", n.error()));
    // A read of 0 bytes means the end: an error when more was promised, the normal finish when the
    // length is unknown.
    if (*n == 0) {
      if (remaining) {
        return Fail(Error::Format("read the request body to sign it: unexpected end of the body after {} of {} bytes",
                                  read, *remaining));
      }
      break;
    }
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    read += static_cast<int64_t>(*n);
  }
  // Rewinds so that sending starts at the same byte as the hash did.
  if (auto back = body.Seek(*start, body::Whence::Start); !back) return Fail(back.error());
  return finish();
}

// The reader's type as an error names it.
std::string typeName(const body::Reader& r) {
  // The reference is to a polymorphic type, so this names the concrete reader and not the base.
  const char* raw = typeid(r).name();
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence the free deleter. When it fails, the raw name
  // is used instead.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                        &std::free);
  return "*" + std::string(status == 0 && demangled ? demangled.get() : raw);
}

// An explicit Host wins over the one in the URL. finish sanitizes the host before this is read for
// the signed "host" line.
std::string hostOf(const request::HTTPRequest& req) { return req.Host.empty() ? req.URL.Host : req.Host; }

// Runs of blanks in a line to one blank, once the line holds two in a row; ends trimmed.
std::string tidyLine(std::string line) {
  size_t b = line.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = line.find_last_not_of(' ');
  line = line.substr(b, e - b + 1);
  // The common line without a double blank is returned without a second copy.
  if (line.find("  ") == std::string::npos) return line;
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    // Drops a blank that follows a blank already kept, so "x-foo:a   b" becomes "x-foo:a b".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  // An empty search text would match at every position and the loop would not end.
  if (what.empty()) return s;
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not replaced again.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// The working record of one signing.
struct Ctx {
  // The signer, the request and the two string views are borrowed and must outlive the record,
  // which lasts for one signing call.
  const Signer& signer;
  request::HTTPRequest& req;
  std::shared_ptr<body::Reader> body;
  std::string_view service;
  std::string_view region;
  // Parsed from the URL and edited here; the URL sees the changes only when the query is encoded
  // back into it.
  Query query;
  TimePoint time;
  std::chrono::nanoseconds expire{0};
  bool isPresign = false;
  credentials::Value creds;
  Signing out;

  bool isRequestSigned() const {
    if (isPresign) {
      // An empty signature value does not count as signed. The Authorization header is tested for
      // both forms.
      auto it = query.find(std::string(kSignatureQuery));
      if (it != query.end() && !it->second.empty() && !it->second.front().empty()) return true;
    }
    return !req.Header.Get(kAuthorizationHeader).empty();
  }

  // Must run before build, because the session token, in the query or in a header, is itself part
  // of what is signed.
  void assignSecurityValues() {
    const std::string& token = creds.SessionToken;
    if (isPresign) {
      query[std::string(kAlgorithmQuery)] = {std::string(kAlgorithm)};
      if (token.empty()) {
        // Takes out a token already in the URL when the present credentials have none.
        query.erase(std::string(kSecurityTokenQuery));
      } else {
        query[std::string(kSecurityTokenQuery)] = {token};
      }
      return;
    }
    // A token of an earlier signing is taken away when these credentials carry none: the service
    // would otherwise judge the request by a token that no longer belongs to it.
    if (token.empty()) {
      req.Header.Del(kSecurityTokenHeader);
    } else {
      req.Header.Set(kSecurityTokenHeader, token);
    }
  }

  Status bodyDigest(std::string& digest) {
    // A digest already in the header wins, whether set by the caller or left by an earlier
    // signing, and the body is then not read. Whoever replaces the body must also remove that
    // header.
    digest = req.Header.Get(kContentSha256Header);
    if (!digest.empty()) return Ok();
    bool sendHeader =
        signer.UnsignedPayload || service == "storix" || service == "storix-object-lumo" || service == "rimevault";
    const bool storagePresign = isPresign && (service == "storix" || service == "storix-object-lumo");
    if (signer.UnsignedPayload || storagePresign) {
      digest = kUnsignedPayload;
      // A storage presign puts the unsigned marker into the canonical string only. With
      // UnsignedPayload in any other case the header is sent, whatever the service.
      sendHeader = !storagePresign;
    } else if (body == nullptr) {
      digest = kEmptyPayloadHash;
    } else {
      // Hashing reads the body, and only a seekable one can be brought back to its start for
      // sending.
      if (!body::IsReaderSeekable(body.get())) {
        return Failf("cannot use unseekable request body {}, for signed request with body", typeName(*body));
      }
      auto d = bodySha256(*body);
      if (!d) return Fail(d.error());
      digest = std::move(*d);
    }
    // Set before build collects the headers, so the digest header is signed too. It is on the
    // required-signed list and therefore stays a header in the presigned form.
    if (sendHeader) req.Header.Set(kContentSha256Header, digest);
    return Ok();
  }

  void canonicalHeaders(const request::Header::Map& headers, std::string& canonical) {
    // The host is signed in every request, even when no other header is.
    std::vector<std::string> names{"host"};
    SignedHeaderVals& vals = out.SignedHeaderVals;
    for (const auto& [name, values] : headers) {
      // Host is the request's Host (its own line below), never a map entry.
      if (!IgnoredHeaders().IsValid(name) || name == "Host") continue;
      std::string lname = name;
      std::transform(lname.begin(), lname.end(), lname.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      // Names that differ only in letter case share one entry: their values are joined under the
      // lower-case name, and the name is listed once.
      auto [it, added] = vals.try_emplace(lname);
      it->second.insert(it->second.end(), values.begin(), values.end());
      if (added) names.push_back(std::move(lname));
    }
    // The signed header list and the canonical lines both follow this order and must name the same
    // headers in it.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!out.SignedHeaders.empty()) out.SignedHeaders += ';';
      out.SignedHeaders += n;
    }
    // The list is itself a signed query value, so this must happen before build encodes the query.
    if (isPresign) query[std::string(kSignedHeadersQuery)] = {out.SignedHeaders};
    for (size_t i = 0; i < names.size(); ++i) {
      std::string line = names[i] + ":";
      if (names[i] == "host") {
        line += hostOf(req);
      } else {
        const auto& values = vals[names[i]];
        for (size_t v = 0; v < values.size(); ++v) {
          if (v > 0) line += ',';
          line += values[v];
        }
      }
      if (i > 0) canonical += '\n';
      // The lines are joined without a trailing line break; build adds the breaks that close the
      // block.
      canonical += tidyLine(std::move(line));
    }
  }

  // Order matters throughout: date, expiry, credential and digest first, then the headers, then
  // the query text, and the signature over all of it. In the header form a failed body digest
  // returns with the new date header already on the request.
  Status build() {
    const std::string longTime = FormatTime(time);
    if (isPresign) {
      query[std::string(kDateQuery)] = {longTime};
      // Whole seconds, with any fraction cut off: 90.5 seconds becomes "90".
      query[std::string(kExpiresQuery)] = {
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expire).count())};
    } else {
      req.Header.Set(kDateHeader, longTime);
    }

    // Date, region and service must be the same values that feed the key derivation below. A time
    // on 4 March 2021 gives a scope that starts with "20210304/".
    out.CredentialScope = FormatShortTime(time) + "/" + std::string(region) + "/" + std::string(service) + "/" +
                          std::string(kScopeTerminator);
    if (isPresign) query[std::string(kCredentialQuery)] = {creds.AccessKeyID + "/" + out.CredentialScope};

    std::string digest;
    if (auto st = bodyDigest(digest); !st) return st;

    // The headers to sign; in the presigned form those the service reads from the query move
    // there, the request's own header map unchanged.
    const request::Header::Map* toSign = &req.Header.map();
    request::Header::Map kept;
    if (isPresign && !signer.DisableHeaderHoisting) {
      for (const auto& [name, values] : req.Header.map()) {
        if (AllowedQueryHoisting().IsValid(name)) {
          // Replaces any query value of the same name, so a moved header wins over what the URL
          // held.
          query[name] = values;
        } else {
          kept.emplace(name, values);
        }
      }
      toSign = &kept;
    }
    std::string canonical;
    canonicalHeaders(*toSign, canonical);

    // The same text goes into the URL and into the canonical string, so what is sent and what is
    // signed cannot differ in order or escaping.
    req.URL.RawQuery = encodeQuery(query);
    // An empty path is signed as "/"; the request's own path is left as it is.
    std::string path = req.URL.Path.empty() ? std::string("/") : req.URL.Path;
    if (!signer.DisableURIPathEscaping) path = protocol::EscapePath(path, false);
    out.CanonicalString = req.Method;
    out.CanonicalString.append("\n").append(path).append("\n").append(req.URL.RawQuery).append("\n");
    // The first of the two breaks ends the last header line and the second leaves an empty line
    // before the signed header names.
    out.CanonicalString.append(canonical).append("\n\n").append(out.SignedHeaders).append("\n").append(digest);

    out.StringToSign = std::string(kAlgorithm) + "\n" + longTime + "\n" + out.CredentialScope + "\n" +
                       commons::Sha256Hex(out.CanonicalString);

    // Each result keys the next step: secret, then date, region, service and terminator. The final
    // key therefore holds for one day, region and service only.
    const Mac k1 = hmac(std::string(kKeyPrefix) + creds.SecretAccessKey, FormatShortTime(time));
    const Mac k2 = hmac(view(k1), region);
    const Mac k3 = hmac(view(k2), service);
    const Mac key = hmac(view(k3), kScopeTerminator);
    const Mac sig = hmac(view(key), out.StringToSign);
    out.Signature = hex(sig.data(), sig.size());

    if (isPresign) {
      // Appended after signing, since a signature cannot cover itself. The query already holds the
      // other signing values, so the "&" has something before it.
      req.URL.RawQuery.append("&").append(kSignatureQuery).append("=").append(out.Signature);
    } else {
      // Replaces the value of an earlier signing, which IgnoredHeaders kept out of the signed
      // headers.
      req.Header.Set(kAuthorizationHeader, std::string(kAlgorithm) + " Credential=" + creds.AccessKeyID + "/" +
                                               out.CredentialScope + ", SignedHeaders=" + out.SignedHeaders +
                                               ", Signature=" + out.Signature);
    }
    return Ok();
  }

  // The dump shows neither the session token nor the signature.
  void logSigningInfo() const {
    auto mask = [&](std::string s) {
      for (std::string_view secret : {std::string_view(creds.SessionToken), std::string_view(out.Signature)}) {
        if (secret.empty()) continue;
        // The escaped form is masked as well as the raw one: a token holding "/" stands in the
        // presigned query as "%2F", where a search for the raw text would not find it.
        s = replaceAll(std::move(s), protocol::EscapePath(secret, true), "xxxxx");
        s = replaceAll(std::move(s), secret, "xxxxx");
      }
      return s;
    };
    std::string signedUrl;
    if (isPresign)
      signedUrl = "\n---[ SIGNED URL ]------------------------------------\n" + commons::MaskUrlPassword(req.URL.String());
    config::LogLine(*signer.Logger,
                    mask("DEBUG: Request Signature:\n---[ CANONICAL STRING  ]-----------------------------\n" +
                         out.CanonicalString + "\n---[ STRING TO SIGN ]--------------------------------\n" +
                         out.StringToSign + signedUrl + "\n-----------------------------------------------------"));
  }
};

TimePoint now(const Signer& s) { return s.currentTimeFn ? s.currentTimeFn() : std::chrono::system_clock::now(); }

// Steps before the credentials are read: the query, and a fresh time for a request signed before.
Ctx prepare(const Signer& signer, request::HTTPRequest& req, std::shared_ptr<body::Reader> body,
            std::string_view service, std::string_view region, std::chrono::nanoseconds expire, bool isPresign,
            TimePoint signTime) {
  // The values follow the field order of Ctx, so a field inserted there needs its place here. The
  // caller's signTime holds unless the request turns out to be signed already.
  Ctx ctx{signer,   req,    std::move(body), service, region, parseQuery(req.URL.RawQuery),
          signTime, expire, isPresign,       {},      {}};
  if (ctx.isRequestSigned()) {
    // Signing again, as on a retry, takes the present clock time, since the caller's signTime may
    // be long past.
    ctx.time = now(signer);
    if (isPresign) {
      // Headers moved into the query by an earlier signing are not erased here; build overwrites
      // them from the request's header map.
      for (auto name : kPresignQueryNames) ctx.query.erase(std::string(name));
      req.URL.RawQuery = encodeQuery(ctx.query);
    }
  }
  return ctx;
}

// The host is settled and the token placed before build, because both are signed. The credentials
// must already be in ctx.
Result<Signing> finish(Ctx& ctx) {
  request::SanitizeHostForHeader(ctx.req);
  ctx.assignSecurityValues();
  if (auto st = ctx.build(); !st) return Fail(st.error());
  // The request gets the very body that was hashed, a null one included. A presigned request keeps
  // its own Body.
  if (!ctx.signer.DisableRequestBodyOverwrite && !ctx.isPresign) ctx.req.Body = ctx.body;
  if ((ctx.signer.Debug & kLogDebugWithSigning) == kLogDebugWithSigning && ctx.signer.Logger) ctx.logSigningInfo();
  ctx.out.Time = ctx.time;
  // The move empties ctx.out, so the record is spent after this.
  return std::move(ctx.out);
}

}  // namespace

// The first 8 characters of the long form, "20210304T050607Z" giving "20210304", so the two texts
// agree on the day when made from one time.
std::string FormatShortTime(TimePoint t) { return FormatTime(t).substr(0, 8); }

std::string FormatTime(TimePoint t) {
  // "2021-03-04T05:06:07Z" without its separators.
  std::string rfc = commons::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(t));
  std::string out;
  out.reserve(16);
  for (char c : rfc)
    if (c != '-' && c != ':') out += c;
  return out;
}

// Options run after the credentials are set, so an option may replace them, and a later option
// overrides an earlier one.
Signer NewSigner(std::shared_ptr<credentials::Credentials> creds, const std::vector<Option>& options) {
  Signer s;
  s.Credentials = std::move(creds);
  for (const auto& o : options) o(s);
  return s;
}

Result<Signing> Signer::Sign(request::HTTPRequest& req, std::shared_ptr<body::Reader> body, std::string_view service,
                             std::string_view region, TimePoint signTime) const {
  // The zero expiry is only a filler, as build reads it in the presigned form alone.
  return SignWithBody(req, std::move(body), service, region, std::chrono::nanoseconds(0), false, signTime);
}

Result<Signing> Signer::Presign(request::HTTPRequest& req, std::shared_ptr<body::Reader> body, std::string_view service,
                                std::string_view region, std::chrono::nanoseconds expire, TimePoint signTime) const {
  return SignWithBody(req, std::move(body), service, region, expire, true, signTime);
}

Result<Signing> Signer::SignWithBody(request::HTTPRequest& req, std::shared_ptr<body::Reader> body,
                                     std::string_view service, std::string_view region, std::chrono::nanoseconds expire,
                                     bool isPresign, TimePoint signTime) const {
  // The form is chosen by isPresign, not by the expiry. This step runs before the credentials are
  // known, so if they fail, a URL presigned earlier has already lost its old signing values.
  Ctx ctx = prepare(*this, req, std::move(body), service, region, expire, isPresign, signTime);
  if (!Credentials) return Fail("no credentials to sign the request with");
  // The request's context goes along with the fetch, and the credentials are asked for at each
  // signing instead of being kept from the last one.
  auto creds = Credentials->GetWithContext(req.Context);
  if (!creds) return Fail(creds.error());
  ctx.creds = std::move(*creds);
  return finish(ctx);
}

Result<Signing> Signer::SignWithValue(request::HTTPRequest& req, std::shared_ptr<body::Reader> body,
                                      std::string_view service, std::string_view region,
                                      std::chrono::nanoseconds expire, bool isPresign, TimePoint signTime,
                                      const credentials::Value& creds) const {
  // The signer's own Credentials are not touched here, so this also works when they are null.
  Ctx ctx = prepare(*this, req, std::move(body), service, region, expire, isPresign, signTime);
  ctx.creds = creds;
  return finish(ctx);
}

}  // namespace fg::cloudsdk::signer
