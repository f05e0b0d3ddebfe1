#include "commons/url.h"

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "commons/dynlib.h"
#include "commons/quote.h"

namespace fg::commons {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the authority of a URL (or of a proxy setting written without a scheme) starts: after
// "scheme://" when the text opens with one, else at the text's start.
size_t authorityStart(std::string_view t) {
  size_t sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(t[0])) return 0;
  for (size_t i = 1; i < sep; ++i) {
    char c = t[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return sep + 3;
}

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text with its percent-escapes decoded; a "%" that starts none stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && unhex(text[i + 1]) >= 0 && unhex(text[i + 2]) >= 0) {
      out += static_cast<char>(unhex(text[i + 1]) * 16 + unhex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The HTTP library's URL interface, the one reader of URLs: bound by the first URL read, so a
// program that reads none (and a start that shows no URL with an "@") never maps the library.
// Never closed: the library stays for the process's life, as the HTTP client's binding does.
struct UrlApi {
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) cleanup;
  decltype(&::curl_url_set) set;
  decltype(&::curl_url_get) get;
  decltype(&::curl_url_strerror) strerror;
  decltype(&::curl_free) free;
};

constexpr const char* kUrlLibrary = "libcurl.so.4";

Result<const UrlApi*> urlApi() {
  static const Result<UrlApi> loaded = []() -> Result<UrlApi> {
    auto lib = OpenLibrary(kUrlLibrary);
    if (!lib) return Fail(lib.error());
    UrlApi api{};
    for (Status st : {
             BindSymbol(*lib, kUrlLibrary, "curl_url", api.url),
             BindSymbol(*lib, kUrlLibrary, "curl_url_cleanup", api.cleanup),
             BindSymbol(*lib, kUrlLibrary, "curl_url_set", api.set),
             BindSymbol(*lib, kUrlLibrary, "curl_url_get", api.get),
             BindSymbol(*lib, kUrlLibrary, "curl_url_strerror", api.strerror),
             BindSymbol(*lib, kUrlLibrary, "curl_free", api.free),
         }) {
      if (!st) return Fail(st.error());
    }
    return api;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

// A URL as the library read it: its parts, and the user name as written (escapes kept), which
// the mask shows.
struct Reading {
  Url url;
  std::string userWritten;
};

std::nullopt_t fail(std::string& reason, std::string_view why) {
  reason = why;
  return std::nullopt;
}

// The URL as the library reads it (any scheme, which it does not check), or nullopt with why not
// in reason. A text the library refuses, or reads with no host, is no URL here. Reasons never
// quote parts of the URL: in a malformed URL a part may be a piece of a password.
std::optional<Reading> read(std::string_view text, std::string& reason) {
  // The library reads a text up to a NUL: what follows would be dropped unseen.
  if (text.find('\0') != std::string_view::npos) return fail(reason, "holds a control character");
  auto api = urlApi();
  if (!api) return fail(reason, api.error().Message());
  const UrlApi& a = **api;
  std::unique_ptr<CURLU, decltype(a.cleanup)> u(a.url(), a.cleanup);
  if (!u) return fail(reason, "out of memory");
  const std::string owned(text);
  if (CURLUcode rc = a.set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(reason, a.strerror(rc));
  // A part the URL lacks reads as none; one that cannot be read (decoded to a NUL) fails.
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) -> std::optional<bool> {
    char* v = nullptr;
    const CURLUcode rc = a.get(u.get(), which, &v, flags);
    if (rc == CURLUE_OK && v != nullptr) {
      out = v;
      a.free(v);
      return true;
    }
    a.free(v);
    switch (rc) {
      case CURLUE_NO_SCHEME: case CURLUE_NO_USER: case CURLUE_NO_PASSWORD: case CURLUE_NO_HOST:
      case CURLUE_NO_ZONEID: case CURLUE_NO_PORT: case CURLUE_NO_QUERY: case CURLUE_NO_FRAGMENT:
      case CURLUE_NO_OPTIONS:
        return false;
      default:
        reason = a.strerror(rc);
        return std::nullopt;
    }
  };
  Reading r;
  Url& url = r.url;
  const struct {
    CURLUPart which;
    unsigned flags;
    std::string* out;
    bool* has;
  } parts[] = {
      {CURLUPART_SCHEME, 0, &url.scheme, nullptr},
      {CURLUPART_USER, 0, &r.userWritten, &url.hasUser},
      {CURLUPART_PASSWORD, 0, &url.password, &url.hasPassword},
      {CURLUPART_HOST, 0, &url.host, nullptr},
      {CURLUPART_ZONEID, CURLU_URLDECODE, &url.zone, nullptr},
      {CURLUPART_PORT, 0, &url.port, nullptr},
      {CURLUPART_PATH, 0, &url.path, nullptr},
      {CURLUPART_QUERY, 0, &url.query, nullptr},
      {CURLUPART_FRAGMENT, 0, &url.fragment, nullptr},
  };
  for (const auto& p : parts) {
    auto got = part(p.which, p.flags, *p.out);
    if (!got) return std::nullopt;
    if (p.has != nullptr) *p.has = *got;
  }
  if (url.host.empty()) return fail(reason, "no host");
  // Decoded as the library decodes them when it sends them, control bytes kept: each user of a
  // URL says which it refuses (the library would refuse them only once the transfer starts).
  if (url.hasUser) url.userinfo = r.userWritten + (url.hasPassword ? ":" + url.password : "");
  url.user = percentDecoded(r.userWritten);
  url.password = percentDecoded(url.password);
  if (url.host.size() >= 2 && url.host.front() == '[') url.host = url.host.substr(1, url.host.size() - 2);
  // The library gives a URL without a path the path "/"; such a URL keeps none.
  const size_t from = authorityStart(text) == 0 ? text.find(':') + 1 : authorityStart(text);
  size_t at = from;
  while (at < text.size() && text[at] == '/') ++at;
  const size_t end = text.find_first_of("/?#", at);
  if (url.path == "/" && (end == std::string_view::npos || text[end] != '/')) url.path.clear();
  return r;
}

}  // namespace

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + (zone.empty() ? "" : "%25" + zone) + "]" : host;
  if (!port.empty()) h.append(":").append(port);
  return h;
}

std::string QuoteUrl(std::string_view url) { return QuoteCut(MaskUrlPassword(url), kMaxShownUrl, "URL"); }

std::string ShownUrl(std::string_view url) { return CutText(MaskUrlPassword(url), kMaxShownUrl, "URL"); }

std::string HideUserPart(std::string_view text) {
  const size_t from = authorityStart(text);
  const size_t last = text.rfind('@');
  if (last == std::string_view::npos || last < from) return std::string(text);
  std::string out(text.substr(0, from));
  out += "xxxxx";
  out.append(text.substr(last));
  return out;
}

std::string MaskUrlPassword(std::string_view url) {
  // No "@", no user part in any reading.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  // A text the library refuses or reads with no host (a password holding an unescaped "/", "?"
  // or "#", a byte a URL cannot carry, a bad port, no scheme) has no sure user part: any "@" may
  // end it, so nothing up to the last one shows, the name neither.
  std::string reason;
  const auto r = read(url, reason);
  if (!r) return HideUserPart(url);
  // Read, it shows rebuilt from what the library read: the user name as written, the password
  // masked, and the host and port that a request goes to.
  const Url& u = r->url;
  std::string out = u.scheme + "://";
  if (u.hasUser) out += r->userWritten + (u.hasPassword ? ":xxxxx" : "") + "@";
  out += u.HostPort();
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

// The URL itself is escaped and cut: a setting or a peer chose it, control bytes and all.
Result<Url> ParseUrl(std::string_view text) {
  std::string reason;
  auto r = read(text, reason);
  if (!r) return Fail(Error::Format("URL {}: {}", QuoteUrl(text), reason));
  return std::move(r->url);
}

}  // namespace fg::commons
