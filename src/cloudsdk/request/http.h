#pragma once
// The HTTP request and reply of one attempt of a cloud SDK call, as the handlers see them: a
// method, a URL in parts, a header map with canonical names, an optional Host value and a
// body reader. The send handler (cloudsdk/corehandlers) puts them on the wire through the
// process's HTTP client.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/body/body.h"
#include "commons/error.h"

namespace fg::cloudsdk::request {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the others lower case. A name holding a byte that may not appear in a header name
// (a blank, a control byte, a colon ...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header values by canonical name, each name's values in the order added.
class Header {
 public:
  // The first value, empty when none.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }

  using Map = std::map<std::string, std::vector<std::string>>;
  const Map& map() const { return m_; }
  Map& map() { return m_; }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  Map m_;
};

// A URL in parts, as written on the wire: the path with its percent-escapes as written.
struct URL {
  std::string Scheme;    // lower case
  std::string User;      // "user" or "user:password" as written, without the "@"
  std::string Host;      // host or host:port; an IPv6 address in brackets
  std::string Path;      // from its "/" on, escapes as written
  std::string RawQuery;  // without the "?"
  std::string Fragment;  // without the "#"

  // scheme://[user@]host path[?query][#fragment]
  std::string String() const;
  // The host without port and brackets.
  std::string Hostname() const;
  // The port, empty when none.
  std::string Port() const;
};

// Errors read: parse "<url>": <reason>.
Result<URL> ParseURL(std::string_view text);

// The placeholder for an explicit empty body: a request carrying it sends no body.
const std::shared_ptr<body::Reader>& NoBody();

struct HTTPRequest {
  std::string Method = "POST";
  request::URL URL;
  // The Host value sent and signed; empty: the URL's host.
  std::string Host;
  request::Header Header;
  // The body of this attempt; null: none; NoBody(): the explicit empty body.
  std::shared_ptr<body::Reader> Body;
  // Gives a new reader of the body when it must be sent again (the replay function).
  std::function<Result<std::shared_ptr<body::Reader>>()> GetBody;
  std::int64_t ContentLength = 0;
  // The attached context; an empty token never stops.
  std::stop_token Context;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  request::Header Header;
  std::shared_ptr<body::Reader> Body;
  std::int64_t ContentLength = -1;
};


}  // namespace fg::cloudsdk::request
