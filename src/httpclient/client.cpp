#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "httpclient/httpclient.h"
#include "httpclient/curl_internal.h"
#include "httpclient/tls_internal.h"
#include "commons/base64.h"
#include "commons/fd.h"
#include "commons/http_status.h"
#include "commons/parse_int.h"
#include "commons/quote.h"
#include "commons/url.h"
#include "proxy/proxy.h"

namespace fg::httpclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kExpectContinueMs = 1000;
constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

void removeHeaders(Headers& h, std::initializer_list<std::string_view> names) {
  std::erase_if(h, [&](const auto& kv) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(kv.first, n); });
  });
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// "Get", "Post": how a failed request names its method.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Transfer errors name hosts and ports, not credentials; this is the second line of defence.
// Very short secrets are left alone: masking every "a" would only garble the text.
std::string replaceAll(std::string text, std::string_view secret, std::string_view with) {
  if (secret.size() < 4) return text;
  for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, secret.size(), with);
  return text;
}

bool isHttps(std::string_view url) {
  return url.size() > 8 && iequals(url.substr(0, 8), "https://");
}

// What kind of transport failure a transfer's code is, for the retry rules. A broken connection
// counts as broken while writing when the body was not all sent: curl reads the socket while it
// uploads (to see an early reply), so a reset during the upload may well surface on a read.
std::optional<ErrorKind> transportKind(CURLcode rc, long osErr, std::string_view reason, bool bodyUnsent) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kResolveFailure;
    case CURLE_COULDNT_CONNECT:
      if (osErr == ECONNREFUSED) return kConnectionRefused;
      return std::nullopt;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return kTlsFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // The TLS layer names the system error in its text ("..., errno 104") where the transfer
      // records none.
      if (osErr == 0) {
        if (auto at = reason.rfind(", errno "); at != std::string_view::npos) {
          std::string_view digits = reason.substr(at + 8);
          std::from_chars(digits.data(), digits.data() + digits.size(), osErr);
        }
      }
      if (osErr == ECONNRESET || osErr == ECONNABORTED || osErr == EPIPE)
        return rc == CURLE_SEND_ERROR || bodyUnsent ? kResetOnWrite : kResetOnRead;
      // An alert or a broken record after the handshake (a TLS 1.3 server refusing our
      // certificate says so on our first read); a close without close_notify is no TLS failure.
      if (osErr == 0 && reason.find("SSL") != std::string_view::npos && reason.find("unexpected eof") == std::string_view::npos)
        return kTlsFailure;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Whether the library refused the URL or the proxy setting itself, which the checks before it
// let pass: the same request would be refused the same way again.
bool unusable(CURLcode rc, std::string_view reason) {
  return rc == CURLE_URL_MALFORMAT ||
         (rc == CURLE_COULDNT_RESOLVE_PROXY && reason.starts_with("Unsupported proxy syntax"));
}

// The most bytes of the library's error text an error shows: its buffer holds a quarter of that,
// which escaping may make up to four times longer, so nothing of it is lost.
constexpr std::size_t kMaxShownReason = 4 * CURL_ERROR_SIZE;

// The error tagged with each kind: the first tags it, each further one a wrapper with the same
// text (an error carries one kind; Is looks through the causes).
Error withKinds(Error e, const std::vector<ErrorKind>& kinds) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) e = Error::WithCause(e.Message(), e);
    e = e.Tagged(kinds[i]);
  }
  return e;
}

// An RFC 9110 token: what a method and a header name must be.
bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kSpecials.find(c) != std::string_view::npos;
  });
}

// A header value may hold any byte but CR, LF, NUL and the other control bytes (tab allowed):
// those would end the header early and let the rest pass for headers or a request of its own.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Refuses what would change the request's meaning on the wire; names no header value (it may be
// a secret).
std::optional<std::string> badRequestPart(std::string_view method, const Headers& headers) {
  if (!isToken(method)) return fmt::format("invalid method {}", commons::Quote(method));
  for (const auto& [k, v] : headers) {
    if (!isToken(k)) return fmt::format("invalid header field name {}", commons::Quote(k));
    if (!isFieldValue(v)) return fmt::format("invalid header field value for {}", commons::Quote(k));
  }
  return std::nullopt;
}

// A URL as an error shows it, quoted: its password masked, its control characters escaped and
// its length bounded, since a peer may have chosen part of it (a path step it sent, a redirect).
std::string shownUrl(std::string_view url) { return commons::QuoteUrl(url); }

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why the text cannot be handed to the HTTP library as a URL, if it cannot: a byte a URL
// cannot carry as written, that is a control byte, a blank, DEL or a byte above ASCII (such
// bytes go percent-encoded). The library reads its texts up to a NUL, so a URL holding one
// would go out cut there, to some other resource.
std::optional<std::string> badUrlByte(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto b = static_cast<unsigned char>(url[i]);
    if (b <= 0x20 || b >= 0x7f) return fmt::format("byte {:#04x} at offset {} cannot stand in a URL", b, i);
  }
  return std::nullopt;
}

// text with its percent-escapes decoded; a "%" that starts none stays as it is.
std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// text percent-escaped but for letters, digits and "-._~": the library decodes the user name and
// password of a proxy's URL, so each goes in escaped and arrives as the setting meant it.
std::string percentEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Why the URL's user name or password, percent-decoded as the library decodes them when they go
// out, cannot be sent: a NUL would cut them where the library reads them, and no other control
// byte belongs in one. Neither is quoted (either may be a secret). Raw control bytes are refused
// before (badUrlByte); here only escapes are left to look at.
std::optional<std::string> badUserinfo(std::string_view user, std::string_view password) {
  for (std::string_view part : {user, password}) {
    const std::string decoded = percentDecoded(part);
    if (std::any_of(decoded.begin(), decoded.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return b < 0x20 || b == 0x7f;
        }))
      return "the user name or password holds a control byte once decoded";
  }
  return std::nullopt;
}

// Why a host name, percent-decoded, cannot be looked up or dialled: a host name here is printable
// ASCII (an international name goes in its ASCII form), since the library would refuse any other
// byte only when the transfer starts. An IPv6 address's zone ("%25" and a name after it), which
// the library keeps apart from the host, is held to the same.
std::optional<std::string> badHost(std::string_view host, std::string_view what = "host") {
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return fmt::format("the {} holds the byte {:#04x} once decoded", what, b);
  }
  return std::nullopt;
}

// The pieces of a URL a request needs.
struct UrlParts {
  std::string scheme, host, port, password;
};

// A URL that cannot be used (bytes it cannot carry, a form that does not parse, a scheme the
// client does not speak, a user name, password or host that holds what none can once decoded)
// fails tagged kInvalidRequest: it would fail the same way again.
Result<UrlParts> parseUrl(const CurlApi& api, const std::string& url) {
  if (auto bad = badUrlByte(url)) return Fail(Error(*bad).Tagged(kInvalidRequest));
  CURLU* u = api.url();
  if (u == nullptr) return Fail(Error("out of memory"));
  auto cleanup = [&] { api.url_cleanup(u); };
  if (CURLUcode rc = api.url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    cleanup();
    return Fail(Error(api.url_strerror(rc)).Tagged(kInvalidRequest));
  }
  UrlParts p;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (api.url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
    api.free(v);
  };
  std::string user, password, zone;
  get(CURLUPART_SCHEME, p.scheme, 0);
  get(CURLUPART_HOST, p.host, 0);  // the library keeps it decoded
  get(CURLUPART_ZONEID, zone, 0);  // but not the zone, which it would not decode with a control byte in it
  get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  get(CURLUPART_USER, user, 0);
  get(CURLUPART_PASSWORD, password, 0);
  get(CURLUPART_PASSWORD, p.password, CURLU_URLDECODE);
  cleanup();
  if (auto bad = badUserinfo(user, password)) return Fail(Error(*bad).Tagged(kInvalidRequest));
  if (auto bad = badHost(p.host)) return Fail(Error(*bad).Tagged(kInvalidRequest));
  if (auto bad = badHost(percentDecoded(zone), "IPv6 zone")) return Fail(Error(*bad).Tagged(kInvalidRequest));
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.scheme != "http" && p.scheme != "https")
    return Fail(Error::Format("unsupported protocol scheme \"{}\"", p.scheme).Tagged(kInvalidRequest));
  return p;
}

// A redirect's Location made absolute against the URL that answered; empty when it cannot be.
std::string resolveLocation(const CurlApi& api, const std::string& base, const std::string& location) {
  CURLU* u = api.url();
  if (u == nullptr) return {};
  std::string out;
  if (api.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      api.url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (api.url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) out = v;
    api.free(v);
  }
  api.url_cleanup(u);
  return out;
}

// Whether a redirect keeps a signed request where its signature was made: https on both ends,
// the same host and the same port.
bool sameHttpsOrigin(const CurlApi& api, const std::string& from, const std::string& to) {
  auto f = parseUrl(api, from);
  auto t = parseUrl(api, to);
  return f && t && f->scheme == "https" && t->scheme == "https" && iequals(f->host, t->host) && f->port == t->port;
}

// The connection pool of one client and its copies, made by the first request of any of them
// (libcurl with it).
struct Pool {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::shared_ptr<const TlsConfig> tls;

  Pool() = default;
  ~Pool() {
    if (share_ != nullptr) api_->share_cleanup(share_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // libcurl and the share, or why there are none (the same answer every time).
  Result<const CurlApi*> Open() {
    std::call_once(opened_, [this] {
      auto api = Curl();
      if (!api) {
        error_ = api.error();
        return;
      }
      CURLSH* share = (*api)->share_init();
      if (share == nullptr) {
        error_ = Error("cannot create a connection pool");
        return;
      }
      (*api)->share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      (*api)->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      (*api)->share_setopt(share, CURLSHOPT_USERDATA, this);
      (*api)->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      (*api)->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      (*api)->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      api_ = *api;
      share_ = share;
    });
    if (error_) return Fail(*error_);
    return api_;
  }
  // Set once Open has succeeded.
  CURLSH* Share() const { return share_; }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

 private:
  std::once_flag opened_;
  const CurlApi* api_ = nullptr;
  CURLSH* share_ = nullptr;
  std::optional<Error> error_;
};

// What one transfer collects.
struct Transfer {
  const TlsConfig* tls = nullptr;
  std::optional<Error> tlsError;
  const std::function<Status(std::string_view)>* onBody = nullptr;
  const std::function<Status(int, const Headers&)>* onHeaders = nullptr;
  std::optional<Error> sinkError;
  std::stop_token stop;
  bool follow = true;
  // A signed request follows only redirects that keep its origin (sameHttpsOrigin).
  bool signedRequest = false;
  const CurlApi* api = nullptr;
  const std::string* url = nullptr;
  bool isHead = false;
  std::size_t maxBody = 0;  // 0: no cap
  const std::string* maxBodyName = nullptr;
  std::size_t bodyBytes = 0;

  int status = 0;
  Headers headers;
  bool headersDone = false;
  bool discardBody = false;
  std::string body;

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new response (after 100 Continue, say)
      t->headers.clear();
      t->headersDone = false;
      size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      t->headersDone = true;
      t->discardBody = t->follow && isFollowedRedirect(t->status) && hasHeader(t->headers, "Location");
      if (t->discardBody && t->signedRequest) {
        std::string location;
        for (const auto& [k, v] : t->headers)
          if (iequals(k, "Location")) location = v;
        t->discardBody = sameHttpsOrigin(*t->api, *t->url, resolveLocation(*t->api, *t->url, location));
      }
      t->bodyBytes = 0;
      // (No body follows the head of a reply to HEAD, nor of a 204 or 304, whatever its length says.)
      if (!t->discardBody && t->status >= 200 && t->status != 204 && t->status != 304 && t->maxBody > 0 &&
          !t->isHead) {
        // A body declared longer than the cap is refused before any of it is read.
        for (const auto& [k, v] : t->headers) {
          if (!iequals(k, "Content-Length")) continue;
          std::uint64_t declared = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
          if ((ec == std::errc() && end == v.data() + v.size() && declared > t->maxBody) ||
              ec == std::errc::result_out_of_range) {
            t->sinkError = t->tooLarge();
            return 0;
          }
        }
      }
      if (!t->discardBody && t->status >= 200 && t->onHeaders && *t->onHeaders) {
        if (auto s = (*t->onHeaders)(t->status, t->headers); !s) {
          t->sinkError = s.error();
          return 0;  // anything short of the line's size ends the transfer
        }
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view chunk(data, size * n);
    if (t->discardBody) return chunk.size();
    if (t->maxBody > 0 && chunk.size() > t->maxBody - t->bodyBytes) {
      t->sinkError = t->tooLarge();
      return 0;
    }
    t->bodyBytes += chunk.size();
    if (t->onBody && *t->onBody) {
      if (auto s = (*t->onBody)(chunk); !s) {
        t->sinkError = s.error();
        return 0;  // anything short of the chunk size ends the transfer
      }
      return chunk.size();
    }
    t->body.append(chunk);
    return chunk.size();
  }

  Error tooLarge() const {
    return Error::Format("{} exceeds {} bytes", maxBodyName ? *maxBodyName : std::string("response body"), maxBody)
        .Tagged(kBodyTooLarge);
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->stop.stop_requested() ? 1 : 0;  // non-zero aborts
  }

  static CURLcode onSslCtx(CURL*, void* sslCtx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (auto s = t->tls->Apply(static_cast<SSL_CTX*>(sslCtx)); !s) {
      t->tlsError = s.error();
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }
};

struct EasyFree {
  const CurlApi* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

struct Hop {
  Response response;
  std::string location;
};

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::shared_ptr<Pool> pool, std::chrono::nanoseconds timeout)
      : pool_(std::move(pool)), timeout_(std::max(timeout, std::chrono::nanoseconds(0))) {}

  std::chrono::nanoseconds Timeout() const override { return timeout_; }

  std::shared_ptr<const HttpClient> WithTimeout(std::chrono::nanoseconds timeout) const override {
    return std::make_shared<const CurlClient>(pool_, timeout);
  }

  Result<Response> Do(const Request& request) const override {
    std::optional<Clock::time_point> deadline;
    if (timeout_.count() > 0) deadline = Clock::now() + timeout_;

    std::string method = request.method.empty() ? "GET" : request.method;
    std::string url = request.url;
    Headers headers = request.headers;
    std::string_view body = request.body;

    if (request.httpsOnly && !isHttps(url))
      return Fail(Error::Format("{} {}: only https URLs are allowed", opName(method), shownUrl(url))
                      .Tagged(kInvalidRequest));
    if (auto bad = badRequestPart(method, headers)) {
      // A method that is no token is not repeated as the operation's name.
      return Fail(Error::Format("{} {}: {}", isToken(method) ? opName(method) : "Request",
                                shownUrl(url), *bad)
                      .Tagged(kInvalidRequest));
    }

    auto api = pool_->Open();
    if (!api)
      return Fail(Error::WithCause(
          fmt::format("{} {}: {}", opName(method), shownUrl(url), api.error().Message()),
          api.error()));

    for (int hop = 0;; ++hop) {
      auto h = perform(**api, method, url, headers, body, request, deadline);
      if (!h) return Fail(h.error());
      if (!request.followRedirects || h->location.empty() || !isFollowedRedirect(h->response.status))
        return std::move(h->response);
      // Decided on the Location header as the head's reader decided it (the redirect's body was
      // kept for the reply then), and on the URL curl would go to.
      if (request.signedRequest &&
          (!sameHttpsOrigin(**api, url, h->location) ||
           !sameHttpsOrigin(**api, url, resolveLocation(**api, url, h->response.Header("Location")))))
        return std::move(h->response);
      // A redirect not followed after all: the caller may judge the failure by this reply's status.
      const int status = h->response.status;
      auto givenUp = [status](Error e) { return Fail(e.Tagged(kReplyGivenUp, std::to_string(status))); };
      if (hop == kMaxRedirects)
        return givenUp(Error::Format("{} {}: stopped after {} redirects", opName(method), shownUrl(url),
                                     kMaxRedirects));

      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body = {};
        removeHeaders(headers, {"Content-Type", "Content-Length"});
      }
      auto from = parseUrl(**api, url);
      auto to = parseUrl(**api, h->location);
      if (!to)
        return givenUp(Error::Format("{} {}: bad redirect location: {}", opName(method), shownUrl(url),
                                     to.error().Message()));
      // Credentials stay with the host they were meant for (and its subdomains).
      if (from && !iequals(from->host, to->host) &&
          !(to->host.size() > from->host.size() && to->host.ends_with("." + from->host)))
        removeHeaders(headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
      // A Host the caller set names the server it was meant for; another one gets its own.
      if (!from || !iequals(from->host, to->host) || from->port != to->port) removeHeaders(headers, {"Host"});
      if (request.httpsOnly && !isHttps(h->location))
        return givenUp(Error::Format("{} {}: redirect to a URL that is not https refused", opName(method),
                                     shownUrl(url)));
      url = h->location;
    }
  }

 private:
  Result<Hop> perform(const CurlApi& api, const std::string& method, const std::string& url, const Headers& headers,
                      std::string_view body, const Request& request,
                      const std::optional<Clock::time_point>& deadline) const {
    const std::string shown = shownUrl(url);
    std::vector<std::string> secrets;
    auto fail = [&](std::string reason) {
      for (const auto& s : secrets) reason = replaceAll(std::move(reason), s, "xxxxx");
      return Error::Format("{} {}: {}", opName(method), shown, reason);
    };

    auto parts = parseUrl(api, url);
    if (!parts) return Fail(Error::WithCause(fail(parts.error().Message()).Message(), parts.error()));
    secrets.push_back(parts->password);
    auto proxyUrl = proxy::ProxyForRequest(parts->scheme, parts->host, parts->port);
    if (!proxyUrl) return Fail(fail(proxyUrl.error().Message()).Tagged(kInvalidRequest));
    if (auto bad = badUrlByte(request.connectAddress))
      return Fail(fail("invalid connection address: " + *bad).Tagged(kInvalidRequest));

    std::unique_ptr<CURL, EasyFree> h(api.easy_init(), EasyFree{&api});
    if (!h) return Fail(fail("cannot create a transfer"));
    CURL* c = h.get();
    Transfer t;
    t.follow = request.followRedirects;
    t.onBody = &request.onBody;
    t.onHeaders = &request.onHeaders;
    t.stop = request.stop;
    t.isHead = method == "HEAD";
    t.signedRequest = request.signedRequest;
    t.api = &api;
    t.url = &url;
    t.maxBody = request.maxBody;
    t.maxBodyName = &request.maxBodyName;
    char errbuf[CURL_ERROR_SIZE] = {};

    api.easy_setopt(c, CURLOPT_SHARE, pool_->Share());
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_URL, url.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed above, proxy chosen per hop
    api.easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

    // Connection pool, keep-alive, expect-continue.
    api.easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    api.easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    api.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    api.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    api.easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);

    // Time limits: connecting (TLS handshake included) and the whole request.
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Fail(fail("request timed out").Tagged(kTimeout));
      long whole = static_cast<long>(left.count());
      long connect = std::min<long>(whole, static_cast<long>(std::chrono::ceil<milliseconds>(timeout_).count()));
      api.easy_setopt(c, CURLOPT_TIMEOUT_MS, whole);
      api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect);
    }

    if (request.lowSpeedLimit > 0 && request.lowSpeedTime.count() > 0) {
      api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedLimit);
      api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTime.count()));
    }

    // TLS: our configuration, our ALPN list (curl's own is off so it cannot replace it).
    api.easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
    api.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (pool_->tls) {
      t.tls = pool_->tls.get();
      if (pool_->tls->HasTrustStore()) {
        api.easy_setopt(c, CURLOPT_CAINFO, nullptr);  // ours replaces the system bundle anyway
        api.easy_setopt(c, CURLOPT_CAPATH, nullptr);
      }
      api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx);
      api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
    }

    // A pinned address is reached as it is: no lookup of the host, no proxy in between.
    std::unique_ptr<curl_slist, SlistFree> connectTo(nullptr, SlistFree{&api});
    if (!request.connectAddress.empty()) {
      connectTo.reset(api.slist_append(nullptr, (parts->host + "::" + request.connectAddress + ":").c_str()));
      if (!connectTo) return Fail(fail("cannot pin the connection's address"));
      api.easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
    }

    // Proxy: exactly what the environment says for this URL, nothing curl finds by itself.
    std::string proxyText, proxyAuthorization;
    std::unique_ptr<curl_slist, SlistFree> proxyHeaders(nullptr, SlistFree{&api});
    api.easy_setopt(c, CURLOPT_NOPROXY, "");
    if (*proxyUrl && request.connectAddress.empty()) {
      commons::Url p = **proxyUrl;
      std::string scheme = p.scheme == "socks5" ? "socks5h" : p.scheme;  // names resolved by the proxy
      if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme.starts_with("socks") ? "1080" : "80";
      proxyText = scheme + "://" + p.HostPort();
      // The proxy's URL is not quoted (it may hold the password). A user name or password the
      // library would cut at a NUL, or a host it would decode, was refused with the setting.
      if (auto bad = badUrlByte(proxyText))
        return Fail(fail("invalid proxy address: " + *bad).Tagged(kInvalidRequest));
      // As the dialers do: credentials go only with a user name that is not empty. The library
      // decodes the credentials it keeps once more for every new connection of a transfer (the
      // one after a pooled connection is found closed too), so an HTTP proxy gets them in a
      // header of ours, which nothing decodes; a SOCKS proxy gets them in the proxy's URL, read
      // afresh for each connection.
      if (p.hasUser && !p.user.empty()) {
        secrets.push_back(p.password);
        if (p.scheme.starts_with("socks")) {
          const std::string user = percentEscaped(p.user), password = percentEscaped(p.password);
          secrets.push_back(password);
          proxyText = scheme + "://" + user + ":" + password + "@" + p.HostPort();
        } else {
          proxyAuthorization = "Proxy-Authorization: Basic " + commons::Base64Encode(p.user + ":" + p.password);
          proxyHeaders.reset(api.slist_append(nullptr, proxyAuthorization.c_str()));
          if (!proxyHeaders) return Fail(fail("cannot set the proxy's credentials"));
          api.easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
          api.easy_setopt(c, CURLOPT_PROXYHEADER, proxyHeaders.get());
        }
      }
      api.easy_setopt(c, CURLOPT_PROXY, proxyText.c_str());
      api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
      api.easy_setopt(c, CURLOPT_PROXY, "");
    }

    // Method and body.
    bool hasBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      api.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      api.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    // Headers as given; curl adds no Expect or form content type of its own.
    curl_slist* raw = nullptr;
    auto add = [&](const std::string& line) {
      if (curl_slist* l = api.slist_append(raw, line.c_str())) raw = l;
    };
    for (const auto& [k, v] : headers) add(v.empty() ? k + ";" : k + ": " + v);  // "Name;" sends it empty
    if (!hasHeader(headers, "Expect")) add("Expect:");
    if (hasBody && !hasHeader(headers, "Content-Type")) add("Content-Type:");
    std::unique_ptr<curl_slist, SlistFree> list(raw, SlistFree{&api});
    api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (t.stop.stop_possible()) {
      if (t.stop.stop_requested()) return Fail(fail("request canceled").Tagged(kCanceled));
      api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
      api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
      api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode rc = api.easy_perform(c);
    if (rc != CURLE_OK) {
      if (t.sinkError) return Fail(Error::WithCause(fail(t.sinkError->Message()).Message(), *t.sinkError));
      if (t.tlsError)
        return Fail(withKinds(Error::WithCause(fail(t.tlsError->Message()).Message(), *t.tlsError), {kTlsFailure}));
      const std::string reason = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
      if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested())
        return Fail(fail("request canceled").Tagged(kCanceled));
      // The library's text may name what a peer or a setting chose (a host, a certificate's name):
      // its control bytes go escaped, its quote marks stay as they read.
      bool whole = true;
      const std::string shownReason = commons::ShowUnquoted(reason, kMaxShownReason, whole);
      if (unusable(rc, reason)) return Fail(fail(shownReason).Tagged(kInvalidRequest));
      long osErr = 0;
      api.easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
      curl_off_t uploaded = 0;
      api.easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      const std::optional<ErrorKind> kind =
          transportKind(rc, osErr, reason, uploaded < static_cast<curl_off_t>(body.size()));
      std::vector<ErrorKind> kinds;
      if (kind) kinds.push_back(*kind);
      if (rc == CURLE_OPERATION_TIMEDOUT || osErr == ETIMEDOUT) kinds.push_back(kTimeout);
      if (osErr == ECONNRESET || osErr == ECONNABORTED || osErr == EAGAIN || osErr == EINTR || osErr == EMFILE ||
          osErr == ENFILE || osErr == ETIMEDOUT || kind == kResetOnRead || kind == kResetOnWrite)
        kinds.push_back(kTemporary);
      return Fail(withKinds(fail(shownReason), kinds));
    }

    Hop hop;
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    hop.response.status = static_cast<int>(status);
    hop.response.headers = std::move(t.headers);
    hop.response.body = std::move(t.body);
    hop.response.url = url;
    if (isFollowedRedirect(hop.response.status)) {
      char* loc = nullptr;
      if (api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.location = loc;
    }
    return hop;
  }

  std::shared_ptr<Pool> pool_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

Result<Response> HttpClient::Get(const std::string& url) const {
  Request r;
  r.url = url;
  return Do(r);
}

std::optional<int> GivenUpStatus(const Error& err) {
  const std::optional<std::string> payload = err.Payload(kReplyGivenUp);
  if (!payload) return std::nullopt;
  auto status = commons::ParseInt(*payload, 10, 32);
  if (!status) return std::nullopt;
  return static_cast<int>(*status);
}

std::string StatusLine(int status) {
  const std::string_view reason = commons::HttpStatusReason(status);
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

Result<Response> DoLimited(const HttpClient& client, Request request, std::size_t maxBody, std::string_view what) {
  request.onBody = nullptr;
  request.maxBody = maxBody;
  request.maxBodyName = std::string(what);
  // For a request no cap is 0; for DoLimited 0 is a cap that takes no byte.
  if (maxBody == 0) {
    request.onBody = [what](std::string_view chunk) -> Status {
      if (chunk.empty()) return Ok();
      return Fail(Error::Format("{} exceeds 0 bytes", what).Tagged(kBodyTooLarge));
    };
  }
  return client.Do(request);
}

std::shared_ptr<const HttpClient> GenerateHttpClient(std::shared_ptr<const TlsConfig> tls,
                                                     std::chrono::nanoseconds timeout) {
  auto pool = std::make_shared<Pool>();
  pool->tls = std::move(tls);
  return std::make_shared<const CurlClient>(std::move(pool), timeout);
}

std::function<Status(std::string_view)> BodyToFd(int fd) {
  return [fd](std::string_view chunk) -> Status {
    if (auto st = commons::WriteAll(fd, chunk, {}, commons::FdKind::NotSocket); !st)
      return Fail(Error::Wrap("write body", st.error()));
    return Ok();
  };
}

}  // namespace fg::httpclient
