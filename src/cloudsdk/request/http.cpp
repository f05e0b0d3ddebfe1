/*
 * Holds header values under canonical names and takes URLs apart and puts them together again.
 * Each Header lookup or change by name first passes through CanonicalHeaderKey, so callers may
 * spell names in any case. ParseURL fills the parts of a URL, String joins them, and Hostname and
 * Port split the Host part on demand.
 */
#include "cloudsdk/request/http.h"

#include <fmt/format.h>

#include "commons/url.h"

namespace fg::cloudsdk::request {

namespace {

bool ValidHeaderFieldByte(unsigned char c) {
  // The token characters of a header name.
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours
  // '@' and '[' become 0x60 and 0x7B, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before anything is changed, so an odd name is never half converted.
  for (unsigned char c : name)
    if (!ValidHeaderFieldByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter upper case, any other byte makes it lower: "x-aMZ-id" becomes
    // "X-Amz-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

// The pointer leads into the map itself: null when the name is absent, and no longer valid once
// that entry is deleted.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }

bool Header::Has(std::string_view name) const { return m_.contains(CanonicalHeaderKey(name)); }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  // Without a scheme a host still gets its slashes, giving "//host/path".
  if (!Scheme.empty() || !Host.empty()) {
    out += "//";
    if (!User.empty()) out += User + "@";
    out += Host;
  }
  // Keeps a path without a leading slash from running into the host name.
  if (!Path.empty() && Path.front() != '/' && !Host.empty()) out += '/';
  out += Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.find(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  std::size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return {};
    // The search for the port starts behind the bracket, because the colons before it belong to
    // the address: "[::1]:8080" is searched from index 5 and gives "8080".
    from = close + 1;
  }
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view text) {
  auto u = commons::ParseUrl(text);
  if (!u) return Fail(u.error());
  URL out;
  out.Scheme = u->scheme;
  // The user information as written (escapes kept), as the one reading found it.
  if (u->hasUser) out.User = u->userinfo;
  out.Host = u->HostPort();
  out.Path = u->path;
  out.RawQuery = u->query;
  out.Fragment = u->fragment;
  return out;
}

// Compare with this pointer, not by content: another empty reader is not recognised as NoBody. The
// object is never freed, so it stays usable while the program shuts down.
const std::shared_ptr<body::Reader>& NoBody() {
  // A reader of nothing, told apart by its address.
  static const auto* b = new std::shared_ptr<body::Reader>(body::NewBytesReader(""));
  return *b;
}

}  // namespace fg::cloudsdk::request
