#pragma once
// Passwords that a URL or a proxy setting may carry as a user wrote them, unescaped (a generated
// one, exported as it is): each holds one of the bytes that move where a URL's grammar ends its
// parts, or that an error must escape, between pieces of letters and digits that appear nowhere
// else. The check is that no such piece shows: then neither the password, nor any part of it,
// escaped or decoded, reached the text. Header only, in fg_testing_base.
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/quote.h"
#include "commons/url.h"

namespace fg::testing {

struct SecretPassword {
  std::string name;
  std::string password;
};

// None holds a NUL, so each can stand in the environment too.
inline std::vector<SecretPassword> SecretPasswords() {
  return {
      {"letters and digits only", "Pq7ZkW2v"},
      {"a slash", "Pr0X/Yq8W"},
      {"a hash", "Hs7K#Tq4M"},
      {"a question mark", "Qm3R?Zp6L"},
      {"an at sign", "At5G@Sg9N"},
      {"a slash and an at sign before what reads as a host", "Mz4T/@Fk8Dq:81"},
      // What a URL's grammar reads as the host's port, and the rest as its path or query.
      {"digits, then a slash", "59317/Vn6Q"},
      {"digits, then a question mark", "59318?Wb4R"},
      {"a percent that starts no escape", "Pc5Q%zzRw2E"},
      {"a percent escape", "Pe6U%41Yx3B"},
      {"an escaped line feed", "Lf8C%0AKd2H"},
      {"raw control bytes", "Cb9V\x01\x1b[2J\nJr4S"},
      {"all of them", "Ax1N/#?@%\x01Bz7P"},
  };
}

// The runs of four or more letters and digits of a password: what must not show.
inline std::vector<std::string> PasswordPieces(std::string_view password) {
  std::vector<std::string> pieces;
  std::string run;
  for (char c : std::string(password) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
      continue;
    }
    if (run.size() >= 4) pieces.push_back(run);
    run.clear();
  }
  return pieces;
}

// Why text shows a piece of the password, or "" when it shows none.
inline std::string PasswordFault(std::string_view text, std::string_view password) {
  for (const auto& piece : PasswordPieces(password)) {
    const size_t at = text.find(piece);
    if (at == std::string_view::npos) continue;
    const size_t from = at > 120 ? at - 120 : 0;
    return "shows \"" + piece + "\" of the password: " + commons::QuoteCut(text.substr(from, 300), 600, "text");
  }
  return {};
}

// The same over an error, its causes and their verbose forms.
inline std::string PasswordFault(const Error& err, std::string_view password) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const std::string* t : {&e->Message(), &e->Verbose()}) {
      if (auto fault = PasswordFault(*t, password); !fault.empty()) return fault;
    }
  }
  return {};
}

// Whether url carries the password written in it: it does not parse (so any "@" may end its user
// part), or it parses with that password (decoded) and the host it was written with. A password
// holding an unescaped "/", "?" or "#" may also leave a URL that parses with another host, port
// and path, made of pieces of that password (or a setting written without a scheme, with another
// scheme and user): such a URL carries no password, and shows as it reads, its host too.
inline bool CarriesPassword(std::string_view url, std::string_view password, std::string_view host) {
  auto u = commons::ParseUrl(url);
  if (!u) return true;
  auto meant = commons::ParseUrl("x://u:" + std::string(password) + "@h");
  return meant && meant->host == "h" && u->hasPassword && u->password == meant->password && u->host == host;
}

// A URL or proxy setting as a user may write one, with its password unescaped: the password
// holds pieces of the letters J to Z (which nothing else here holds) between the bytes that move
// where a URL's grammar ends its parts or that keep it from parsing, and what follows the "@"
// may be a host and port, or not quite one (a trailing CR or blank, a port with a letter, a
// further "@" in the path).
struct RandomUrl {
  std::string text;
  std::string password;  // as written
  std::string host;      // as written, without brackets
};

class RandomUrls {
 public:
  explicit RandomUrls(std::uint32_t seed) : rng_(seed) {}

  RandomUrl Next() {
    static constexpr std::string_view kSchemes[] = {"http://", "https://", "socks5://", "HTTP://", ""};
    static constexpr std::string_view kSeparators[] = {"/", "?", "#", "@", ":", "%", "%41", "%2F", "%zz",
                                                       " ", "\r", "[", "]", "//", "@/", ".", "-"};
    static constexpr std::string_view kHosts[] = {"127.0.0.1", "proxy.local", "::1", "h"};
    static constexpr std::string_view kPorts[] = {"", ":3128", ":1", ":31z8", ":", ":99999"};
    static constexpr std::string_view kTails[] = {"",     "/",      "/x",    "/x@y.local", "?q=a@b", "#f@g",
                                                  "\r", " ",      "\r\n", "/p?q#f",     "@",      "/a:b@c"};
    RandomUrl r;
    const int pieces = pick(4) + 1;
    for (int i = 0; i < pieces; ++i) {
      if (i > 0 || pick(3) == 0) r.password += kSeparators[pick(std::size(kSeparators))];
      const int n = 4 + pick(3);
      for (int k = 0; k < n; ++k) r.password += static_cast<char>('J' + pick(17));
    }
    if (pick(3) == 0) r.password += kSeparators[pick(std::size(kSeparators))];
    r.host = kHosts[pick(std::size(kHosts))];
    const std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    std::string user;
    for (int k = pick(4); k > 0; --k) user += static_cast<char>('a' + pick(8));
    const std::string_view scheme = kSchemes[pick(std::size(kSchemes))];
    const std::string_view port = kPorts[pick(std::size(kPorts))];
    const std::string_view tail = kTails[pick(std::size(kTails))];
    r.text = std::string(scheme) + user + ":" + r.password + "@" + host + std::string(port) + std::string(tail);
    return r;
  }

 private:
  int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }

  std::mt19937 rng_;
};

// A second generator, built apart from RandomUrls: each text is put together piece by piece from
// a scheme written in any of the ways a user may mistype one (a doubled scheme, no slash to four
// of them, blanks), a user name and a password that each may hold "@", "/", "?", "#", ":", "%"
// (a malformed escape too), brackets, blanks and control bytes, a host that may be an IPv6
// address with a zone, and a port that may be past 65535 or hold a letter. The password's
// letters are from "QRSTUVWXYZ" and its digits from "6789", which nothing else holds, so any run
// of four of them that shows is a piece of it. The hosts given are where the text is meant to go
// (a recording listener's address, say); port is its port.
struct UrlText {
  std::string text;
  std::string user, password;  // as written
};

class UrlTexts {
 public:
  UrlTexts(std::uint32_t seed, std::vector<std::string> hosts, std::string port)
      : rng_(seed), hosts_(std::move(hosts)), port_(std::move(port)) {}

  UrlText Next() {
    static constexpr std::string_view kSchemes[] = {"http://",  "https://", "http:///",       "https:///",
                                                    "http:////", "http:/",  "http://http://", "http: //",
                                                    "Http://",  "http:\\", "socks5h://",     ""};
    static constexpr std::string_view kPorts[] = {"", ":", ":0", ":65535", ":65536", ":99999", ":8o", ":1e3",
                                                  ":-1", ": 1"};
    UrlText t;
    for (int k = pick(3); k > 0; --k) t.user += oddOr("abcdefgh", 1);
    const int pieces = 1 + pick(3);
    // Each run opens with a letter, so no run of digits of a port can pass for one.
    for (int i = 0; i < pieces; ++i) t.password += oddOr("QRSTUVWXYZ", 1) + run("QRSTUVWXYZ6789", 3 + pick(3));
    if (pick(2) == 0) t.password += oddPiece(pick(kOddPieces));
    std::string host = hosts_[pick(hosts_.size())];
    if (pick(6) == 0) host = "[::1%25lo]";
    if (pick(8) == 0) host = "[::1%lo]";
    std::string port = pick(2) == 0 ? ":" + port_ : std::string(kPorts[pick(std::size(kPorts))]);
    std::string userinfo = pick(8) == 0 ? t.password + "@" : t.user + ":" + t.password + "@";
    if (pick(10) == 0) userinfo = t.user + "@";
    t.text = std::string(kSchemes[pick(std::size(kSchemes))]) + userinfo + host + port;
    static constexpr std::string_view kTails[] = {"", "/", "/p", "/p?q=1", "#f", "/p@x", " ", "\r\n", "?a=b@c"};
    t.text += kTails[pick(std::size(kTails))];
    return t;
  }

 private:
  static constexpr std::size_t kOddPieces = 21;
  static std::string oddPiece(int i) {
    static constexpr std::string_view kPieces[kOddPieces] = {
        "@", "/", "?", "#", ":", "%", "%4", "%zz", "%40", "%2F", "%3A", "[", "]", " ", "\t", "\x01", "\x7f",
        "%25", "%00", "//", "@@"};
    return std::string(kPieces[i]);
  }
  // One odd piece (one time in three), then n of the letters.
  std::string oddOr(std::string_view letters, int n) {
    std::string out = pick(3) == 0 ? oddPiece(pick(kOddPieces)) : std::string();
    return out + run(letters, n);
  }
  std::string run(std::string_view letters, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += letters[pick(letters.size())];
    return out;
  }
  int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }

  std::mt19937 rng_;
  std::vector<std::string> hosts_;
  std::string port_;
};

}  // namespace fg::testing
