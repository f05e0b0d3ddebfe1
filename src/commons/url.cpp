#include "commons/url.h"

#include <optional>

#include "commons/quote.h"

namespace fg::commons {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the parts of scheme://userinfo@hostport/rest lie in the text.
struct Split {
  std::string_view scheme;
  std::optional<std::string_view> userinfo;
  size_t userinfoAt = 0;
  std::string_view hostport;
  std::string_view rest;  // path, query and fragment
};

std::optional<Split> split(std::string_view t) {
  size_t sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(t[0])) return std::nullopt;
  for (size_t i = 1; i < sep; ++i) {
    char c = t[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Split s;
  s.scheme = t.substr(0, sep);
  size_t at = sep + 3;
  size_t end = t.find_first_of("/?#", at);
  if (end == std::string_view::npos) end = t.size();
  std::string_view authority = t.substr(at, end - at);
  s.rest = t.substr(end);
  size_t userEnd = authority.rfind('@');
  if (userEnd != std::string_view::npos) {
    s.userinfo = authority.substr(0, userEnd);
    s.userinfoAt = at;
    authority.remove_prefix(userEnd + 1);
  }
  s.hostport = authority;
  return s;
}

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      return Fail("malformed %-escape");
    }
    out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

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

}  // namespace

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h.append(":").append(port);
  return h;
}

namespace {

std::nullopt_t fail(std::string& reason, std::string_view why) {
  reason = why;
  return std::nullopt;
}

// The URL as its grammar reads it, or nullopt with why not in reason. Reasons never quote parts
// of the URL: in a malformed URL a part may be a piece of a password.
std::optional<Url> parseUrl(std::string_view text, std::string& reason) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(reason, "holds a control character");
  }
  auto s = split(text);
  if (!s) return fail(reason, "no scheme");

  Url u;
  u.scheme.reserve(s->scheme.size());
  for (char c : s->scheme) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  if (s->userinfo) {
    if (!validUserinfo(*s->userinfo)) return fail(reason, "invalid userinfo");
    std::string_view name = *s->userinfo;
    std::string_view pass;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      pass = name.substr(colon + 1);
      name = name.substr(0, colon);
      u.hasPassword = true;
    }
    auto user = unescape(name);
    if (!user) return fail(reason, user.error().Message());
    auto password = unescape(pass);
    if (!password) return fail(reason, password.error().Message());
    u.hasUser = true;
    u.user = std::move(*user);
    u.password = std::move(*password);
  }

  std::string_view hp = s->hostport;
  std::string_view portPart;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail(reason, "missing ']' in host");
    u.host = std::string(hp.substr(1, close - 1));
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(reason, "the port is not a number");
      portPart = after;
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      portPart = hp.substr(colon);
      hp = hp.substr(0, colon);
    }
    for (char c : hp) {
      if (c == ' ' || c == '[' || c == ']') return fail(reason, fmt::format("the host holds \"{}\"", c));
    }
    u.host = std::string(hp);
  }
  if (!portPart.empty()) {
    for (char c : portPart.substr(1)) {
      if (!isDigit(c)) return fail(reason, "the port is not a number");
    }
    u.port = std::string(portPart.substr(1));
  }

  // A blank cannot stand in a URL as written; read as part of a path, a trailing one (a setting
  // copied with it) would take what precedes it for a host.
  std::string_view rest = s->rest;
  if (rest.find(' ') != std::string_view::npos) return fail(reason, "the path, query or fragment holds \" \"");
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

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
  // A text that does not parse (a password holding an unescaped "/", "?" or "#", a byte a URL
  // cannot carry, a trailing blank or line end, no scheme) has no sure user part: any "@" may end
  // it, so nothing up to the last one shows, the name neither.
  std::string reason;
  if (!parseUrl(url, reason)) return HideUserPart(url);
  // Parsed, it shows as it was read: the user part the grammar found, its password masked, and
  // the host and port that a request goes to.
  const auto s = split(url);
  if (!s->userinfo) return std::string(url);
  const size_t colon = s->userinfo->find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, s->userinfoAt + colon + 1));
  out += "xxxxx";
  out.append(url.substr(s->userinfoAt + s->userinfo->size()));
  return out;
}

// The URL itself is escaped and cut: a setting or a peer chose it, control bytes and all.
Result<Url> ParseUrl(std::string_view text) {
  std::string reason;
  auto u = parseUrl(text, reason);
  if (!u) return Fail(Error::Format("URL {}: {}", QuoteUrl(text), reason));
  return std::move(*u);
}

}  // namespace fg::commons
