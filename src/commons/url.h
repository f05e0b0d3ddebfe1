#pragma once
// URLs of the form scheme://[user[:password]@]host[:port][/path][?query][#fragment], as proxy
// settings and endpoints are written.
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

// Errors read: parse "<url with its password masked>": <reason>.
Result<Url> ParseUrl(std::string_view text);

// The text with the password of a scheme://user:password@host URL replaced by "xxxxx"; text
// that is no such URL, or carries no password, comes back unchanged.
std::string MaskUrlPassword(std::string_view url);

}  // namespace fg::commons
