#pragma once
// Passwords that a URL or a proxy setting may carry as a user wrote them, unescaped (a generated
// one, exported as it is): each holds one of the bytes that move where a URL's grammar ends its
// parts, or that an error must escape, between pieces of letters and digits that appear nowhere
// else. The check is that no such piece shows: then neither the password, nor any part of it,
// escaped or decoded, reached the text. Header only, in fg_testing_base.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/quote.h"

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

}  // namespace fg::testing
