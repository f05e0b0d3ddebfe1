#pragma once
// URLs of the form scheme://[user[:password]@]host[:port][/path][?query][#fragment], as proxy
// settings and endpoints are written.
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
  std::string host;          // an IPv6 address without its brackets
  std::string port;          // decimal digits as written; empty when none
  std::string path;          // as written, from its "/" on
  std::string query;         // as written, without the "?"
  std::string fragment;      // as written, without the "#"

  // host:port as a dialer takes it, with brackets around an IPv6 address and no ":" when the
  // port is empty.
  std::string HostPort() const;
};

// Errors read: URL "<url>": <reason>, the URL as QuoteUrl shows it.
Result<Url> ParseUrl(std::string_view text);

// The text with the password of a [scheme://]user:password@host URL replaced by "xxxxx": the
// one mask of every URL, endpoint and proxy setting that an error or a log line shows, whether
// the text parses or not. A text that parses shows as the grammar read it, so the host shown is
// the host a request goes to: its user part (the authority up to its last "@") with the password
// after the first ":" masked, the rest as written. A password may hold any byte, an unescaped
// "/", "?", "#" or "@" too, which moves where the grammar ends the authority, or leaves a text
// that does not parse; then the user part may run to any "@", so everything from the scheme's
// end (the text's start without one) up to the last "@" is masked, as HideUserPart does.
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
