#pragma once
// URLs of the form scheme://[user[:password]@]host[:port][/path][?query][#fragment], as proxy
// settings and endpoints are written, read by the HTTP library's own URL interface: the one
// reading that decides where a request goes and what its errors show. The library is bound by
// the first URL read (a text without an "@" needs none to be shown).
#include <cstddef>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::commons {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // percent-escapes decoded
  std::string password;  // percent-escapes decoded
  bool hasUser = false;
  bool hasPassword = false;  // a ":" followed the user name, even with nothing after it
  std::string userinfo;      // the user name and ":" password as written (escapes kept), no "@"
  std::string host;          // as the library reads it (escapes decoded); an IPv6 address without
                             // its brackets
  std::string zone;          // an IPv6 address's zone, decoded; empty when none
  std::string port;          // decimal digits, 0 to 65535, without leading zeros; empty when none
  std::string path;          // as the library sends it, from its "/" on; empty when none
  std::string query;         // without the "?"
  std::string fragment;      // without the "#"

  // host:port as a dialer takes it, with brackets around an IPv6 address (and its zone, escaped)
  // and no ":" when the port is empty.
  std::string HostPort() const;
};

// The URL as read; a text the library refuses, or reads with no host, fails. Errors read:
// URL "<url>": <reason>, the URL as QuoteUrl shows it and the library's reason.
Result<Url> ParseUrl(std::string_view text);

// The text with the password of a [scheme://]user:password@host URL replaced by "xxxxx": the
// one mask of every URL, endpoint and proxy setting that an error or a log line shows, whether
// the text parses or not. A text that parses shows rebuilt from what was read, so the host shown
// is the host a request goes to: the user name as written, the password masked, the host, port,
// path, query and fragment as read. A password may hold any byte, an unescaped "/", "?", "#" or
// "@" too, which moves where the authority ends, or leaves a text that does not parse (or reads
// with no host); then the user part may run to any "@", so everything from the scheme's end (the
// text's start without one) up to the last "@" is masked, as HideUserPart does.
std::string MaskUrlPassword(std::string_view url);
// The text with everything between the scheme's "://" (the text's start without one) and its last
// "@" replaced by "xxxxx"; a text without such an "@" comes back unchanged. For a text whose user
// part cannot be told: one that does not parse, or a proxy setting with an "@" after its host.
std::string HideUserPart(std::string_view text);

// The most bytes of a URL that an error or a log line shows; a longer one is cut there, with a
// note that says so.
inline constexpr std::size_t kMaxShownUrl = 4096;
// A URL (or a proxy setting, an endpoint) as an error or a log line shows it: its password
// masked (MaskUrlPassword), then escaped and cut at kMaxShownUrl by the one cutter
// (commons/quote.h), since a peer or a setting chose it and it may hold any byte. QuoteUrl puts
// it in quotes (QuoteCut), ShownUrl shows it bare (CutText), where a message sets it after a
// colon.
std::string QuoteUrl(std::string_view url);
std::string ShownUrl(std::string_view url);

}  // namespace fg::commons
