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

// For error texts about a URL that may be malformed: everything from the first ":" after the
// scheme to the last "@" is hidden, so a password holding an unescaped "/", "?" or "#" does not
// show either (at the price of hiding a harmless port and path now and then).
std::string maskForError(std::string_view t) {
  size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::string(t);
  size_t at = t.rfind('@');
  size_t colon = t.find(':', sep + 3);
  if (at == std::string_view::npos || at < sep + 3 || colon == std::string_view::npos || colon > at)
    return std::string(t);
  return std::string(t.substr(0, colon + 1)) + "xxxxx" + std::string(t.substr(at));
}

}  // namespace

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h.append(":").append(port);
  return h;
}

std::string QuoteUrl(std::string_view url) { return QuoteCut(MaskUrlPassword(url), kMaxShownUrl, "URL"); }

std::string ShownUrl(std::string_view url) { return CutText(MaskUrlPassword(url), kMaxShownUrl, "URL"); }

std::string MaskUrlPassword(std::string_view url) {
  auto s = split(url);
  if (!s || !s->userinfo) return std::string(url);
  size_t colon = s->userinfo->find(':');
  if (colon == std::string_view::npos) return std::string(url);
  size_t from = s->userinfoAt + colon + 1;
  size_t to = s->userinfoAt + s->userinfo->size();
  std::string out(url.substr(0, from));
  out += "xxxxx";
  out.append(url.substr(to));
  return out;
}

// Reasons never quote parts of the URL: in a malformed URL a part may be a piece of a password.
// The URL itself is escaped and cut: a setting or a peer chose it, control bytes and all.
Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Fail(Error::Format("URL {}: {}", QuoteCut(maskForError(text), kMaxShownUrl, "URL"), reason));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("holds a control character");
  }
  auto s = split(text);
  if (!s) return fail("no scheme");

  Url u;
  u.scheme.reserve(s->scheme.size());
  for (char c : s->scheme) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  if (s->userinfo) {
    if (!validUserinfo(*s->userinfo)) return fail("invalid userinfo");
    std::string_view name = *s->userinfo;
    std::string_view pass;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      pass = name.substr(colon + 1);
      name = name.substr(0, colon);
      u.hasPassword = true;
    }
    auto user = unescape(name);
    if (!user) return fail(user.error().Message());
    auto password = unescape(pass);
    if (!password) return fail(password.error().Message());
    u.hasUser = true;
    u.user = std::move(*user);
    u.password = std::move(*password);
  }

  std::string_view hp = s->hostport;
  std::string_view portPart;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(hp.substr(1, close - 1));
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("the port is not a number");
      portPart = after;
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      portPart = hp.substr(colon);
      hp = hp.substr(0, colon);
    }
    for (char c : hp) {
      if (c == ' ' || c == '[' || c == ']') return fail(fmt::format("the host holds \"{}\"", c));
    }
    u.host = std::string(hp);
  }
  if (!portPart.empty()) {
    for (char c : portPart.substr(1)) {
      if (!isDigit(c)) return fail("the port is not a number");
    }
    u.port = std::string(portPart.substr(1));
  }

  std::string_view rest = s->rest;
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

}  // namespace fg::commons
